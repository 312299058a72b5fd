// Logging: one line per call, written with a single write() on an O_APPEND
// descriptor, so lines of concurrent runs sharing a log do not interleave
// and nothing buffered is duplicated by fork(). The descriptor is
// close-on-exec: a child that execs never writes to the log.
//
// Line: "YYYY-MM-DD HH:MM:SS.mmm [pid] level: text" in UTC, and for
// log_debug_lineno "... debug: function:line: text".
//
// Rotation: the value given to init_logging is a size in MiB (200 in every
// call). Once the file has reached it, the next line first renames it to
// NAME.log.1 (replacing an older one) and starts a new NAME.log; a run that
// finds another run has rotated first just moves on to the new NAME.log.
// Runs decide this under an exclusive flock of the full file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "misc/log_internal.h"
#include "misc/misc.h"

namespace {

int log_fd = -1;           // open log, -1 before init_logging and after close_logging
std::string log_path;      // file of the current log, empty before init_logging
bool log_requested = false;  // init_logging has run, whether or not it opened a log
off_t rotate_bytes = 0;    // rotate once the file holds this much, 0 for never

// Civil date from days since 1970-01-01 (proleptic Gregorian), without
// gmtime_r, which is not async-signal-safe.
void civil_from_days(long days, int *y, unsigned *m, unsigned *d) {
  days += 719468;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = (unsigned)(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (int)(yoe + era * 400 + (*m <= 2));
}

char *put_num(char *p, unsigned long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < (int)sizeof tmp);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

int open_log_file(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Exclusive flock on the open log: every run that writes this file takes
// it before deciding to rotate, so only one of them at a time can look at
// the path and rename it. An interrupted wait is tried again. Any other
// failure (a file system without flock, ENOLCK) leaves this run to rotate
// unlocked, as runs did before the lock: losing the rotated log in a rare
// race is better than a run that stops rotating or logging.
bool lock_log(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Runs of the backup system share a log, each with its own descriptor.
// When the path no longer names the file this run writes, another run has
// rotated it already: renaming now would put that run's fresh log over the
// one it just rotated, so this run only follows it to the new file. The
// look at the path and the rename happen under the lock, or a run could
// look, another rotate, and the first still rename over the rotated log.
// The lock is taken on the full file itself, which every run still writing
// it has open, not on whatever the path names by then. Its release is
// explicit, not left to close(): the lock belongs to the open file
// description, which a child forked but not yet exec'd still holds, and
// the other runs would wait on it until that child execs.
void rotate_if_full(void) {
  struct stat open_st, path_st;
  if (rotate_bytes == 0 || fstat(log_fd, &open_st) != 0 || open_st.st_size < rotate_bytes) return;
  bool locked = lock_log(log_fd);
  bool rotated_by_another = stat(log_path.c_str(), &path_st) != 0 ||
                            path_st.st_dev != open_st.st_dev || path_st.st_ino != open_st.st_ino;
  int fd = -1;
  // A failed rename keeps this run writing where it is.
  if (rotated_by_another || rename(log_path.c_str(), (log_path + ".1").c_str()) == 0)
    fd = open_log_file(log_path);
  if (locked) flock(log_fd, LOCK_UN);
  if (fd < 0) return;
  close(log_fd);
  log_fd = fd;
}

void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere else to report a failing log
    p += w;
    n -= (size_t)w;
  }
}

void vlog(const char *level, const char *function, int line, const char *fmt, va_list ap) {
  int saved_errno = errno;
  char prefix[LOG_PREFIX_MAX];
  std::string text(prefix, log_format_prefix(prefix, level));
  if (function != nullptr) text += std::string(function) + ":" + std::to_string(line) + ": ";

  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n > 0) {
    size_t at = text.size();
    text.resize(at + (size_t)n + 1);
    vsnprintf(&text[at], (size_t)n + 1, fmt, ap);
    text.resize(at + (size_t)n);
  }
  // Callers sometimes end their format with a newline; a line gets one.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += '\n';

  if (log_fd >= 0) {
    rotate_if_full();
    write_all(log_fd, text.data(), text.size());
  } else if (!log_path.empty()) {
    // After close_logging (at exit): standard error may carry a result
    // document, so late lines still go to the file.
    int fd = open_log_file(log_path);
    if (fd >= 0) {
      write_all(fd, text.data(), text.size());
      close(fd);
    }
  } else if (!log_requested) {
    write_all(STDERR_FILENO, text.data(), text.size());
  }
  // Once a log was asked for, standard error belongs to the result document:
  // without a log file the line is dropped (init_logging said why, once).
  errno = saved_errno;
}

}  // namespace

size_t log_format_prefix(char *buf, const char *level) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long secs = (long)ts.tv_sec;
  long days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int y;
  unsigned mo, d;
  civil_from_days(days, &y, &mo, &d);
  char *p = buf;
  p = put_num(p, y < 0 ? 0 : (unsigned long)y, 4);
  *p++ = '-';
  p = put_num(p, mo, 2);
  *p++ = '-';
  p = put_num(p, d, 2);
  *p++ = ' ';
  p = put_num(p, (unsigned long)rem / 3600, 2);
  *p++ = ':';
  p = put_num(p, (unsigned long)rem / 60 % 60, 2);
  *p++ = ':';
  p = put_num(p, (unsigned long)rem % 60, 2);
  *p++ = '.';
  p = put_num(p, (unsigned long)ts.tv_nsec / 1000000, 3);
  *p++ = ' ';
  *p++ = '[';
  p = put_num(p, (unsigned long)getpid(), 1);
  *p++ = ']';
  *p++ = ' ';
  for (size_t i = 0; level[i] != '\0' && i < 8; i++) *p++ = level[i];
  *p++ = ':';
  *p++ = ' ';
  return (size_t)(p - buf);
}

int log_current_fd(void) { return log_fd >= 0 ? log_fd : STDERR_FILENO; }

std::string log_file_path(void) { return log_path; }

void init_logging(const char *name, int rotation) {
  std::string dir;
  if (exe_directory(&dir) != 0) {
    log_error("init_logging: cannot find the directory of the executable for log %s", name);
    log_requested = true;
    return;
  }
  dir += "logs";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    log_error("init_logging: cannot create %s: %s", dir.c_str(), strerror(errno));
    log_requested = true;
    return;
  }
  std::string path = dir + "/" + name + ".log";
  int fd = open_log_file(path);
  if (fd < 0) {
    log_error("init_logging: cannot open %s: %s", path.c_str(), strerror(errno));
    log_requested = true;
    return;
  }
  log_requested = true;
  if (log_fd >= 0) close(log_fd);
  log_fd = fd;
  log_path = path;
  rotate_bytes = rotation > 0 ? (off_t)rotation << 20 : 0;
}

void close_logging(void) {
  if (log_fd >= 0) close(log_fd);
  log_fd = -1;
}

void log_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("error", nullptr, 0, fmt, ap);
  va_end(ap);
}

void log_info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("info", nullptr, 0, fmt, ap);
  va_end(ap);
}

void log_debug_lineno(const char *function, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("debug", function != nullptr ? function : "?", line, fmt, ap);
  va_end(ap);
}

void log_debug_basic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("debug", nullptr, 0, fmt, ap);
  va_end(ap);
}

void log_perror(const char *text) {
  int err = errno;
  log_error("%s: %s", text, strerror(err));
}

void log_rusage(void) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) {
    log_perror("getrusage");
    return;
  }
  log_info("rusage: user %ld.%06lds, system %ld.%06lds, max rss %ld KiB, "
           "faults %ld minor / %ld major, blocks %ld in / %ld out, "
           "context switches %ld voluntary / %ld involuntary",
           (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec, (long)ru.ru_stime.tv_sec,
           (long)ru.ru_stime.tv_usec, ru.ru_maxrss, ru.ru_minflt, ru.ru_majflt, ru.ru_inblock,
           ru.ru_oublock, ru.ru_nvcsw, ru.ru_nivcsw);
}
