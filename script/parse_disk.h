// One disk element of the backup preparation answer.
#pragma once

#include <libxml/tree.h>

#include "script/backup_state.h"

// Fills DISK from the disk element NODE: key, capacity, file name, label,
// change tracking flags, change id (joined into the state's change_id) and
// the block map of its changed_disk_areas. 0, or -1 when a required part
// is missing or unreadable; DISK is then incomplete and must not be used.
int parse_disk(xmlNodePtr node, kdk_backup_state *state, disk_info *disk);
