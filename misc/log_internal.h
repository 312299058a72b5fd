// What the logging and the crash handler share. The crash handler runs in
// a signal handler, so everything here is async-signal-safe.
#pragma once

#include <cstddef>

// Upper bound of a line prefix ("2026-01-31 23:59:59.999 [4194304] error: ").
inline constexpr size_t LOG_PREFIX_MAX = 64;

// Writes the line prefix for LEVEL into buf (at least LOG_PREFIX_MAX bytes,
// not terminated) and returns its length.
size_t log_format_prefix(char *buf, const char *level);
// Descriptor that log lines go to right now (2 before init_logging).
int log_current_fd(void);
