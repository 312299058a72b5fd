#include "script/run_child.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "script/globals.h"
#include "script/script_test_util.h"
#include "sim/testkit/sim_test_util.h"

namespace {

using script_test::LogCapture;
using script_test::write_script;

struct RunnerTest : ::testing::Test {
  void SetUp() override {
    terminate = 0;
    dir = testkit::make_temp_dir("runner");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    terminate = 0;
    // Reap children the runner gave up on, so none outlives the test.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }
  int run(const std::string &path, std::vector<const char *> argv = {},
          int check_terminate = 1) {
    argv.insert(argv.begin(), path.c_str());
    return open_child_ev(&out, &err, path, argv, check_terminate);
  }
  std::string dir;
  LogCapture log;
  std::optional<std::string> out, err;
};

struct ExitCase {
  const char *name;
  const char *body;
  int result;
  const char *out;
  const char *err;
  const char *logged;  // a line the run must have logged, or null
};

// How the child ends decides the result; its output comes back either way.
const ExitCase exit_cases[] = {
    {"silent_success", "exit 0\n", 0, "", "", "child exit status: 0"},
    {"output_on_both_streams", "echo out; echo err >&2\n", 0, "out\n", "err\n",
     nullptr},
    {"exit_status_2", "echo answer; echo why >&2; exit 2\n", 1, "answer\n",
     "why\n", "child exit status: 2"},
    {"killed_by_signal", "echo before\nkill -KILL $$\necho after\n", 1,
     "before\n", "", "child terminated by signal 9"},
    {"nul_ends_the_text", "printf 'abc\\000def'; printf 'x\\000y' >&2\n", 0,
     "abc", "x", nullptr},
    // End of file on both pipes is not the end of the child.
    {"closes_its_streams_then_runs_on", "echo x; exec >&- 2>&-; sleep 1; exit 3\n",
     1, "x\n", "", "child exit status: 3"},
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class RunnerExit : public RunnerTest,
                   public ::testing::WithParamInterface<ExitCase> {};

TEST_P(RunnerExit, ResultAndTexts) {
  const ExitCase &c = GetParam();
  std::string path = write_script(dir, "s.sh", c.body);
  EXPECT_EQ(run(path), c.result);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*out, c.out);
  EXPECT_EQ(*err, c.err);
  if (c.logged) {
    EXPECT_TRUE(log.has(c.logged)) << log.text();
  }
  EXPECT_EQ(log.has(path + " failed"), c.result == 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerExit, ::testing::ValuesIn(exit_cases),
                         [](const auto &info) { return info.param.name; });

TEST_F(RunnerTest, ArgumentsStopAtTheFirstNullAndNeedNoShell) {
  std::string path =
      write_script(dir, "args.sh", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  EXPECT_EQ(run(path, {"--name", "two words", "$HOME;*", nullptr, "--hidden"}),
            0);
  EXPECT_EQ(*out, "[--name]\n[two words]\n[$HOME;*]\n");
}

TEST_F(RunnerTest, ProgramThatCannotBeExecuted) {
  std::string not_executable = dir + "/plain.txt";
  testkit::write_file(not_executable, "#!/bin/sh\necho hi\n");
  EXPECT_EQ(run(not_executable), 1);
  EXPECT_EQ(out, std::optional<std::string>(""));
  EXPECT_EQ(err, std::optional<std::string>(""));
  EXPECT_TRUE(log.has("execv() failed, errno: 13 (Permission denied)"))
      << log.text();
  EXPECT_TRUE(log.has(not_executable + " failed"));
}

TEST_F(RunnerTest, MissingProgram) {
  std::string missing = dir + "/does-not-exist";
  EXPECT_EQ(run(missing), 1);
  EXPECT_TRUE(log.has("execv() failed, errno: 2 (No such file or directory)"))
      << log.text();
}

// Megabytes on both pipes at once: a runner that drained one pipe at a
// time would deadlock, one that lost a read would differ.
TEST_F(RunnerTest, SeveralMegabytesOnBothStreams) {
  std::mt19937 gen(7);
  auto make = [&](size_t n) {
    std::string s(n, ' ');
    for (char &c : s) c = static_cast<char>('!' + gen() % 90);
    return s;
  };
  std::string big_out = make(5 * 1024 * 1024 + 123);
  std::string big_err = make(3 * 1024 * 1024 + 7);
  testkit::write_file(dir + "/out.dat", big_out);
  testkit::write_file(dir + "/err.dat", big_err);
  std::string path = write_script(
      dir, "big.sh",
      "cat '" + dir + "/err.dat' >&2 &\ncat '" + dir + "/out.dat'\nwait\n");
  EXPECT_EQ(run(path), 0);
  ASSERT_TRUE(out && err);
  EXPECT_EQ(out->size(), big_out.size());
  EXPECT_TRUE(*out == big_out);
  EXPECT_EQ(err->size(), big_err.size());
  EXPECT_TRUE(*err == big_err);
}

// A process the script leaves behind keeps both pipes open, so they never
// reach end of file; the call must still end one pass after the script.
TEST_F(RunnerTest, EndsWithTheChildWhileADescendantHoldsThePipes) {
  std::string pid_file = dir + "/descendant.pid";
  std::string path = write_script(
      dir, "detach.sh",
      "sleep 30 &\necho $! > '" + pid_file + "'\necho done\nsleep 0.3\nexit 0\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(path), 0);
  auto took = std::chrono::steady_clock::now() - started;
  std::string pid = testkit::read_file(pid_file);
  if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(out, std::optional<std::string>("done\n"));
}

TEST_F(RunnerTest, TerminateSeenBeforeTheCallGivesUpAndLeavesTheChild) {
  std::string marker = dir + "/ran-on";
  std::string path = write_script(
      dir, "slow.sh", "echo started\nsleep 1\ntouch '" + marker + "'\n");
  terminate = 1;
  EXPECT_EQ(run(path, {}, 1), -1);
  EXPECT_TRUE(log.has("Terminated by signal. (open_child_ev)")) << log.text();
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(err.has_value());
  // The runner neither stops nor reaps the child: it finishes its work.
  EXPECT_TRUE(testkit::wait_for_file(marker, 0, 20));
}

TEST_F(RunnerTest, TerminateIgnoredWithoutCheckTerminate) {
  std::string path = write_script(dir, "s.sh", "echo fine\n");
  terminate = 1;
  EXPECT_EQ(run(path, {}, 0), 0);
  EXPECT_EQ(*out, "fine\n");
}

// The script sends SIGTERM to the runner's process while the runner waits
// for its output; the handler is installed without SA_RESTART, as in the
// program, so the wait is interrupted.
class RunnerSigterm : public RunnerTest,
                      public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    struct sigaction sa = {};
    sa.sa_handler = [](int) { terminate = terminate + 1; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
  }
  void TearDown() override {
    sigaction(SIGTERM, &old, nullptr);
    RunnerTest::TearDown();
  }
  struct sigaction old = {};
};

// A caller that gives up on SIGTERM loses the rest of the answer; one that
// does not (the snapshot removal) sits the signal out and gets the
// script's real outcome, output and exit status.
TEST_P(RunnerSigterm, SignalDuringTheWait) {
  int check_terminate = GetParam();
  std::string path = write_script(
      dir, "term.sh",
      "echo early\nsleep 0.3\nkill -TERM $PPID\nsleep 1\necho late\nexit 3\n");
  int result = run(path, {}, check_terminate);
  EXPECT_EQ(terminate, 1);
  ASSERT_TRUE(out.has_value());
  if (check_terminate) {
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(log.has("select() on stdout/stderr pipefds failed: "
                        "Interrupted system call"))
        << log.text();
    EXPECT_TRUE(log.has("Termination signal recieved."));
    EXPECT_EQ(out->find("late"), std::string::npos);
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(log.has("select() on stdout/stderr pipefds failed")) << log.text();
    EXPECT_EQ(*out, "early\nlate\n");
  }
}

INSTANTIATE_TEST_SUITE_P(CheckTerminate, RunnerSigterm, ::testing::Values(0, 1));

// A child that the runner gave up on is handed over, and finishing it
// reads the rest of its answer, or stops it once the limit has passed.
struct FinishCase {
  const char *name;
  const char *body;
  int limit_seconds;
  int result;
  const char *out;
  int max_seconds;  // the finish must not take longer
};

void PrintTo(const FinishCase &c, std::ostream *os) { *os << c.name; }

const FinishCase finish_cases[] = {
    {"ends_by_itself", "echo early\nsleep 1\necho late\n", 30, 0, "early\nlate\n", 20},
    {"fails_by_itself", "echo early\nsleep 1\nexit 3\n", 30, 1, "early\n", 20},
    {"stopped_with_sigterm", "echo early\nsleep 60\necho late\n", 1, 1, "early\n", 5},
    // SIGTERM ignored: SIGKILL follows after a grace.
    {"stopped_with_sigkill", "trap '' TERM\necho early\nwhile :; do sleep 0.2; done\n", 1, 1,
     "early\n", 15},
};

class RunnerFinish : public RunnerTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(RunnerFinish, AbandonedChildIsLetFinishWithinTheLimit) {
  const FinishCase &c = GetParam();
  std::string path = write_script(dir, "child.sh", c.body);
  abandoned_child left;
  std::vector<const char *> argv = {path.c_str(), nullptr};
  terminate = 1;
  EXPECT_EQ(open_child_ev(&out, &err, path, argv, 1, &left), -1);
  ASSERT_GT(left.pid, 0);
  ASSERT_TRUE(out.has_value());
  const pid_t pid = left.pid;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(finish_abandoned_child(&left, c.limit_seconds, &*out, &*err), c.result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.max_seconds));
  EXPECT_EQ(*out, c.out);
  EXPECT_EQ(left.pid, -1);
  // Reaped: nothing of it is left to wait for.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerFinish, ::testing::ValuesIn(finish_cases),
                         [](const ::testing::TestParamInfo<FinishCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(RunnerTest, NothingHandedOverWithoutGivingUp) {
  std::string path = write_script(dir, "s.sh", "echo fine\n");
  abandoned_child left;
  std::vector<const char *> argv = {path.c_str(), nullptr};
  EXPECT_EQ(open_child_ev(&out, &err, path, argv, 1, &left), 0);
  EXPECT_EQ(left.pid, -1);
  std::string o, e;
  EXPECT_EQ(finish_abandoned_child(&left, 1, &o, &e), -1);
}

void run_with_text_left_over(const std::string &path) {
  std::optional<std::string> o = std::string("left over"), e;
  std::vector<const char *> argv = {path.c_str(), nullptr};
  open_child_ev(&o, &e, path, argv, 1);
}

TEST_F(RunnerTest, BuffersThatAreNotEmptyAbort) {
  std::string path = write_script(dir, "s.sh", "exit 0\n");
  EXPECT_DEATH(run_with_text_left_over(path), "");
}

}  // namespace
