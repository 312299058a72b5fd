#include "jobs/operations.h"
#include "misc/misc.h"

int go_backup(void) {
  log_error("The backup operation is not available in this build.");
  return -1;
}
