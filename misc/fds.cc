// Descriptor hygiene: standard descriptors that always exist, closing what
// the caller leaked into the process, putting pipe ends in place as
// standard output and error in a child, and the size of stream pipes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "misc/misc.h"

namespace {

// The process's own arguments, argv[0] included; empty when unreadable.
std::vector<std::string> own_arguments(void) {
  std::vector<std::string> args;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) raw.append(buf, (size_t)n);
  close(fd);
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// The descriptor number as the backup reads it: leading white space and a
// sign accepted, text after the digits ignored.
void add_number(const std::string &text, std::set<int> *keep) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (end != text.c_str() && errno == 0 && v >= 0 && v <= 1 << 20) keep->insert((int)v);
}

// Every descriptor that some --fd on the command line may name, in each
// spelling getopt_long accepts: "--fd N", "--fd=N", "-f N", "-fN", and -f
// at the end of a cluster of short options. Without the option table a
// word that only looks like --fd (say the value of another option) cannot
// be told apart, so it is kept too: an extra open descriptor is harmless,
// closing the backup's output is not.
std::set<int> fd_option_values(const std::vector<std::string> &args) {
  std::set<int> keep;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string &a = args[i];
    if (a == "--") break;
    const std::string *next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (a == "--fd") {
      if (next != nullptr) add_number(*next, &keep);
    } else if (a.rfind("--fd=", 0) == 0) {
      add_number(a.substr(5), &keep);
    } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      size_t f = a.find('f', 1);
      if (f == std::string::npos) continue;
      if (f + 1 < a.size())
        add_number(a.substr(f + 1), &keep);
      else if (next != nullptr)
        add_number(*next, &keep);
    }
  }
  return keep;
}

}  // namespace

char *cleanup_stray_fds_up_to(int maxfd) {
  std::vector<std::string> args = own_arguments();
  // Without the command line the --fd descriptor cannot be told from a
  // stray one, and closing the backup's output is worse than leaving
  // strays open.
  if (args.empty())
    return strdup("cleanup_stray_fds_up_to: cannot read /proc/self/cmdline; nothing closed");
  std::set<int> keep = fd_option_values(args);
  std::string closed;
  for (int fd = 3; fd <= maxfd; fd++) {
    if (keep.count(fd) != 0 || fcntl(fd, F_GETFD) < 0) continue;
    close(fd);
    closed += (closed.empty() ? "" : ", ") + std::to_string(fd);
  }
  if (closed.empty()) return nullptr;
  std::string msg = "closed stray descriptors: " + closed;
  if (!keep.empty()) {
    msg += " (kept for --fd:";
    for (int fd : keep) msg += " " + std::to_string(fd);
    msg += ")";
  }
  return strdup(msg.c_str());
}

// Runs between fork and exec, so only async-signal-safe calls: dup2,
// fcntl, close.
int fix_fds(int fd_a, int target_a, int fd_b, int target_b) {
  if (fd_a < 0 || fd_b < 0 || target_a < 0 || target_b < 0 || target_a == target_b) return -1;
  // A source that sits on the other target would be overwritten by the
  // first dup2; this happens when the caller's own 1 or 2 was closed and
  // pipe() handed out that number.
  if (fd_b == target_a && fd_a != fd_b) {
    fd_b = fcntl(fd_b, F_DUPFD, 3);
    if (fd_b < 0) return -1;
  }
  int orig_a = fd_a, orig_b = fd_b;
  if (fd_a == target_a) {
    if (fcntl(fd_a, F_SETFD, 0) < 0) return -1;  // keep it across exec
  } else if (dup2(fd_a, target_a) < 0) {
    return -1;
  }
  if (fd_b == target_b) {
    if (fcntl(fd_b, F_SETFD, 0) < 0) return -1;
  } else if (dup2(fd_b, target_b) < 0) {
    return -1;
  }
  if (orig_a != target_a && orig_a != target_b) close(orig_a);
  if (orig_b != target_a && orig_b != target_b && orig_b != orig_a) close(orig_b);
  return 0;
}

namespace {

// Filled by settle_standard_fds; a function's static, so that it exists
// whenever start-up code runs.
std::set<int> &open_at_start(void) {
  static std::set<int> fds;
  return fds;
}

// The open descriptors as /proc lists them; false when it cannot be read.
bool list_open_fds(std::set<int> *fds) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int own = dirfd(dir);
  while (struct dirent *e = readdir(dir)) {
    char *end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd != own) fds->insert((int)fd);
  }
  closedir(dir);
  return true;
}

}  // namespace

char *settle_standard_fds(void) {
  // 0 to 2 first, so that opening /proc's listing cannot take one of them.
  std::string filled;
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0) {
      open_at_start().insert(fd);
      continue;
    }
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
    filled += (filled.empty() ? "" : ", ") + std::to_string(fd);
  }
  std::set<int> listed;
  if (list_open_fds(&listed)) {
    for (int fd : listed)
      if (fd > 2) open_at_start().insert(fd);
  } else {
    // No /proc: the range that the stray cleanup looks at, and a bit more.
    for (int fd = 3; fd < 1024; fd++)
      if (fcntl(fd, F_GETFD) >= 0) open_at_start().insert(fd);
  }
  if (filled.empty()) return nullptr;
  return strdup(("descriptors closed at start, now on /dev/null: " + filled).c_str());
}

bool fd_open_at_start(int fd) { return open_at_start().count(fd) != 0; }

void widen_pipe(int fd) {
  constexpr int kPipeBytes = 1 << 20;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (fcntl(fd, F_SETPIPE_SZ, kPipeBytes) < 0)
    log_debug("could not raise the pipe on fd %d to %d bytes: %s", fd, kPipeBytes,
              strerror(errno));
}
