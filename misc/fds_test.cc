#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "misc/child_test_util.h"
#include "misc/misc.h"

namespace {

const int kPlanted[] = {5, 7, 9, 300};  // descriptors the child starts with

// Child mode "cleanup": clean up, then print the descriptors 3..511 still
// open, and the message on standard error. Mode "cleanup-noproc" does the
// same with /proc out of sight (a mount namespace of its own), so that the
// command line cannot be read; "no namespace" when that is not permitted.
const bool child_done = [] {
  std::string mode = child_mode();
  if (mode != "cleanup" && mode != "cleanup-noproc") return false;
  if (mode == "cleanup-noproc" &&
      (unshare(CLONE_NEWNS) != 0 ||
       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       umount2("/proc", MNT_DETACH) != 0)) {
    printf("no namespace");
    fflush(nullptr);
    _exit(0);
  }
  char *msg = cleanup_stray_fds_up_to(512);
  std::string open_fds;
  for (int fd = 3; fd < 512; fd++)
    if (fcntl(fd, F_GETFD) >= 0) open_fds += std::to_string(fd) + " ";
  printf("%s", open_fds.c_str());
  if (msg != nullptr) fprintf(stderr, "%s", msg);
  free(msg);
  fflush(nullptr);
  _exit(0);
}();

// Child mode "settle": settle the standard descriptors, then print which
// of 0..9 were open at start, whether 0 is now /dev/null and which number
// the next file takes; the message on standard error.
const bool settle_done = [] {
  if (child_mode() != "settle") return false;
  char *msg = settle_standard_fds();
  std::string open_at_start;
  for (int fd = 0; fd < 10; fd++)
    if (fd_open_at_start(fd)) open_at_start += std::to_string(fd) + " ";
  struct stat zero, null_dev;
  bool on_null = fstat(0, &zero) == 0 && stat("/dev/null", &null_dev) == 0 &&
                 zero.st_rdev == null_dev.st_rdev && S_ISCHR(zero.st_mode);
  int next = open("/dev/null", O_RDONLY);
  printf("%s| %s| %d", open_at_start.c_str(), on_null ? "null" : "other", next);
  if (msg != nullptr) fprintf(stderr, "%s", msg);
  free(msg);
  fflush(nullptr);
  _exit(0);
}();

// Whatever the test runner left open is no part of the case.
void close_inherited() {
  for (int fd = 3; fd < 1024; fd++) close(fd);
}

void plant() {
  close_inherited();
  int null_fd = open("/dev/null", O_RDONLY);
  for (int fd : kPlanted) dup2(null_fd, fd);
  close(null_fd);
}

struct cleanup_case {
  std::vector<std::string> args;
  std::string still_open;
};

TEST(CleanupStrayFds, KeepsTheFdOptionInEverySpelling) {
  const cleanup_case cases[] = {
      {{}, ""},
      {{"--backup", "--server", "s"}, ""},
      {{"--fd", "7"}, "7 "},
      {{"--fd=7"}, "7 "},
      {{"-f", "7"}, "7 "},
      {{"-f7"}, "7 "},
      {{"-Vf7"}, "7 "},  // -f closing a cluster of short options
      {{"--backup", "--fd", "9", "--server", "s"}, "9 "},
      {{"--fd", "7abc"}, "7 "},  // read like the backup reads it
      {{"--fd", " 300"}, "300 "},
      {{"--fd", "5", "--fd", "9"}, "5 9 "},  // the last one wins later; keep both
      {{"--fd", "x7"}, ""},
      {{"--fd"}, ""},
      {{"--", "--fd", "7"}, ""},  // after "--" nothing is an option
      {{"--fd", "600"}, ""},      // outside the range cleaned up: nothing to keep
  };
  for (const cleanup_case &c : cases) {
    std::vector<std::string> args = {"cleanup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    child_run r = run_self(args, plant);
    std::string what = "args:";
    for (const std::string &a : c.args) what += " '" + a + "'";
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << what << "\n" << r.err;
    EXPECT_EQ(r.out, c.still_open) << what;
    EXPECT_NE(r.err.find("closed stray descriptors:"), std::string::npos) << what;
  }
}

TEST(CleanupStrayFds, NothingToCloseGivesNoMessage) {
  child_run r = run_self({"cleanup", "--fd", "1"}, [] { close_inherited(); });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Without its command line the cleanup cannot tell the --fd descriptor
// from a stray one, so it leaves every descriptor open.
TEST(CleanupStrayFds, UnreadableCommandLineClosesNothing) {
  child_run r = run_self({"cleanup-noproc", "--fd", "7"}, plant);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  if (r.out == "no namespace") GTEST_SKIP() << "no permission to hide /proc";
  EXPECT_EQ(r.out, "5 7 9 300 ");
  EXPECT_EQ(r.err, "cleanup_stray_fds_up_to: cannot read /proc/self/cmdline; nothing closed");
}

// A closed standard descriptor is filled with /dev/null, so that no file
// opened later takes its number, and it counts as not open at start.
TEST(SettleStandardFds, ClosedOnesGetDevNullAndStayNotOpenAtStart) {
  child_run r = run_self({"settle"}, [] {
    close_inherited();
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 5);
    close(null_fd);
    close(0);
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  EXPECT_EQ(r.out, "1 2 5 | null| 3");
  EXPECT_EQ(r.err, "descriptors closed at start, now on /dev/null: 0");
}

// Where each pipe's write end sits before fix_fds(a, 1, b, 2).
struct fix_case {
  const char *what;
  int a_at, b_at;  // -1: wherever pipe() put it
};

TEST(FixFds, PipesBecomeStandardOutputAndError) {
  const fix_case cases[] = {
      {"fresh descriptors", -1, -1},
      {"output pipe already on 1", 1, -1},
      {"each on the other's target", 2, 1},
      {"error pipe on 1", -1, 1},
  };
  for (const fix_case &c : cases) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      close(err[0]);
      int a = out[1], b = err[1];
      // Park both away from 1 and 2 first so the two moves cannot collide.
      a = fcntl(a, F_DUPFD, 20);
      b = fcntl(b, F_DUPFD, 20);
      close(out[1]);
      close(err[1]);
      if (c.a_at >= 0) {
        dup2(a, c.a_at);
        close(a);
        a = c.a_at;
      }
      if (c.b_at >= 0) {
        dup2(b, c.b_at);
        close(b);
        b = c.b_at;
      }
      if (fix_fds(a, 1, b, 2) != 0) _exit(3);
      if (write(1, "out", 3) != 3 || write(2, "err", 3) != 3) _exit(4);
      // The originals away from 1 and 2 are closed.
      if ((a > 2 && fcntl(a, F_GETFD) >= 0) || (b > 2 && fcntl(b, F_GETFD) >= 0)) _exit(5);
      _exit(0);
    }
    close(out[1]);
    close(err[1]);
    std::string got_out = drain(out[0]), got_err = drain(err[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << " status " << status;
    EXPECT_EQ(got_out, "out") << c.what;
    EXPECT_EQ(got_err, "err") << c.what;
  }
}

}  // namespace
