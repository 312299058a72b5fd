// Route to the server after a failed disk copy, so that the log shows where
// the network stopped answering.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "misc/misc.h"
#include "transfer/vddk_ops.h"

extern char **environ;

namespace {

constexpr const char *kTraceroute = "/bin/tcptraceroute";
constexpr size_t kCommandLimit = 1023;  // longest command line we would run
constexpr size_t kReadSize = 4096;

struct fd_closer {
  void operator()(int *fd) const {
    if (*fd >= 0) close(*fd);
    delete fd;
  }
};
using unique_fd = std::unique_ptr<int, fd_closer>;

// The tool needs no password, so the two the script calls put into our
// environment do not reach it.
std::vector<std::string> environment_without_passwords() {
  std::vector<std::string> env;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, "VMPASSWD=", 9) == 0 || strncmp(*e, "VMGOSPASSWD=", 12) == 0) continue;
    env.emplace_back(*e);
  }
  return env;
}

// Runs the tool for one port and logs what it prints. Without a shell the
// server name reaches the tool as one argument, whatever characters it
// holds. -1 when the rest of the diagnostic should be skipped.
int trace_port(const char *server, int port) {
  log_info("Dumping traceroute for %s:%d", server, port);
  std::string port_text = std::to_string(port);
  if (strlen(kTraceroute) + strlen(" -T -n -p ") + port_text.size() + 1 + strlen(server) >
      kCommandLimit) {
    log_error("snprintf() failed");
    return -1;
  }
  std::vector<std::string> env = environment_without_passwords();
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string args[] = {kTraceroute, "-T", "-n", "-p", port_text, server};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    log_error("popen() failed: %s", strerror(errno));
    return -1;
  }
  unique_fd rd(new int(fds[0]));
  unique_fd wr(new int(fds[1]));
  pid_t pid = fork();
  if (pid < 0) {
    log_error("popen() failed: %s", strerror(errno));
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. Standard error
    // joins the pipe: ours carries the result document.
    if (dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) _exit(127);
    execve(kTraceroute, argv.data(), envp.data());
    _exit(127);
  }
  wr.reset();

  std::string chunk(kReadSize, '\0');
  for (;;) {
    ssize_t n = read(*rd, chunk.data(), kReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log_info("\n  %s", std::string(chunk.data(), static_cast<size_t>(n)).c_str());
  }
  rd.reset();
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    log_error("pclose() failed: %s", strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

void dump_traceroute(const char *server) {
  if (access(kTraceroute, X_OK) != 0) {
    log_info("/bin/tcptraceroute does not exist or is not executable.");
    return;
  }
  for (int port : {443, 902}) {
    if (trace_port(server, port) != 0) return;
  }
}
