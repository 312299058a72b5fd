#include "jobs/operations.h"
#include "misc/misc.h"

// Operations this build does not carry yet: they fail loudly, never with 0.

int go_management(const char *, const char *) {
  log_error("The management operation is not available in this build.");
  return -1;
}

int go_disklist(void) {
  log_error("The disk list operation is not available in this build.");
  return -1;
}

int get_container_vms(void) {
  log_error("The container listing is not available in this build.");
  return -1;
}
