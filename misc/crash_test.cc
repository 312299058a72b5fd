/*
 * A child run of this program crashes with the handler installed. The parent then checks that the
 * child died by SIGSEGV itself, and that the log line after the child's last message is the
 * handler's error, followed by backtrace frames.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "misc/child_test_util.h"
#include "misc/log_line_test_util.h"
#include "misc/misc.h"

namespace {

// Child mode "crash": a real invalid memory access with the handler on.
const bool child_done = [] {
  // This initializer runs in every process before any test; only in the "crash" child does it take
  // over, and it never returns.
  if (child_mode() != "crash") return false;
  init_logging(self_args().at(2).c_str(), 200);
  enable_crash_handler(SIGSEGV);
  log_info("about to crash");
  volatile uintptr_t bad = 16;  // computed at run time, so the compiler cannot object
  *reinterpret_cast<volatile int *>(bad) = 1;
  _exit(0);  // not reached
}();

TEST(CrashHandler, BacktraceInTheLogThenDefaultAction) {
  std::string name = "misc_crash_test_" + std::to_string(getpid());
  // The pid in the log name keeps concurrent runs from sharing a file.
  child_run r = run_self({"crash", name});
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);

  std::string dir;
  ASSERT_EQ(exe_directory(&dir), 0);
  std::ifstream in(dir + "logs/" + name + ".log");
  std::stringstream log;
  log << in.rdbuf();
  std::string text = log.str();
  size_t about = text.find("] info: about to crash\n");
  ASSERT_NE(about, std::string::npos) << text;
  size_t next = text.find('\n', about) + 1;
  // The line right after the child's last message must be the one the handler wrote.
  log_line l = parse_log_line(text.substr(next, text.find('\n', next) - next));
  EXPECT_TRUE(l.ok) << text;
  EXPECT_EQ(l.level, "error");
  // 11 is SIGSEGV's number on Linux.
  EXPECT_EQ(l.text, "fatal signal 11, backtrace:");
  // backtrace_symbols_fd writes one "object(symbol+off)[address]" per frame.
  size_t frames = 0;
  for (size_t at = 0; (at = text.find(")[0x", at)) != std::string::npos; at++) frames++;
  EXPECT_GE(frames, 2u) << text;
}

}  // namespace
