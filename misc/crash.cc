// Crash handler: a backtrace into the log, then the signal's default
// action, so the process still dies the way it would have (core included).
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "misc/log_internal.h"
#include "misc/misc.h"

namespace {

// A stack overflow leaves no stack for the handler; it runs on this one.
alignas(16) char alt_stack[64 * 1024];

void put(int fd, const char *s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

void crash_handler(int signo) {
  int fd = log_current_fd();
  char line[LOG_PREFIX_MAX + 64];
  size_t n = log_format_prefix(line, "error");
  const char text[] = "fatal signal ";
  memcpy(line + n, text, sizeof text - 1);
  n += sizeof text - 1;
  if (signo >= 10) line[n++] = (char)('0' + signo / 10 % 10);
  line[n++] = (char)('0' + signo % 10);
  const char tail[] = ", backtrace:\n";
  memcpy(line + n, tail, sizeof tail - 1);
  n += sizeof tail - 1;
  put(fd, line, n);

  void *frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);

  // SA_RESETHAND restored the default action; raising again delivers it
  // once this handler returns, also when the signal came from kill().
  raise(signo);
}

}  // namespace

void enable_crash_handler(int signo) {
  // backtrace() loads libgcc on its first call, which allocates; do that
  // now rather than inside the handler.
  void *warm[1];
  backtrace(warm, 1);

  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  if (sigaltstack(&ss, nullptr) != 0) log_perror("enable_crash_handler: sigaltstack");

  struct sigaction sa = {};
  sa.sa_handler = crash_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
  if (sigaction(signo, &sa, nullptr) != 0) log_perror("enable_crash_handler: sigaction");
}
