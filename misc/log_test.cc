#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "misc/child_test_util.h"
#include "misc/log_line_test_util.h"
#include "misc/misc.h"

namespace {

// Child mode "early": log before and after init_logging, and after
// close_logging; the first line must reach standard error, the others not.
// Child mode "badlog": init_logging fails; only the lines up to and
// including its own complaint reach standard error.
const bool child_done = [] {
  std::string mode = child_mode();
  if (mode != "early" && mode != "badlog") return false;
  std::string name = self_args().at(2);
  if (mode == "badlog") {
    log_error("before init");
    init_logging((name + "-no-such-dir/x").c_str(), 200);
    log_error("after failed init");
    _exit(0);
  }
  log_error("before init %d", 1);
  init_logging(name.c_str(), 200);
  log_info("after init");
  close_logging();
  log_info("after close");
  _exit(0);
}();

std::string unique_name(const char *what) {
  return std::string("misc_log_test_") + what + "_" + std::to_string(getpid());
}

std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct want_line {
  const char *level;
  std::string text;
  bool prefix_only;  // text is only the start of the line's text
};

void expect_lines(const std::vector<std::string> &got, const std::vector<want_line> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    log_line l = parse_log_line(got[i]);
    EXPECT_TRUE(l.ok) << got[i];
    EXPECT_EQ(l.pid, std::to_string(getpid())) << got[i];
    EXPECT_EQ(l.level, want[i].level) << got[i];
    if (want[i].prefix_only)
      EXPECT_EQ(l.text.substr(0, want[i].text.size()), want[i].text) << got[i];
    else
      EXPECT_EQ(l.text, want[i].text) << got[i];
  }
}

TEST(Logging, LineFormatPerLevel) {
  std::string name = unique_name("format");
  init_logging(name.c_str(), 200);
  std::string dir;
  ASSERT_EQ(exe_directory(&dir), 0);
  EXPECT_EQ(access((dir + "misc_log_test").c_str(), X_OK), 0) << "not this program's directory";
  std::string path = dir + "logs/" + name + ".log";
  ASSERT_EQ(log_file_path(), path);

  log_error("disk %d failed: %s", 7, "gone");
  log_info("info\n");  // a trailing newline is not doubled
  log_debug_lineno("kdk_do_backup", 321, "read %lu bytes", 4096UL);
  int line = __LINE__ + 1;
  log_debug("via macro");
  log_debug_basic("plain debug");
  errno = ENOENT;
  log_perror("open map file");
  log_rusage();
  close_logging();

  expect_lines(lines_of(path), {
      {"error", "disk 7 failed: gone", false},
      {"info", "info", false},
      {"debug", "kdk_do_backup:321: read 4096 bytes", false},
      {"debug", "TestBody:" + std::to_string(line) + ": via macro", false},
      {"debug", "plain debug", false},
      {"error", "open map file: No such file or directory", false},
      {"info", "rusage: user ", true},
  });
}

TEST(Logging, LaterInitMovesLaterLines) {
  std::string first = unique_name("first"), second = unique_name("second");
  init_logging(first.c_str(), 200);
  std::string first_path = log_file_path();
  log_info("one");
  init_logging(second.c_str(), 200);
  std::string second_path = log_file_path();
  log_info("two");
  close_logging();
  expect_lines(lines_of(first_path), {{"info", "one", false}});
  expect_lines(lines_of(second_path), {{"info", "two", false}});
}

// Standard error may carry a result document, so only lines from before
// init_logging go there; lines after close_logging still reach the file.
TEST(Logging, StandardErrorOnlyBeforeInit) {
  std::string name = unique_name("early");
  child_run r = run_self({"early", name});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  log_line l = parse_log_line(r.err.substr(0, r.err.size() - 1));
  EXPECT_TRUE(l.ok && l.level == "error" && l.text == "before init 1") << r.err;
  std::string dir;
  ASSERT_EQ(exe_directory(&dir), 0);
  std::vector<std::string> lines = lines_of(dir + "logs/" + name + ".log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_log_line(lines[0]).text, "after init");
  EXPECT_EQ(parse_log_line(lines[1]).text, "after close");
}

// A log that cannot be opened is said once; later lines never mix into
// standard error, where the caller reads its result document.
TEST(Logging, FailedInitKeepsLaterLinesOffStandardError) {
  child_run r = run_self({"badlog", unique_name("badlog")});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_NE(r.err.find("before init"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("init_logging: cannot open"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("after failed init"), std::string::npos) << r.err;
}

// A forked child writes whole lines under its own pid and nothing of the
// parent's is written twice; an exec'd child does not hold the log open.
TEST(Logging, SurvivesFork) {
  std::string name = unique_name("fork");
  init_logging(name.c_str(), 200);
  log_info("parent before fork");
  pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 200; i++) log_info("child line %d", i);
    _exit(0);
  }
  for (int i = 0; i < 200; i++) log_info("parent line %d", i);
  int status;
  waitpid(pid, &status, 0);
  std::vector<std::string> lines = lines_of(log_file_path());
  ASSERT_EQ(lines.size(), 401u);
  int child_lines = 0;
  for (const std::string &line : lines) {
    log_line l = parse_log_line(line);
    ASSERT_TRUE(l.ok) << line;
    bool from_child = l.text.rfind("child line ", 0) == 0;
    EXPECT_TRUE(from_child || l.text.rfind("parent ", 0) == 0) << line;
    child_lines += from_child;
    EXPECT_EQ(l.pid, std::to_string(from_child ? pid : getpid())) << line;
  }
  EXPECT_EQ(child_lines, 200);

  int log_fds = 0;
  for (int fd = 3; fd < 1024; fd++) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || std::string(target, (size_t)n) != log_file_path()) continue;
    log_fds++;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "log descriptor " << fd << " leaks into exec";
  }
  EXPECT_EQ(log_fds, 1);
  close_logging();
}

// The rotation value is in MiB; 1 keeps the test quick.
TEST(Logging, RotatesAtTheGivenSize) {
  std::string name = unique_name("rotate");
  init_logging(name.c_str(), 1);
  std::string path = log_file_path();
  unlink((path + ".1").c_str());
  std::string filler(1000, 'x');
  for (int i = 0; i < 1100; i++) log_info("%04d %s", i, filler.c_str());
  close_logging();
  struct stat st;
  ASSERT_EQ(stat((path + ".1").c_str(), &st), 0) << "no rotated file";
  EXPECT_GE(st.st_size, 1 << 20);
  EXPECT_LT(st.st_size, (1 << 20) + 1100);
  std::vector<std::string> rotated = lines_of(path + ".1"), current = lines_of(path);
  EXPECT_EQ(rotated.size() + current.size(), 1100u) << "a line was lost or doubled";
  ASSERT_FALSE(current.empty());
  EXPECT_NE(current.back().find("info: 1099 "), std::string::npos);
  unlink((path + ".1").c_str());
}

// Two runs share a log and both hold it open when it fills up. The first
// to write rotates it; the second, still on the old file, must follow it
// to the new one instead of rotating again over the rotated log.
TEST(Logging, SecondRunFollowsARotationInsteadOfRepeatingIt) {
  std::string name = unique_name("shared");
  init_logging(name.c_str(), 1);
  std::string path = log_file_path();
  unlink((path + ".1").c_str());
  std::string filler(1000, 'x');
  int filled = 0;
  struct stat st;
  do {
    log_info("fill %04d %s", filled++, filler.c_str());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
  } while (st.st_size < (1 << 20));
  ASSERT_NE(access((path + ".1").c_str(), F_OK), 0) << "rotated too early";

  pid_t other = fork();  // the other run, writing the same full log
  if (other == 0) {
    log_info("other run rotates");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  log_info("this run goes on");
  close_logging();

  std::vector<std::string> rotated = lines_of(path + ".1"), current = lines_of(path);
  EXPECT_EQ(rotated.size(), static_cast<size_t>(filled)) << "the rotated log was replaced";
  ASSERT_EQ(current.size(), 2u);
  EXPECT_NE(current[0].find("other run rotates"), std::string::npos) << current[0];
  EXPECT_NE(current[1].find("this run goes on"), std::string::npos) << current[1];
  unlink((path + ".1").c_str());
}

}  // namespace
