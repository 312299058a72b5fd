// Process-wide values that every subsystem reads.
#pragma once

#include <csignal>
#include <string>

// Install directory: the running executable's directory, set once at
// start-up; the script path, libs/ and vddk.config are formed from it.
extern std::string keldrake_dir;
// SIGTERM count, raised only by the signal handler; readers test it for
// non-zero afresh at every test.
extern volatile sig_atomic_t terminate;
// argv[0] after its last "/" (points into argv).
extern const char *progName;
// Second argument of every init_logging call.
constexpr int log_rotation = 200;

// Default install directory, used when the executable's cannot be found.
#define KELDRAKE_DEFAULT_DIR "/usr/kpx/bin/keldrake/"
