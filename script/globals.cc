/*
 * Defines the process-wide values that globals.h declares, with their start-up defaults.
 */
#include "script/globals.h"

std::string keldrake_dir = KELDRAKE_DEFAULT_DIR;
volatile sig_atomic_t terminate = 0;
const char *progName = "keldrake";
