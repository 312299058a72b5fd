/*
 * Runs /bin/sh children through run_program, start_program and wait_program, and compares files
 * with files_equal. The tests cover both streams and the exit status being captured, output far
 * beyond a pipe's capacity on both streams, stdin text containing a NUL byte, environment
 * additions, death by signal, and output sent to a file. A child gets SIGTERM only after it
 * signals readiness through a file, and the offsets files_equal reports are checked.
 */
#include "sim/testkit/sim_test_util.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

using testkit::RunResult;
using testkit::RunSpec;

RunSpec shell(const std::string &script) {
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

TEST(RunProgram, CapturesBothStreamsAndExitStatus) {
  RunSpec spec = shell("printf out; printf err >&2; exit 3");
  RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(RunProgram, LargeOutputOnBothPipesDoesNotBlock) {
  // Each stream far beyond a pipe's capacity, written in turns.
  RunSpec spec = shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; "
                       "head -c 1000000 /dev/zero");
  RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.exit_status, 0);
  // The two stdout writes add up: 3000000 + 1000000 = 4000000 bytes.
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(RunProgram, StdinTextEnvironmentAndSignal) {
  RunSpec spec = shell("cat; printf \"$KDK_X\"; kill -TERM $$");
  // The explicit length keeps the embedded NUL, which shows the text reaches cat byte for byte
  // through its file.
  spec.stdin_text = std::string("in\0put", 6);
  spec.env = {"KDK_X=value"};
  RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, std::string("in\0putvalue", 11));
}

TEST(RunProgram, StdoutToFile) {
  std::string dir = testkit::make_temp_dir("out");
  RunSpec spec = shell("printf abc");
  spec.stdout_file = dir + "/o";
  RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testkit::read_file(dir + "/o"), "abc");
}

TEST(Background, SigtermAtAChosenMoment) {
  std::string dir = testkit::make_temp_dir("bg");
  // The ready file appears only after the trap is set, so the SIGTERM sent below reaches the
  // handler and ends with exit 7 rather than the default death by signal.
  RunSpec spec = shell("trap 'echo got-term; exit 7' TERM; touch " + dir +
                       "/ready; while :; do sleep 0.05; done");
  testkit::Background bg = testkit::start_program(spec);
  ASSERT_GT(bg.pid, 0);
  ASSERT_TRUE(testkit::wait_for_file(dir + "/ready", 0, 30));
  kill(bg.pid, SIGTERM);
  RunResult r = testkit::wait_program(bg, 30);
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.out, "got-term\n");
}

TEST(FilesEqual, ReportsFirstDifferingOffset) {
  std::string dir = testkit::make_temp_dir("cmp");
  std::string big(3 << 20, 'x');
  testkit::write_file(dir + "/a", big);
  testkit::write_file(dir + "/b", big);
  EXPECT_TRUE(testkit::files_equal(dir + "/a", dir + "/b"));
  // (2 << 20) + 5 = 2097157, a byte in the third 1 MiB chunk.
  big[(2 << 20) + 5] = 'y';
  testkit::write_file(dir + "/b", big);
  auto r = testkit::files_equal(dir + "/a", dir + "/b");
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("offset 2097157"), std::string::npos) << r.message();
  testkit::write_file(dir + "/b", big.substr(0, 100));
  r = testkit::files_equal(dir + "/a", dir + "/b");
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("offset 100"), std::string::npos) << r.message();
}

}  // namespace
