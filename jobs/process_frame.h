// The process frame of keldrake: start-up, signal dispositions and the
// dispatch to exactly one operation.
#pragma once

// Ignores SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE and SIGXFSZ and sends SIGTERM to
// sigterm_handler, each with an empty mask and no flags (no SA_RESTART, so
// a blocking call that SIGTERM interrupts fails with EINTR). SIGCHLD gets
// its default action back and SIGTERM and SIGCHLD are unblocked, whatever
// the caller left them as. A failure is logged and the run goes on.
void set_signals(void);

// Adds 1 to `terminate` and does nothing else.
void sigterm_handler(int signo);

// Opens the log of the chosen operation and returns that operation's value
// unchanged; 0 when no operation option was given.
int go(void);

// The whole run of keldrake: start-up, option parsing (1 on an option
// error), dispatch, and the end of the run. Returns the exit status.
int keldrake_main(int argc, char **argv);
