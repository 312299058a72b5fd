#include "jobs/operations.h"
#include "misc/misc.h"

// Operations this build does not carry yet: they fail loudly, never with 0.

int go_sbx(const char *) {
  log_error("The sbx operations are not available in this build.");
  return -1;
}
