// Letting a child finish after the runner gave up on it: a script that
// goes on running may still change things (take a snapshot), and only its
// answer tells what.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "misc/misc.h"
#include "script/run_child.h"

namespace {

// What is kept of one stream; the rest is read and dropped, as the runner
// would have failed on it anyway.
constexpr size_t kMaxText = size_t{1} << 30;
// How long a child has to end after SIGTERM before it gets SIGKILL.
constexpr int kTermGraceSeconds = 5;
constexpr int kPollMillis = 200;

double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits up to MILLIS for output and reads what came, one read per stream.
// A stream at end of file or failing is closed and set to -1.
void read_some(int fds[2], std::string *texts[2], int millis) {
  struct pollfd p[2];
  int n = 0;
  int which[2];
  for (int i = 0; i < 2; i++) {
    if (fds[i] < 0) continue;
    p[n] = {fds[i], POLLIN, 0};
    which[n++] = i;
  }
  if (n == 0) {
    if (millis > 0) poll(nullptr, 0, millis);
    return;
  }
  if (poll(p, static_cast<nfds_t>(n), millis) <= 0) return;  // EINTR: next pass
  for (int k = 0; k < n; k++) {
    if (p[k].revents == 0) continue;
    int i = which[k];
    char buf[65536];
    ssize_t got = read(fds[i], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      if (texts[i]->size() < kMaxText) texts[i]->append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0) log_error("Read from an abandoned child's pipe failed: %s", strerror(errno));
    close(fds[i]);
    fds[i] = -1;
  }
}

// 1 once the child has been reaped (STATUS filled), 0 while it runs, -1
// when it cannot be waited for.
int reap(pid_t pid, int *status, int options) {
  for (;;) {
    pid_t r = waitpid(pid, status, options);
    if (r == pid) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) {
      log_perror("waitpid for an abandoned child failed");
      return -1;
    }
  }
}

}  // namespace

int finish_abandoned_child(abandoned_child *child, int limit_seconds,
                           std::string *stdout_text, std::string *stderr_text) {
  if (child->pid <= 0) return -1;
  const pid_t pid = child->pid;
  int fds[2] = {child->stdout_fd, child->stderr_fd};
  std::string *texts[2] = {stdout_text, stderr_text};
  *child = abandoned_child();
  log_info("Letting child %d finish, for at most %d seconds.", static_cast<int>(pid),
           limit_seconds);

  const double deadline = now_seconds() + limit_seconds;
  int status = 0;
  int reaped = 0;
  bool stopped = false;
  // Without a wait the end shows only as the end of its output.
  while ((reaped = reap(pid, &status, WNOHANG)) == 0 ||
         (reaped < 0 && (fds[0] >= 0 || fds[1] >= 0))) {
    if (now_seconds() >= deadline) break;
    read_some(fds, texts, kPollMillis);
  }
  if (reaped == 0) {
    log_error("Child %d still runs after %d seconds; stopping it.", static_cast<int>(pid),
              limit_seconds);
    stopped = true;
    kill(pid, SIGTERM);
    const double grace = now_seconds() + kTermGraceSeconds;
    while ((reaped = reap(pid, &status, WNOHANG)) == 0 && now_seconds() < grace)
      read_some(fds, texts, kPollMillis);
    if (reaped == 0) {
      kill(pid, SIGKILL);
      reaped = reap(pid, &status, 0);
    }
  }
  // What the child left in the pipes; a descendant that holds them open
  // must not keep us here.
  while (fds[0] >= 0 || fds[1] >= 0) {
    int before[2] = {fds[0], fds[1]};
    size_t sizes[2] = {stdout_text->size(), stderr_text->size()};
    read_some(fds, texts, 0);
    if (before[0] == fds[0] && before[1] == fds[1] && sizes[0] == stdout_text->size() &&
        sizes[1] == stderr_text->size())
      break;
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);

  if (reaped < 0) return -1;
  if (stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log_info("Abandoned child %d ended without success.", static_cast<int>(pid));
    return 1;
  }
  log_debug("Abandoned child %d exited with status 0.", static_cast<int>(pid));
  return 0;
}
