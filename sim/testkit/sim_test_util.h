// Support for process-level tests: a private simulated server per test,
// the staged programs run as real child processes, files read back and
// compared byte for byte.
//
// Every function reports its own failures through GoogleTest (ADD_FAILURE
// with the command or path) and then returns an empty or failed value, so
// a test needs no extra message. Nothing is shared between two sim roots,
// which lets test cases run in parallel.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testkit {

// One simulated server made by make_sim().
struct SimServer {
  std::string root;      // the sim root: a new directory under KDK_TEST_TMP
  std::string install;   // root + "/install": keldrake, osk-vsphere.pl, libs/, vddk.config
  std::string server;    // server name the login checks (--server of the script)
  std::string user;      // user name the login checks
  std::string password;  // password the login checks (VMPASSWD)
};

// Makes a unique directory under KDK_TEST_TMP named after the running test
// and TAG, and returns its path (no trailing slash). Empty on failure.
std::string make_temp_dir(const std::string &tag);

// Makes a fresh sim root and runs `vsphere-sim init ROOT INIT_ARGS...` on
// it. INIT_ARGS may hold --server, --user, --password, --esx; the returned
// record reflects them. On failure root and install are empty.
SimServer make_sim(const std::vector<std::string> &init_args = {});

// Path of a staged program or file: KDK_STAGE_DIR + "/" + name.
std::string stage_path(const std::string &name);

// Runs `vsphere-sim COMMAND ROOT ARGS...` and returns its standard output
// with a single trailing newline removed. A non-zero exit fails the test
// (showing the command and its standard error) and returns "".
std::string sim_admin(const SimServer &sim, const std::string &command,
                      const std::vector<std::string> &args = {});

// What to run and how its standard streams are connected.
struct RunSpec {
  std::vector<std::string> argv;            // argv[0] is the program's path
  std::vector<std::string> env;             // "NAME=VALUE" added to (or replacing in) the
                                            // test's own environment
  std::optional<std::string> stdin_file;    // standard input from this file, or
  std::optional<std::string> stdin_text;    // from this text; neither: /dev/null
  std::optional<std::string> stdout_file;   // standard output to this file (created or
                                            // truncated); absent: captured in RunResult::out
                                            // (use a file for backup streams of any size)
  std::string cwd;                          // working directory; empty: the test's own
  int timeout_seconds = 600;                // run_program kills the child (SIGKILL) after
                                            // this long and fails the test
};

// How a child ended.
struct RunResult {
  int exit_status = -1;    // exit status; -1 when a signal ended it or it did not run
  int signal = 0;          // the signal that ended it, 0 when it exited
  std::string out;         // standard output when it was captured
  std::string err;         // standard error, always captured
  bool timed_out = false;  // run_program gave up and killed it
};

// Runs SPEC to its end. Standard output and standard error are read from
// pipes at the same time, so a child that fills one cannot block. A child
// that cannot be started gives exit_status 127 and a failed test.
RunResult run_program(const RunSpec &spec);

// A child started in the background.
struct Background {
  pid_t pid = -1;        // the child; -1 when it could not be started
  std::string out_path;  // where its standard output goes (spec.stdout_file or a
                         // private file under KDK_TEST_TMP)
  std::string err_path;  // private file that collects its standard error
  std::string argv_text;  // the command line, for messages
  bool captured_out = false;  // out_path is private and read back by wait_program
};

// Starts SPEC without waiting. The test may kill(bg.pid, SIGTERM) at any
// moment and must then call wait_program (a Background that is never
// waited for is left running).
Background start_program(const RunSpec &spec);

// Waits for the child (at most TIMEOUT_SECONDS, then SIGKILL and a failed
// test) and returns how it ended; out holds its standard output when the
// spec did not send it to a file, err its standard error.
RunResult wait_program(Background &bg, int timeout_seconds = 600);

// Waits until PATH exists and is at least MIN_SIZE bytes long, polling
// every 20 ms for at most TIMEOUT_SECONDS. True when it did.
bool wait_for_file(const std::string &path, long long min_size, int timeout_seconds = 120);

// Whole file as bytes; "" and a failed test when it cannot be read.
std::string read_file(const std::string &path);

// Everything written so far to a read/write stream (a tmpfile), from its
// start; the stream is flushed and rewound.
std::string read_stream(FILE *f);

// N deterministic bytes, different for every seed, for data a test writes
// and later compares.
std::string pattern_bytes(size_t n, unsigned seed);

// Writes DATA to PATH (created or truncated). Failure fails the test.
void write_file(const std::string &path, const std::string &data);

// Success when the two files hold the same bytes; otherwise the failure
// names the first differing offset (or the shorter file's length).
::testing::AssertionResult files_equal(const std::string &a, const std::string &b);

// How many VMs the simulated server holds.
int vm_count(const SimServer &sim);

// A RunSpec environment entry that keeps the caller's sanitizer options but
// turns the leak checker off: it cannot run under a tracer such as strace.
std::string asan_options_without_leak_check(void);

// One run of the stand-in management script, from its call record.
struct ScriptCall {
  std::vector<std::string> args;  // the argument list after the script's path
  bool vmpasswd = false;          // VMPASSWD was set
  bool vmgospasswd = false;       // VMGOSPASSWD was set
  bool vmpasswd_matches = false;  // VMPASSWD was the server's password
};

// Every script run on SIM so far, oldest first (`vsphere-sim calls ROOT`).
// A record that cannot be read fails the test.
std::vector<ScriptCall> script_calls(const SimServer &sim);

// Checks what the stand-in disk library recorded in the sim root about the
// records and texts it handed out: at least one process shut the library
// down, and no process released one twice, released one through the wrong
// call or left one unreleased. Failures name the offending line.
void expect_no_vddk_misuse(const SimServer &sim);

}  // namespace testkit
