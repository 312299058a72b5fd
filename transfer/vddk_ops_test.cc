/*
 * Runs kdk_vddk_connect end to end against a simulated server. The fixture creates a VM with two
 * disks filled with different patterns, backs them up into a temporary file and parses that file
 * back to compare each member with its disk. Injected faults cover a failed open, a failed copy, a
 * reconnect and a signal. Some tests run the backup twice or more on the same fixture, changing
 * the state in between. Smaller tests check kdk_vddk_paths, the three library log callbacks and
 * dump_traceroute without its tool.
 */
#include <sys/stat.h>

#include <cstdarg>
#include <memory>

#include "misc/holders.h"
#include "transfer/result.h"
#include "transfer/backup_stream_test_util.h"
#include "transfer/sim_session_test_util.h"

namespace backup_testing {
namespace {

constexpr uint64_t MiB = 1048576;

// kdk_vddk_connect against a VM with two disks. Without a snapshot
// reference it takes the plain connection, as a template backup does.
class BackupConnection : public SimSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_vm({2, 2}));
    for (int i = 0; i < 2; ++i) {
      const std::string file = disk_path(2000 + i);
      // Different pattern seeds make the two disks differ, so a member written from the wrong disk
      // fails holds_whole_disk.
      poke(file, 0, testkit::pattern_bytes(2 * MiB, 10 + i));
      disks_.push_back(testkit::read_file(file));
      // Keys 2000 and 2001 give the member names disk-2000 and disk-2001 that the tests check.
      state_.disks.push_back(whole_disk_info(2000 + i, datastore_path(i)));
    }
    out_.reset(tmpfile());
    connected_ = false;  // kdk_vddk_connect ends its own session
  }
  int run() {
    return kdk_vddk_connect(sim_.server.c_str(), sim_.user.c_str(), sim_.password.c_str(), &state_,
                            out_.get(), &result_);
  }
  backup_stream written() {
    // The backup leaves the file position at the end, so the file is rewound before parsing.
    rewind(out_.get());
    return parse_backup_stream(out_.get(), false);
  }

  std::vector<std::string> disks_;
  unique_file out_;
  kdk_result_info result_;
};

TEST_F(BackupConnection, EveryDiskBecomesAMemberInListOrder) {
  ASSERT_EQ(run(), 0);
  backup_stream s = written();
  ASSERT_EQ(s.disks.size(), 2u) << s.problem;
  EXPECT_EQ(s.disks[0].name, "disk-2000");
  EXPECT_EQ(s.disks[1].name, "disk-2001");
  EXPECT_TRUE(holds_whole_disk(s.disks[0], disks_[0]));
  EXPECT_TRUE(holds_whole_disk(s.disks[1], disks_[1]));
  // Each opened disk adds a line that starts with a line break, the first one included.
  EXPECT_EQ(result_.info_message,
            "\nOpened disk [datastore1] vm1/vm1.vmdk, using transport method hotadd."
            "\nOpened disk [datastore1] vm1/vm1_1.vmdk, using transport method hotadd.");
  EXPECT_EQ(result_.error_message, "");
  // The connect clears the global connection when it is done.
  EXPECT_EQ(srcConnection, nullptr);
}

TEST_F(BackupConnection, NoDisksLeavesStreamAndResultAlone) {
  state_.disks.clear();
  ASSERT_EQ(run(), 0);
  // With no disks nothing is opened, so the stream stays at offset 0 and info_message stays empty.
  EXPECT_EQ(ftell(out_.get()), 0);
  EXPECT_EQ(result_.info_message, "");
}

TEST_F(BackupConnection, OpenFailureEndsTheLoopWithItsAdvice) {
  testkit::sim_admin(sim_, "fault", {"vddk.open.code=16064"});
  // The expected text comes from the same translation the open failure uses, so the test does not
  // depend on the library's wording.
  const std::string text = translate_vix_error(16064);
  ASSERT_EQ(run(), -1);
  EXPECT_EQ(result_.error_message,
            "VixDiskLib_Open failed for disk [datastore1] vm1/vm1.vmdk: " + text + ".\n");
  EXPECT_EQ(ftell(out_.get()), 0);

  // The second run reuses the fixture with the consolidate helper flag set, which appends the
  // removal advice.
  state_.consolidate_helper_present = 1;
  ASSERT_EQ(run(), -1);
  EXPECT_EQ(result_.error_message,
            "VixDiskLib_Open failed for disk [datastore1] vm1/vm1.vmdk: " + text +
                ".\nIf a \"Consolidate Helper\" snapshot exists for this VM, please remove it "
                "and start another backup.");
  testkit::expect_no_vddk_misuse(sim_);
}

TEST_F(BackupConnection, FailedCopyStopsBeforeTheNextDisk) {
  // Error 4 is no lost connection: no retry.
  testkit::sim_admin(sim_, "fault", {"vddk.read.code=4", "vddk.read.after=5"});
  // The copy's own result 1 is passed through. The message names the second disk, so the first
  // disk was copied in full before the fault.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(result_.error_message, "Failed while reading data for disk [datastore1] vm1/vm1_1.vmdk");
  backup_stream s = written();
  ASSERT_GE(s.disks.size(), 1u);
  EXPECT_TRUE(holds_whole_disk(s.disks[0], disks_[0]));
  EXPECT_EQ(s.disks.size(), 1u);  // the second member is cut short
  EXPECT_EQ(srcConnection, nullptr);
}

TEST_F(BackupConnection, TransportChangeAfterReconnectIsReported) {
  // The injected read fault is followed by a reconnect: the first disk continues over nbd, and the
  // second disk opens with nbd.
  testkit::sim_admin(sim_, "fault", {"vddk.read.code=16000", "vddk.read.after=2"});
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(result_.info_message,
            "\nOpened disk [datastore1] vm1/vm1.vmdk, using transport method hotadd."
            "\nTransport method to [datastore1] vm1/vm1.vmdk was changed from hotadd to nbd."
            "\nOpened disk [datastore1] vm1/vm1_1.vmdk, using transport method nbd.");
  backup_stream s = written();
  ASSERT_EQ(s.disks.size(), 2u) << s.problem;
  EXPECT_TRUE(holds_whole_disk(s.disks[0], disks_[0]));
  EXPECT_TRUE(holds_whole_disk(s.disks[1], disks_[1]));
  testkit::expect_no_vddk_misuse(sim_);
}

TEST_F(BackupConnection, SigtermReportsTerminationAndStopsTheCopy) {
  // terminate is set before the run, so the backup ends with -1 and the termination text.
  terminate = 1;
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(result_.error_message, "Terminated by signal.");
}

// With a snapshot the connection takes ConnectEx, and only the exact advice
// "true" (or none) leaves the transport to the library.
TEST_F(BackupConnection, TransportAdviceChoosesBetweenLibraryAndNetwork) {
  // The preparation script runs first so that the simulated server holds a backup snapshot, whose
  // reference the ConnectEx path needs.
  testkit::RunSpec prep;
  prep.argv = {sim_.install + "/osk-vsphere.pl", "--server", sim_.server, "--username",
               sim_.user, "--backup", "--vmuuid", uuid_, "--exclude", "empty", "--appaware",
               "NO", "--gosusername", "empty", "--istemplate", "NO"};
  prep.env = {"VMPASSWD=" + sim_.password};
  ASSERT_EQ(testkit::run_program(prep).exit_status, 0);
  const std::string snap = testkit::sim_admin(sim_, "snapshots", {"--vm", uuid_});
  ASSERT_FALSE(snap.empty());
  state_.snap_moref = snap;
  state_.disks.resize(1);
  struct Case {
    std::optional<std::string> advice;
    std::string mode;
  } cases[] = {{std::nullopt, "hotadd"}, {"true", "hotadd"}, {"True", "nbd"},
               {"false", "nbd"},         {"", "nbd"},        {"true ", "nbd"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.advice.value_or("<absent>"));
    state_.best_transport_mode = c.advice;
    result_.info_message.clear();
    // Each case starts from an empty stream and an empty info message, because all cases share the
    // fixture.
    out_.reset(tmpfile());
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(result_.info_message,
              "\nOpened disk [datastore1] vm1/vm1.vmdk, using transport method " + c.mode + ".");
    // Absent advice is recorded as the library's choice.
    EXPECT_EQ(state_.best_transport_mode, c.advice.value_or("true"));
    backup_stream s = written();
    ASSERT_EQ(s.disks.size(), 1u) << s.problem;
    EXPECT_TRUE(holds_whole_disk(s.disks[0], disks_[0]));
  }
}

TEST_F(BackupConnection, BadLoginFailsTheConnect) {
  // A failed login ends in the connect step, which only logs. So error_message stays empty and
  // nothing is written.
  sim_.password = "wrong";
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(result_.error_message, "");
  EXPECT_EQ(ftell(out_.get()), 0);
}

TEST(VddkPaths, ConfigurationOnlyWhenReadable) {
  const std::string dir = testkit::make_temp_dir("paths");
  keldrake_dir = dir;
  vddk_setup_paths p = kdk_vddk_paths();
  EXPECT_EQ(p.libdir, dir + "/libs/");
  EXPECT_FALSE(p.config);
  testkit::write_file(dir + "/vddk.config", "sim.root = /nowhere\n");
  p = kdk_vddk_paths();
  EXPECT_EQ(p.config, dir + "/vddk.config");
  // This check is skipped for root, who can still read a file of mode 0.
  if (geteuid() != 0) {
    chmod((dir + "/vddk.config").c_str(), 0);
    EXPECT_FALSE(kdk_vddk_paths().config);
  }
}

// Builds a real va_list so the callbacks are called the same way the library calls them.
void call_with(void (*fn)(const char *, va_list), const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fn(fmt, args);
  va_end(args);
}

TEST(LibraryLog, CallbacksFormatIntoOurLog) {
  ::testing::internal::CaptureStderr();
  call_with(my_log_debug_func, "opened %s with %d\n", "disk", 3);
  call_with(my_log_warn_func, "slow %s", "link");
  call_with(my_log_error_func, "panic %d", 42);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("vix_debug: opened disk with 3"), std::string::npos) << log;
  EXPECT_NE(log.find("vix_warning: slow link"), std::string::npos) << log;
  EXPECT_NE(log.find("vix_error: panic 42"), std::string::npos) << log;
}

TEST(Traceroute, MissingToolIsOneInfoLine) {
  if (access("/bin/tcptraceroute", X_OK) == 0) GTEST_SKIP() << "the tool is installed here";
  ::testing::internal::CaptureStderr();
  // The server argument carries shell syntax. With the tool absent, only the info line is
  // expected.
  dump_traceroute("host; touch /tmp/never");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("/bin/tcptraceroute does not exist or is not executable."),
            std::string::npos);
}

}  // namespace
}  // namespace backup_testing
