// Test helper: run this very test program again as a child process in a
// mode of its own, chosen by its first argument, with its own descriptors
// and a fresh process state (no log opened yet).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

struct child_run {
  int status = -1;  // as from waitpid
  std::string out;  // standard output
  std::string err;  // standard error
};

// Arguments of the running process, argv[0] included.
inline std::vector<std::string> self_args() {
  std::vector<std::string> args;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) raw.append(buf, (size_t)n);
  close(fd);
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  close(fd);
  return s;
}

// Runs /proc/self/exe with ARGS (ARGS[0] is the mode); BEFORE_EXEC runs in
// the child just before the exec, to arrange its descriptors.
inline child_run run_self(const std::vector<std::string> &args,
                          const std::function<void()> &before_exec = {}) {
  child_run r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    if (before_exec) before_exec();
    std::vector<char *> argv;
    std::string self = "self";
    argv.push_back(self.data());
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Standard error is small in every mode; reading one pipe to its end
  // before the other cannot block the child.
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// Mode of this process when started by run_self, else empty.
inline std::string child_mode() {
  std::vector<std::string> a = self_args();
  return a.size() > 1 && a[0] == "self" ? a[1] : "";
}
