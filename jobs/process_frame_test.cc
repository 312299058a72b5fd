#include "jobs/process_frame.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/cmdline.h"
#include "script/globals.h"

namespace {

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terminate = 0;
    set_signals();
  }
  void TearDown() override {
    signal(SIGTERM, SIG_DFL);
    terminate = 0;
  }
};

TEST_F(SignalTest, SigtermOnlyCountsAndTheProcessGoesOn) {
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(terminate, 1);
  ASSERT_EQ(raise(SIGTERM), 0);
  // The handler stays installed after the first delivery.
  EXPECT_EQ(terminate, 2);
}

TEST_F(SignalTest, DispositionsHaveEmptyMasksAndNoFlags) {
  const int ignored[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGXFSZ};
  for (int signo : ignored) {
    struct sigaction sa;
    ASSERT_EQ(sigaction(signo, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN) << strsignal(signo);
  }
  struct sigaction sa;
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, &sigterm_handler);
  EXPECT_EQ(sa.sa_flags & (SA_RESTART | SA_RESETHAND | SA_SIGINFO), 0);
  for (int s = 1; s < NSIG; s++) EXPECT_EQ(sigismember(&sa.sa_mask, s), 0) << s;
  // Signals outside the list keep their default action.
  ASSERT_EQ(sigaction(SIGINT, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// A wait that SIGTERM interrupts must fail with EINTR so that the code
// around it sees `terminate` at once instead of waiting on.
TEST_F(SignalTest, SigtermInterruptsABlockingRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pthread_t reader = pthread_self();
  std::atomic<bool> read_returned{false};
  // Repeated until the read returns: a single signal could land before the
  // read starts on a loaded machine and leave the test blocked for good.
  std::thread killer([reader, &read_returned] {
    while (!read_returned) {
      usleep(100 * 1000);
      if (!read_returned) pthread_kill(reader, SIGTERM);
    }
  });
  char c;
  ssize_t n = read(fds[0], &c, 1);
  int saved = errno;
  read_returned = true;
  killer.join();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(saved, EINTR);
  EXPECT_GE(terminate, 1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SignalTest, WriteToAClosedPipeFailsInsteadOfKilling) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

// A file-size limit on the stream's file must end in a failed write, which
// the backup reports, not in a killed process.
TEST_F(SignalTest, WritePastTheFileSizeLimitFailsInsteadOfKilling) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  char block[8192] = {};
  ssize_t n = write(fileno(f), block, sizeof block);
  ssize_t past = write(fileno(f), block, sizeof block);
  int saved = errno;
  setrlimit(RLIMIT_FSIZE, &old);
  fclose(f);
  EXPECT_EQ(n, 4096);
  EXPECT_EQ(past, -1);
  EXPECT_EQ(saved, EFBIG);
}

TEST(VersionTest, BannerNamesBuildDateTimeAndCompiler) {
  ::testing::internal::CaptureStdout();
  version_info();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::MatchesRegex("keldrake compiled [A-Z][a-z][a-z] [ 123][0-9] "
                                           "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(CC .+\\)\n"));
  EXPECT_THAT(out, ::testing::HasSubstr(std::string("(CC ") + __VERSION__ + ")"));
}

}  // namespace
