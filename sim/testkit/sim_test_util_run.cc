// Child processes for the tests: fork/exec with everything the child needs
// prepared before fork, so the child only calls async-signal-safe functions.
#include "sim/testkit/sim_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// The process's own environment, walked by child_environment.
extern char **environ;

namespace testkit {
namespace {

// The child's environment: ours, with SPEC's additions replacing same names.
std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
  // The name is the text before the first '='. For example, an inherited PATH=/bin and HOME=/h
  // with extra HOME=/t gives PATH=/bin followed by HOME=/t. An entry with no '=' uses the whole
  // string as its name.
  std::vector<std::string> out;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto &x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// These pointers point into the strings' own buffers, followed by the null terminator that execve
// needs. The strings must not be changed or resized while the pointers are in use.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string describe(const std::vector<std::string> &argv) {
  std::string out;
  for (const auto &a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Forks and execs SPEC with descriptors in_fd, out_fd, err_fd as its
// standard streams; the parent keeps none of them.
pid_t spawn(const RunSpec &spec, int in_fd, int out_fd, int err_fd) {
  // All copying and allocation happens here, before fork, so the child only calls dup2, close,
  // chdir, signal, execve and _exit.
  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> envv = child_environment(spec.env);
  std::vector<char *> argp = pointers(argv);
  std::vector<char *> envp = pointers(envv);
  const char *cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptor, so the three standard streams survive
    // execve while the O_CLOEXEC originals close. Exit code 127 marks a child that never ran the
    // program.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
    // Only the three standard streams reach the program under test.
    for (int fd = 3; fd < 1024; fd++) close(fd);
    if (cwd && chdir(cwd) != 0) _exit(127);
    // An ignored SIGPIPE would be inherited across execve, so the default action is restored for
    // the program under test.
    signal(SIGPIPE, SIG_DFL);
    // execve does no PATH search, so argv[0] must be a path to the program.
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork for " << describe(spec.argv) << ": " << strerror(errno);
  return pid;
}

// Opens standard input as the RunSpec asks. The text goes through a file in
// DIR (a new directory when empty) so that a child that never reads it
// cannot block us.
int open_stdin(const RunSpec &spec, std::string dir) {
  // When both are set, stdin_text wins over stdin_file; when neither is set, input is /dev/null.
  std::string path = "/dev/null";
  if (spec.stdin_file) path = *spec.stdin_file;
  if (spec.stdin_text) {
    if (dir.empty()) dir = make_temp_dir("stdin");
    path = dir + "/stdin";
    write_file(path, *spec.stdin_text);
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "open " << path << ": " << strerror(errno);
  return fd;
}

int open_output(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ADD_FAILURE() << "create " << path << ": " << strerror(errno);
  return fd;
}

// A status that is neither an exit nor a signal leaves the RunResult unchanged.
void decode_status(int status, RunResult *r) {
  if (WIFEXITED(status)) {
    r->exit_status = WEXITSTATUS(status);
    r->signal = 0;
  } else if (WIFSIGNALED(status)) {
    r->exit_status = -1;
    r->signal = WTERMSIG(status);
  }
}

// waitpid with a deadline; SIGKILL when it passes.
void reap(pid_t pid, int timeout_seconds, const std::vector<std::string> &argv,
          RunResult *r) {
  // Polls with WNOHANG every 5 ms. Once the deadline passes it sends SIGKILL only once (timed_out
  // guards this) and keeps waiting until the killed child is reaped. A waitpid error other than
  // EINTR gives up and leaves exit_status at -1.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid " << describe(argv) << ": " << strerror(errno);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline && !r->timed_out) {
      r->timed_out = true;
      ADD_FAILURE() << "timed out after " << timeout_seconds << " s: " << describe(argv);
      kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  decode_status(status, r);
}

}  // namespace

// Standard output goes to a pipe or to stdout_file, and standard error always goes to a pipe. The
// parent closes its copies of the write ends so each read returns 0 once the child and anything it
// started have closed theirs. Both pipes are then drained until EOF or the deadline, and finally
// the child is reaped with whatever time is left.
RunResult run_program(const RunSpec &spec) {
  RunResult r;
  int in_fd = open_stdin(spec, "");
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int out_fd = -1;
  if (spec.stdout_file) {
    out_fd = open_output(*spec.stdout_file);
  } else if (pipe2(out_pipe, O_CLOEXEC) == 0) {
    out_fd = out_pipe[1];
  }
  // When output is piped, out_fd is out_pipe[1], so closing out_fd covers that end.
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || in_fd < 0 || out_fd < 0) {
    ADD_FAILURE() << "cannot set up streams for " << describe(spec.argv);
    for (int fd : {in_fd, out_fd, out_pipe[0], err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
    return r;
  }
  pid_t pid = spawn(spec, in_fd, out_fd, err_pipe[1]);
  close(in_fd);
  close(out_fd);
  close(err_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(spec.timeout_seconds);
  // With stdout_file set, out_pipe[0] is -1; poll ignores negative descriptors, so only the error
  // pipe is watched.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  char buf[65536];
  while (pid > 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    int n = poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);  // reap() below reports the timeout
      break;
    }
    for (int i = 0; i < 2; i++) {
      // POLLHUP and POLLERR lead to a read too; it returns 0 or fails, and the descriptor is then
      // closed and set to -1, which ends the loop once both are done.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, got);
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto &p : fds)
    if (p.fd >= 0) close(p.fd);
  // A failed fork gets the same 127 as a failed exec.
  if (pid < 0) {
    r.exit_status = 127;
    return r;
  }
  // The seconds are rounded down. For example, a 600 s timeout with 590.4 s spent reading leaves 9
  // for reap; a negative remainder becomes 0, so reap kills a child that is still running.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(
                  deadline - std::chrono::steady_clock::now()).count();
  reap(pid, left > 0 ? static_cast<int>(left) : 0, spec.argv, &r);
  // A program that itself exits with 127 is reported here the same way.
  if (r.exit_status == 127) ADD_FAILURE() << "could not run " << describe(spec.argv) << ": " << r.err;
  return r;
}

// Output goes to files rather than pipes, so the child never blocks while nobody reads. The
// private directory is made even when stdout_file is given, because it holds stderr and any stdin
// text. If any stream fails to open, pid stays -1.
Background start_program(const RunSpec &spec) {
  Background bg;
  std::string dir = make_temp_dir("bg");
  bg.out_path = spec.stdout_file ? *spec.stdout_file : dir + "/stdout";
  bg.err_path = dir + "/stderr";
  int in_fd = open_stdin(spec, dir);
  int out_fd = open_output(bg.out_path);
  int err_fd = open_output(bg.err_path);
  if (in_fd >= 0 && out_fd >= 0 && err_fd >= 0) bg.pid = spawn(spec, in_fd, out_fd, err_fd);
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  bg.argv_text = describe(spec.argv);
  bg.captured_out = !spec.stdout_file;
  return bg;
}

// bg.pid is reset, so a second call returns a default RunResult without waiting again. The
// pre-joined command line is passed as a single element and is used only in messages.
RunResult wait_program(Background &bg, int timeout_seconds) {
  RunResult r;
  if (bg.pid <= 0) return r;
  reap(bg.pid, timeout_seconds, {bg.argv_text}, &r);
  bg.pid = -1;
  if (bg.captured_out) r.out = read_file(bg.out_path);
  r.err = read_file(bg.err_path);
  return r;
}

}  // namespace testkit
