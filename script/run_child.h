// Runs the management script as a child process and collects what it
// writes to standard output and standard error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// A child that the runner gave up on while it may still run, handed to the
// caller for finish_abandoned_child: its process and the read ends of its
// two pipes, which the caller then owns.
struct abandoned_child {
  pid_t pid = -1;      // -1: nothing was handed over
  int stdout_fd = -1;  // read end of the child's standard output
  int stderr_fd = -1;  // read end of the child's standard error
};

// Runs PATH with ARGV and waits for it to end.
//
// stdout_buf, stderr_buf: out-parameters; both must hold no value on entry
//   (asserted: a violation aborts the process). On return each holds the
//   text the child wrote to that stream, cut at its first NUL byte, or no
//   value where the table below says so. The caller owns the strings.
// path: the program to execute directly (no shell); borrowed.
// argv: the argument vector; entry 0 is the path. Only the entries before
//   the first null entry (or the end of the vector) reach the child, so an
//   absent option value in the middle ends the list there. Borrowed.
// check_terminate: when non-zero, the runner gives up as soon as the
//   global SIGTERM counter `terminate` is non-zero (checked once per pass),
//   and a signal that interrupts the wait for output ends the call. When
//   zero, signals are sat out: an interrupted wait or read is resumed and
//   the call runs until the child has ended.
//
// Result:
//    0  the child exited with status 0.
//    1  the child exited with any other status, or was ended by a signal
//       (logged "child terminated by signal %d"), or could not be executed
//       (the child then exits with 1 after the failure was logged).
//   -1  a local failure (pipe, fork, allocation, growth past 1 GiB,
//       select, read, waitpid), or the runner gave up on SIGTERM (only
//       with check_terminate set): `terminate` non-zero, or a signal that
//       interrupted the wait for output.
//
// Out-parameters afterwards:
//   pipe or fork failure, first allocation failure: both no value;
//   second allocation failure: stdout an empty text, stderr no value;
//   growth past 1 GiB: that stream no value, the other its text so far;
//   every other outcome: both texts (collected so far, when -1).
//
// When the runner gives up after the fork (SIGTERM or a local failure:
// allocation, growth, select, read, waitpid), the child is neither
// signalled nor reaped. Without ABANDONED it runs on by itself and its
// further output is lost; with ABANDONED the child and the read ends are
// handed over there, so that the caller can let it finish and read the
// rest of its answer (finish_abandoned_child).
// Output is collected in buffers of 512 KiB that double when more than
// half full; a stream holding more than 512 MiB ends the call with -1.
int open_child_ev(std::optional<std::string> *stdout_buf,
                  std::optional<std::string> *stderr_buf,
                  const std::string &path,
                  const std::vector<const char *> &argv,
                  int check_terminate,
                  abandoned_child *abandoned = nullptr);

// Lets a child that the runner gave up on finish its work: reads the rest
// of its output, appended to STDOUT_TEXT and STDERR_TEXT, until it has
// ended, for at most LIMIT_SECONDS. A child still running then gets
// SIGTERM and, when that does not end it within a few seconds, SIGKILL.
// SIGTERMs that arrive meanwhile do not cut the wait short. The child is
// reaped and both read ends are closed on every path; CHILD is reset.
// 0 when the child exited by itself with status 0, 1 when it exited with
// another status, was ended by a signal or had to be stopped, -1 when
// nothing was handed over or it could not be waited for.
int finish_abandoned_child(abandoned_child *child, int limit_seconds,
                           std::string *stdout_text, std::string *stderr_text);
