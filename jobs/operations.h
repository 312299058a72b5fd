// Operation entry points that dispatch calls; each returns the run's exit
// status (taken modulo 256).
#pragma once

int go_management(const char *kpxcmd, const char *uuid);
int go_disklist(void);
int go_backup(void);
int go_restore(void);
int go_sbx(const char *operation);
int get_container_vms(void);
