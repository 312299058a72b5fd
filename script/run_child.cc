#include "script/run_child.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "script/globals.h"
#include "misc/misc.h"

namespace {

constexpr int32_t initial_buffer_size = 512 * 1024;

// Closes a descriptor when it goes out of scope, unless released.
struct unique_fd {
  int fd = -1;  // the descriptor, -1 for none
  unique_fd() = default;
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A pipe whose ends are not inherited by any program we execute; the child
// gets its write end through dup2, which clears the flag on the copy.
bool make_pipe(unique_fd *read_end, unique_fd *write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->fd = fds[0];
  write_end->fd = fds[1];
  return true;
}

// One stream's capture: the buffer always holds the collected bytes and a
// NUL behind them. size is a signed 32-bit count, which caps it at 1 GiB.
struct capture {
  std::string buf;        // size bytes: the collected text, a NUL, slack
  int32_t size = 0;       // bytes in buf
  int32_t collected = 0;  // bytes read so far
  bool present = false;   // false before allocation and once the buffer is gone
  int32_t free_space() const { return size - collected; }
};

bool capture_alloc(capture *c) {
  try {
    c->buf.assign(initial_buffer_size, '\0');
  } catch (const std::bad_alloc &) {
    return false;
  }
  c->size = initial_buffer_size;
  c->present = true;
  return true;
}

// Doubles the buffer once more than half of it is in use.
bool capture_grow(capture *c) {
  if (c->free_space() >= c->collected) return true;
  if (c->size > INT32_MAX / 2) return false;
  try {
    c->buf.resize(static_cast<size_t>(c->size) * 2, '\0');
  } catch (const std::bad_alloc &) {
    return false;
  }
  c->size *= 2;
  return true;
}

// One read behind the collected bytes; 0 or -1 (errno set).
int capture_read(capture *c, int fd) {
  ssize_t n = read(fd, c->buf.data() + c->collected, c->free_space() - 1);
  if (n < 0) return -1;
  c->collected += static_cast<int32_t>(n);
  c->buf[c->collected] = '\0';
  return 0;
}

// Waits at most half a second until either descriptor is readable; the
// result of select. With SIT_OUT_SIGNALS an interrupted wait starts again.
int wait_readable(int out_fd, int err_fd, fd_set *readable,
                  bool sit_out_signals) {
  int ready;
  do {
    FD_ZERO(readable);
    FD_SET(out_fd, readable);
    FD_SET(err_fd, readable);
    struct timeval timeout = {0, 500000};
    int nfds = (out_fd > err_fd ? out_fd : err_fd) + 1;
    ready = select(nfds, readable, nullptr, nullptr, &timeout);
  } while (ready < 0 && errno == EINTR && sit_out_signals);
  return ready;
}

// capture_read, again after an interruption when SIT_OUT_SIGNALS is set.
int read_into(capture *c, int fd, bool sit_out_signals) {
  int rc;
  do {
    rc = capture_read(c, fd);
  } while (rc < 0 && errno == EINTR && sit_out_signals);
  return rc;
}

// Hands the text to the caller; a NUL in the output ends the text there.
void capture_publish(capture *c, std::optional<std::string> *out) {
  if (!c->present) {
    out->reset();
    return;
  }
  c->buf.resize(strlen(c->buf.c_str()));
  c->buf.shrink_to_fit();
  *out = std::move(c->buf);
  c->present = false;
}

// Between fork and exec only async-signal-safe calls: the exec failure is
// reported through STATUS_FD (close-on-exec, so a successful exec closes
// it) and the parent logs it.
[[noreturn]] void run_child(int out_fd, int err_fd, int status_fd,
                            const char *path, char *const argv[]) {
  // dup2 onto 1 would replace a stderr pipe that happens to sit on 1.
  if (err_fd == STDOUT_FILENO) err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  int ok = err_fd >= 0;
  ok = ok && (out_fd == STDOUT_FILENO
                  ? fcntl(out_fd, F_SETFD, 0) == 0
                  : dup2(out_fd, STDOUT_FILENO) == STDOUT_FILENO);
  ok = ok && (err_fd == STDERR_FILENO
                  ? fcntl(err_fd, F_SETFD, 0) == 0
                  : dup2(err_fd, STDERR_FILENO) == STDERR_FILENO);
  if (ok) execv(path, argv);
  int err = errno;
  ssize_t ignored = write(status_fd, &err, sizeof err);
  (void)ignored;
  _exit(1);
}

// Blocks until the child has exec'd (0) or reported the errno of a failed
// exec or descriptor set-up.
int exec_error(int status_fd) {
  int err = 0;
  ssize_t n;
  do {
    n = read(status_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

int open_child_ev(std::optional<std::string> *stdout_buf,
                  std::optional<std::string> *stderr_buf,
                  const std::string &path,
                  const std::vector<const char *> &argv, int check_terminate,
                  abandoned_child *abandoned) {
  // The caller must not lose texts it still holds; a violation is a bug.
  if (stdout_buf->has_value() || stderr_buf->has_value()) {
    log_error("open_child_ev: output buffers not empty on entry");
    abort();
  }
  log_info("Launching: %s", path.c_str());

  unique_fd out_r, out_w, err_r, err_w, status_r, status_w;
  if (!make_pipe(&out_r, &out_w) || !make_pipe(&err_r, &err_w) ||
      !make_pipe(&status_r, &status_w)) {
    log_error("pipe2 failed");
    return -1;
  }

  log_debug("path: %s", path.c_str());
  std::vector<char *> child_argv;
  for (const char *arg : argv) {
    if (arg == nullptr) break;
    log_debug("arg: %s", arg);
    child_argv.push_back(const_cast<char *>(arg));
  }
  child_argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    log_perror("fork failed");
    return -1;
  }
  if (pid == 0)
    run_child(out_w.fd, err_w.fd, status_w.fd, path.c_str(),
              child_argv.data());

  out_w.reset();
  err_w.reset();
  status_w.reset();
  if (int err = exec_error(status_r.fd))
    log_error("execv() failed, errno: %d (%s)", err, strerror(err));
  status_r.reset();

  capture out, err;
  // Past this point the runner may give up while the child still runs. The
  // read ends then stay open so that the child does not die of SIGPIPE in
  // the middle of its work; it runs on, and its output is dropped unless
  // the caller takes the child over.
  auto hand_over = [&]() {
    int o = out_r.release(), e = err_r.release();
    if (abandoned == nullptr) return;
    abandoned->pid = pid;
    abandoned->stdout_fd = o;
    abandoned->stderr_fd = e;
  };
  auto give_up = [&]() {
    hand_over();
    capture_publish(&out, stdout_buf);
    capture_publish(&err, stderr_buf);
    return -1;
  };
  if (!capture_alloc(&out)) {
    log_error("malloc failed");
    return give_up();
  }
  if (!capture_alloc(&err)) {
    log_error("malloc failed");
    return give_up();
  }

  int wait_status = 0;
  bool wait_failed = false;
  for (bool last = false; !last;) {
    pid_t r = waitpid(pid, &wait_status, WNOHANG);
    if (r != 0) {
      last = true;
      if (r < 0) {
        log_perror("waitpid failed");
        wait_failed = true;
      } else {
        log_debug("child has exited\n");
        if (WIFEXITED(wait_status))
          log_debug("child exit status: %d\n", WEXITSTATUS(wait_status));
        else if (WIFSIGNALED(wait_status))
          log_info("child terminated by signal %d\n", WTERMSIG(wait_status));
      }
    }
    if (check_terminate && terminate) {
      log_error("Terminated by signal. (open_child_ev)");
      return give_up();
    }
    for (capture *c : {&out, &err}) {
      if (!capture_grow(c)) {
        log_error("realloc failed");
        c->present = false;
        c->buf = std::string();
        return give_up();
      }
    }

    // A caller that does not give up on SIGTERM (the snapshot removal)
    // needs the script's real outcome: a signal that interrupts the wait
    // or a read must not end that call while the script runs on unread.
    const bool sit_out_signals = !check_terminate;
    fd_set readable;
    if (wait_readable(out_r.fd, err_r.fd, &readable, sit_out_signals) < 0) {
      log_error("select() on stdout/stderr pipefds failed: %s",
                strerror(errno));
      if (check_terminate && terminate)
        log_error("Termination signal recieved.");
      return give_up();
    }
    if (FD_ISSET(out_r.fd, &readable) &&
        read_into(&out, out_r.fd, sit_out_signals) < 0) {
      log_error("Read from stdout_pipefd failed: %s", strerror(errno));
      return give_up();
    }
    if (FD_ISSET(err_r.fd, &readable) &&
        read_into(&err, err_r.fd, sit_out_signals) < 0) {
      log_error("Read from stderr_pipefd failed: %s", strerror(errno));
      return give_up();
    }
  }

  capture_publish(&out, stdout_buf);
  capture_publish(&err, stderr_buf);
  log_debug("stdout: %s", stdout_buf->value().c_str());
  log_debug("stderr: %s", stderr_buf->value().c_str());

  if (wait_failed) {
    if (abandoned != nullptr) hand_over();
    return -1;
  }
  // A child killed by a signal did not finish its work: a failed call.
  if (WIFSIGNALED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    log_info("%s failed", path.c_str());
    return 1;
  }
  return 0;
}
