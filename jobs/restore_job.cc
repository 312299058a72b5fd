#include "jobs/operations.h"
#include "misc/misc.h"

int go_restore(void) {
  log_error("The restore operation is not available in this build.");
  return -1;
}
