// The stand-in counts reads per process for its injected faults, so each
// case here expects to run in a process of its own (as CTest runs them).
#include <memory>

#include "misc/holders.h"
#include "transfer/backup_retry.h"
#include "transfer/backup_stream_test_util.h"
#include "transfer/sim_session_test_util.h"

namespace backup_testing {
namespace {

constexpr uint64_t MiB = 1048576;

class LostConnection : public SimSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_vm({8}));
    const std::string file = disk_path(2000);
    poke(file, 0, testkit::pattern_bytes(8 * MiB, 7));
    disk_ = testkit::read_file(file);
    ASSERT_NO_FATAL_FAILURE(connect());
    handle_ = open_disk(datastore_path(0));
    ASSERT_NE(handle_, nullptr);
    out_.reset(tmpfile());
  }
  void TearDown() override {
    if (handle_ != nullptr) VixDiskLib_Close(handle_);
    SimSession::TearDown();
  }
  void fail_reads(int after, int times) {
    testkit::sim_admin(sim_, "fault",
                       {"vddk.read.code=16000", "vddk.read.after=" + std::to_string(after),
                        "vddk.read.times=" + std::to_string(times)});
  }
  int backup(const disk_info &d) {
    return kdk_do_backup(&handle_, disk_.size() / 512, &d, out_.get(), d.fileName.c_str(),
                         &state_, &params_);
  }
  backup_stream written() {
    rewind(out_.get());
    return parse_backup_stream(out_.get(), false);
  }

  std::string disk_;
  VixDiskLibHandle handle_ = nullptr;
  unique_file out_;
};

TEST_F(LostConnection, WholeDiskReconnectsOverNbdAndLosesNothing) {
  fail_reads(3, 1);
  ASSERT_EQ(backup(whole_disk_info(2000, datastore_path(0))), 0);
  backup_stream s = written();
  ASSERT_EQ(s.disks.size(), 1u) << s.problem;
  EXPECT_TRUE(holds_whole_disk(s.disks[0], disk_));
  // The slot now holds the disk reopened over the network transport.
  EXPECT_STREQ(VixDiskLib_GetTransportMode(handle_), "nbd");
  EXPECT_NE(srcConnection, nullptr);
}

TEST_F(LostConnection, AreaCopyReconnectsAndLosesNothing) {
  fail_reads(1, 2);
  disk_info d = changed_disk_info(2000, datastore_path(0), {area(0, 512), area(MiB, 5 * MiB)});
  ASSERT_EQ(backup(d), 0);
  backup_stream s = written();
  ASSERT_EQ(s.disks.size(), 1u) << s.problem;
  EXPECT_TRUE(holds_areas(s.disks[0], disk_));
  EXPECT_STREQ(VixDiskLib_GetTransportMode(handle_), "nbd");
}

TEST_F(LostConnection, AreaCopyRepeatsALaterPieceInPlace) {
  // The second piece of the 5 MiB area (sectors 10240 on) fails: the copy
  // must go on from there, not from the area's start or past the piece.
  fail_reads(2, 1);
  disk_info d = changed_disk_info(2000, datastore_path(0), {area(0, 512), area(MiB, 5 * MiB)});
  ASSERT_EQ(backup(d), 0);
  backup_stream s = written();
  ASSERT_EQ(s.disks.size(), 1u) << s.problem;
  EXPECT_EQ(s.disks[0].data.size(), 512 + 5 * MiB);
  EXPECT_TRUE(holds_areas(s.disks[0], disk_));
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LostConnection, GivesUpAfterTenReconnectsWhenTheConnectionKeepsDropping) {
  fail_reads(0, 1000000);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(backup(whole_disk_info(2000, datastore_path(0))), -1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "Successfully reconnected to the sub system in the retry logic."),
            static_cast<size_t>(kMaxReconnectsPerRead));
  out_.reset(tmpfile());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(backup(changed_disk_info(2000, datastore_path(0), {area(0, 4096)})), -1);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "Successfully reconnected to the sub system in the kdk_backup_get_chunk "
                          "retry logic."),
            static_cast<size_t>(kMaxReconnectsPerRead));
}

TEST_F(LostConnection, SigtermStopsTheRetry) {
  fail_reads(0, 1);
  VixDiskLibHandle before = handle_;
  terminate = 1;
  EXPECT_EQ(backup(whole_disk_info(2000, datastore_path(0))), -1);
  // Nothing was closed: the handle is still the one the disk loop opened.
  EXPECT_EQ(handle_, before);
}

TEST(RetryBound, IsTenReconnectsPerRead) {
  int reconnects = kMaxReconnectsPerRead;
  retry_request req{retry_site::whole_disk, nullptr, "disk", nullptr, nullptr, nullptr, 1, 0,
                    VIX_E_CONNECTION_LOST, &reconnects};
  // Past the bound nothing is touched: a null handle slot would crash.
  EXPECT_EQ(reconnect_for_retry(req), -1);
  EXPECT_TRUE(is_connection_lost(0xABCD00003E80ull));
  EXPECT_FALSE(is_connection_lost(16064));
}

}  // namespace
}  // namespace backup_testing
