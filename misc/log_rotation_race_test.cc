// Runs of the agent share a log and rotate it when it is full. These tests
// start real runs of this program against one full log and use strace to
// hold one of them between its look at the log and its rename, or to make
// its lock fail, while the other rotates.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "misc/child_test_util.h"
#include "misc/log_line_test_util.h"
#include "misc/misc.h"

extern char **environ;

namespace {

const char kStrace[] = "/usr/bin/strace";
// Every caller of init_logging rotates at 200 MiB; a sparse file of that
// size is full without costing the disk anything.
constexpr off_t kFull = off_t{200} << 20;
constexpr int kDoneFd = 3;

// Child mode "rotate ROLE NAME": a run that logs two lines to the log NAME
// and then says "done" on descriptor 3, where the test reads it even after
// the run has stopped being its child (strace's tracee outlives strace).
const bool child_done = [] {
  if (child_mode() != "rotate") return false;
  std::vector<std::string> args = self_args();
  init_logging(args.at(3).c_str(), 200);
  for (int i = 1; i <= 2; i++) log_info("%s line %d", args.at(2).c_str(), i);
  close_logging();
  _exit(write(kDoneFd, "done", 4) == 4 ? 0 : 1);
}();

// The first N bytes of PATH (fewer when it is shorter).
std::string file_head(const std::string &path, size_t n) {
  std::string buf(n, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd < 0 ? 0 : pread(fd, buf.data(), n, 0);
  if (fd >= 0) close(fd);
  buf.resize(got > 0 ? (size_t)got : 0);
  return buf;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls COND every 10 ms for at most SECONDS; true when it held.
bool wait_until(const std::function<bool()> &cond, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A run of this program in mode "rotate", maybe under strace.
struct LogRun {
  std::string role;
  pid_t pid = -1;  // the run itself, or strace running it
  bool traced = false;
  pid_t process = -1;  // the run itself once known (strace's tracee when traced)
  int done_fd = -1;    // read end of the run's descriptor 3
  bool reaped = false;
  std::string err_path, trace_path;
};

class SharedLogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe_.assign(exe, (size_t)n);
    mkdir(KDK_TEST_TMP, 0755);
    std::string tmpl = std::string(KDK_TEST_TMP) + "/log_rotation_race_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << strerror(errno);
    dir_ = tmpl;
    // strace runs its command under the name it was given; found through
    // PATH as "self", this program takes the mode of run_self's children.
    ASSERT_EQ(symlink(exe_.c_str(), (dir_ + "/self").c_str()), 0) << strerror(errno);
    std::string exe_dir;
    ASSERT_EQ(exe_directory(&exe_dir), 0);
    logs_ = exe_dir + "logs";
    mkdir(logs_.c_str(), 0755);
  }

  void TearDown() override {
    for (LogRun &r : runs_) {
      if (r.reaped) continue;
      pid_t inner = process_of(r);
      kill(r.pid, SIGKILL);
      if (inner > 0 && inner != r.pid) kill(inner, SIGKILL);
      waitpid(r.pid, nullptr, 0);
    }
    for (LogRun &r : runs_)
      if (r.done_fd >= 0) close(r.done_fd);
    for (const std::string &p : logs_made_) {
      unlink(p.c_str());
      unlink((p + ".1").c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A full log NAME.log; its path.
  std::string make_full_log(const std::string &name) {
    std::string path = logs_ + "/" + name + ".log";
    logs_made_.push_back(path);
    unlink((path + ".1").c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    if (fd < 0) return path;
    EXPECT_EQ(ftruncate(fd, kFull), 0) << strerror(errno);
    close(fd);
    return path;
  }

  // Starts run ROLE on log NAME; with INJECT (strace -e inject=... values)
  // it runs under strace, which traces its flock and rename calls.
  LogRun &start(const std::string &role, const std::string &name,
                 const std::vector<std::string> &inject = {}) {
    LogRun r;
    r.role = role;
    r.traced = !inject.empty();
    std::string files = dir_ + "/" + std::to_string(runs_.size()) + "-" + role;
    r.err_path = files + ".err";
    r.trace_path = files + ".trace";
    std::vector<std::string> args;
    if (r.traced) {
      args = {kStrace, "-qq", "-o", r.trace_path, "-e", "trace=flock,rename,renameat,renameat2"};
      for (const std::string &i : inject) args.insert(args.end(), {"-e", "inject=" + i});
    }
    args.insert(args.end(), {"self", "rotate", role, name});
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
      std::string v = *e;
      if (!r.traced || (v.rfind("PATH=", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0))
        env.push_back(v);
    }
    if (r.traced) {
      env.push_back("PATH=" + dir_);
      // The leak checker cannot run under a tracer.
      const char *asan = getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "detect_leaks=0");
    }
    std::vector<char *> argv, envp;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char *program = r.traced ? kStrace : exe_.c_str();

    int done[2];
    EXPECT_EQ(pipe2(done, O_CLOEXEC), 0);
    int err = open(r.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(err, 0);
    r.pid = fork();
    if (r.pid == 0) {
      // dup2 clears close-on-exec on the copies.
      if (dup2(err, 1) < 0 || dup2(err, 2) < 0 || dup2(done[1], kDoneFd) < 0) _exit(126);
      execve(program, argv.data(), envp.data());
      _exit(127);
    }
    close(err);
    close(done[1]);
    r.done_fd = done[0];
    runs_.push_back(r);
    return runs_.back();
  }

  // The process of run R (strace's tracee when traced), -1 while unknown.
  // strace forks probes of its own before its tracee, so the tracee is the
  // child that runs this program in mode "rotate". Kept once found: a
  // tracee outlives a killed strace and must still be found to be killed.
  static pid_t process_of(LogRun &r) {
    if (!r.traced) return r.pid;
    if (r.process > 0) return r.process;
    std::string p = std::to_string(r.pid);
    std::istringstream children(file_text("/proc/" + p + "/task/" + p + "/children"));
    const std::string mode("self\0rotate\0", 12);
    for (pid_t child; children >> child;) {
      if (file_text("/proc/" + std::to_string(child) + "/cmdline").rfind(mode, 0) == 0)
        return r.process = child;
    }
    return -1;
  }

  // Whether R has written "done" or gone, without waiting.
  static bool over(const LogRun &r) {
    struct pollfd p = {r.done_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  // Whether PID sleeps in flock(), i.e. waits for a lock someone holds.
  static bool waits_in_flock(pid_t pid) {
    if (pid <= 0) return false;
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = file_text(proc + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 4, ") S ") != 0) return false;
    std::istringstream syscall(file_text(proc + "/syscall"));
    long nr = -1;
    syscall >> nr;
    return nr == SYS_flock;
  }

  // Waits for R to end; true when it said "done". Output for failures.
  ::testing::AssertionResult finish(LogRun &r, bool released_by_kill = false) {
    std::string said;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      struct pollfd p = {r.done_fd, POLLIN, 0};
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || poll(&p, 1, left) != 1) break;
      char buf[16];
      ssize_t n = read(r.done_fd, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, (size_t)n);
    }
    int status = 0;
    if (said != "done") {
      pid_t inner = process_of(r);
      if (inner > 0 && inner != r.pid) kill(inner, SIGKILL);
      kill(r.pid, SIGKILL);
    }
    waitpid(r.pid, &status, 0);
    r.reaped = true;
    bool exited_well = released_by_kill || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (said == "done" && exited_well) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "run " << r.role << " did not end well (said \"" << said << "\", status "
           << status << ")\nits standard error:\n" << file_text(r.err_path)
           << "\nits trace:\n" << file_text(r.trace_path);
  }

  // The full log at PATH was rotated whole into PATH.1 (still the file of
  // ORIGINAL), and the new PATH holds exactly the lines of ROLES, two each.
  void expect_rotated_once(const std::string &path, const struct stat &original,
                           const std::vector<std::string> &roles) {
    struct stat st;
    ASSERT_EQ(stat((path + ".1").c_str(), &st), 0) << "no rotated log";
    EXPECT_EQ(st.st_ino, original.st_ino)
        << "the full log was renamed over; NAME.log.1 now holds:\n"
        << file_head(path + ".1", 4096);
    EXPECT_EQ(st.st_size, kFull);

    std::ifstream in(path);
    std::vector<std::string> got, want;
    for (std::string line; std::getline(in, line);) {
      log_line l = parse_log_line(line);
      EXPECT_TRUE(l.ok) << line;
      got.push_back(l.text);
    }
    for (const std::string &role : roles)
      for (int i = 1; i <= 2; i++) want.push_back(role + " line " + std::to_string(i));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "lines in the new log";
  }

  bool strace_works() {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(kStrace, kStrace, "-qq", "-o", "/dev/null", "/bin/true", (char *)nullptr);
      _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  std::string exe_, dir_, logs_;
  std::vector<std::string> logs_made_;
  std::deque<LogRun> runs_;  // a deque: start() hands out references that must stay valid
};

std::string unique_name(const std::string &what) {
  return "misc_log_rotation_race_" + what + "_" + std::to_string(getpid());
}

// One run is held at the start of its rename of the full log (strace delays
// the call until the test lets it go) while the other run starts on the
// same full log. Whatever the order, the full log must end up as NAME.log.1
// and the lines of both runs in the new NAME.log. A run that looked at the
// path before the other rotated and renames anyway puts the other's fresh
// log over the full one.
TEST_F(SharedLogRotation, OneRunHeldBeforeItsRenameWhileAnotherRotates) {
  ASSERT_EQ(access(kStrace, X_OK), 0) << kStrace << " is needed (make deps installs it)";
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  // The delay only has to outlast the test; the test ends it by killing
  // strace, which leaves the held run to carry on with its rename.
  const std::string hold = "rename,renameat,renameat2:delay_enter=300s";
  const std::string interrupt_first_lock = "flock:error=EINTR:when=1";
  struct Case {
    const char *what;
    std::vector<std::string> held_inject, other_inject;
  };
  const Case cases[] = {
      {"plain", {hold}, {}},
      {"the held run's first try at the lock is interrupted", {hold, interrupt_first_lock}, {}},
      {"the other run's wait for the lock is interrupted", {hold}, {interrupt_first_lock}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("held" + std::to_string(n++));
    std::string path = make_full_log(name);
    struct stat original;
    ASSERT_EQ(stat(path.c_str(), &original), 0);

    LogRun &held = start("held", name, c.held_inject);
    ASSERT_TRUE(wait_until(
        [&] {
          std::string trace = file_text(held.trace_path);
          return trace.rfind("rename", 0) == 0 || trace.find("\nrename") != std::string::npos ||
                 over(held);
        },
        120));
    ASSERT_FALSE(over(held)) << "the held run ended before its rename\n"
                             << file_text(held.err_path) << file_text(held.trace_path);

    LogRun &other = start("other", name, c.other_inject);
    // The other run either rotates and ends, or waits for the lock the held
    // run holds; a run that waits some other way is let go after a while
    // and the outcome decides.
    wait_until([&] { return over(other) || waits_in_flock(process_of(other)); }, 120);
    process_of(held);
    kill(held.pid, SIGKILL);
    EXPECT_TRUE(finish(held, true));
    EXPECT_TRUE(finish(other));
    expect_rotated_once(path, original, {"held", "other"});
  }
}

// A lock that cannot be had (ENOLCK, say on a file system without flock)
// must not stop the run from rotating or logging.
TEST_F(SharedLogRotation, FailingLockStillRotatesAndLogs) {
  ASSERT_EQ(access(kStrace, X_OK), 0) << kStrace << " is needed (make deps installs it)";
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  std::string name = unique_name("nolock");
  std::string path = make_full_log(name);
  struct stat original;
  ASSERT_EQ(stat(path.c_str(), &original), 0);
  LogRun &alone = start("alone", name, {"flock:error=ENOLCK"});
  ASSERT_TRUE(finish(alone));
  std::string trace = file_text(alone.trace_path);
  EXPECT_TRUE(trace.find("flock(") != std::string::npos &&
              trace.find("ENOLCK") != std::string::npos &&
              trace.find("(INJECTED)") != std::string::npos)
      << "the run never asked for the lock:\n" << trace;
  expect_rotated_once(path, original, {"alone"});
}

}  // namespace
