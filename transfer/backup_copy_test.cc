#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "misc/holders.h"
#include "transfer/backup_stream_test_util.h"
#include "transfer/sim_session_test_util.h"

namespace backup_testing {
namespace {

constexpr uint64_t MiB = 1048576;

// One 16 MiB disk holding random data in a few places, opened read-only.
class MemberWriter : public SimSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_vm({16}));
    file_ = disk_path(2000);
    poke(file_, 0, testkit::pattern_bytes(4096, 1));
    poke(file_, 1 * MiB, testkit::pattern_bytes(64 * 1024, 2));
    poke(file_, 5 * MiB, testkit::pattern_bytes(6 * MiB, 3));
    poke(file_, 16 * MiB - 512, testkit::pattern_bytes(512, 4));
    disk_ = testkit::read_file(file_);
    ASSERT_EQ(disk_.size(), 16 * MiB);
    ASSERT_NO_FATAL_FAILURE(connect());
    handle_ = open_disk(datastore_path(0));
    ASSERT_NE(handle_, nullptr);
    sectors_ = capacity(handle_);
    out_.reset(tmpfile());
  }
  void TearDown() override {
    if (handle_ != nullptr) VixDiskLib_Close(handle_);
    SimSession::TearDown();
  }
  int backup(const disk_info &d, FILE *stream = nullptr) {
    return kdk_do_backup(&handle_, sectors_, &d, stream ? stream : out_.get(),
                         d.fileName.c_str(), &state_, &params_);
  }

  std::string file_, disk_;
  VixDiskLibHandle handle_ = nullptr;
  uint64_t sectors_ = 0;
  unique_file out_;
};

TEST_F(MemberWriter, WholeDiskMemberHoldsEverySector) {
  for (int skipped : {0, 1}) {
    SCOPED_TRACE(skipped);
    out_.reset(tmpfile());
    disk_info d = whole_disk_info(2000, datastore_path(0));
    // A disk whose change tracking was skipped is copied whole as well.
    d.changeTrackingEnabled = skipped;
    d.changeTrackingSkipped = skipped;
    ASSERT_EQ(backup(d), 0);
    const std::string bytes = testkit::read_stream(out_.get());
    ASSERT_EQ(bytes.size(), 512 + 512 + disk_.size());
    EXPECT_EQ(bytes[CTAR_TYPE_OFF], 'V');
    rewind(out_.get());
    backup_stream s = parse_backup_stream(out_.get(), false);
    ASSERT_EQ(s.disks.size(), 1u) << s.problem;
    const disk_member &m = s.disks[0];
    EXPECT_EQ(m.name, "disk-2000");
    EXPECT_EQ(m.size, 512 + disk_.size());
    EXPECT_EQ(m.pad, 0u);
    EXPECT_EQ(m.version, 2u);
    EXPECT_EQ(m.block_map_start, 0u);
    EXPECT_EQ(m.disk_data_start, 0u);
    EXPECT_TRUE(holds_whole_disk(m, disk_));
  }
}

TEST_F(MemberWriter, WholeDiskLastChunkHoldsTheRestAndNoMore) {
  // The disk is larger than the capacity handed in, so a last chunk read
  // whole instead of cut to the rest would show as surplus bytes.
  for (uint64_t sectors : {0u, 100u, 1024u, 1500u, 2049u}) {
    SCOPED_TRACE(sectors);
    out_.reset(tmpfile());
    disk_info d = whole_disk_info(2000, datastore_path(0));
    ASSERT_EQ(kdk_do_backup(&handle_, sectors, &d, out_.get(), d.fileName.c_str(), &state_,
                            &params_),
              0);
    rewind(out_.get());
    backup_stream s = parse_backup_stream(out_.get(), false);
    ASSERT_EQ(s.disks.size(), 1u) << s.problem;
    EXPECT_EQ(s.disks[0].size, 512 + sectors * 512);
    EXPECT_TRUE(holds_whole_disk(s.disks[0], disk_.substr(0, sectors * 512)));
  }
}

TEST_F(MemberWriter, ChangedBlockMemberLaysOutMapPadAndData) {
  disk_info d = changed_disk_info(
      2000, datastore_path(0), {area(0, 4096), area(1 * MiB, 64 * 1024), area(16 * MiB - 512, 512)});
  ASSERT_EQ(backup(d), 0);
  const std::string bytes = testkit::read_stream(out_.get());
  const uint64_t L = 48, D = 4096 + 65536 + 512, P = MiB - 512 - L;
  ASSERT_EQ(bytes.size(), 512 + 512 + L + P + D);
  // The disk header, big-endian, at the start of the body.
  const std::string vhdr = bytes.substr(512, 512);
  EXPECT_EQ(vhdr.substr(0, 4), std::string("\0\0\0\2", 4));
  EXPECT_EQ(be64(vhdr, 4), L);
  EXPECT_EQ(be64(vhdr, 12), D);
  EXPECT_EQ(be64(vhdr, 20), 0u);
  EXPECT_EQ(be64(vhdr, 28), L + P);
  EXPECT_EQ(be64(vhdr, 36), disk_.size());
  EXPECT_EQ(vhdr.substr(44), std::string(468, '\0'));
  // The map exactly as the state holds it, then zeros to the 1 MiB line.
  EXPECT_EQ(bytes.substr(1024, L),
            std::string(reinterpret_cast<const char *>(d.block_areas.data()), L));
  EXPECT_EQ(bytes.substr(1024, 16),
            std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10\0", 16));
  EXPECT_EQ(bytes.substr(1024 + L, P), std::string(P, '\0'));
  EXPECT_EQ(bytes.substr(512 + MiB), disk_.substr(0, 4096) + disk_.substr(MiB, 65536) +
                                         disk_.substr(16 * MiB - 512, 512));
  rewind(out_.get());
  backup_stream s = parse_backup_stream(out_.get(), false);
  ASSERT_EQ(s.disks.size(), 1u) << s.problem;
  EXPECT_EQ(s.disks[0].size, 512 + L + P + D);
  EXPECT_TRUE(holds_areas(s.disks[0], disk_));
}

TEST_F(MemberWriter, LongAreasAreCopiedInPiecesWithoutLoss) {
  // One piece of 8191 sectors, one of 8192, and 8192 + 2048.
  disk_info d = changed_disk_info(
      2000, datastore_path(0),
      {area(0, 4 * MiB - 512), area(4 * MiB, 4 * MiB), area(8 * MiB, 5 * MiB), area(14 * MiB, 0)});
  ASSERT_EQ(backup(d), 0);
  rewind(out_.get());
  backup_stream s = parse_backup_stream(out_.get(), false);
  ASSERT_EQ(s.disks.size(), 1u) << s.problem;
  EXPECT_EQ(s.disks[0].data.size(), 13 * MiB - 512);
  EXPECT_TRUE(holds_areas(s.disks[0], disk_));
}

TEST_F(MemberWriter, EmptyBlockMapGivesTheDiskHeaderAlone) {
  disk_info d = changed_disk_info(2000, datastore_path(0), {});
  ASSERT_EQ(backup(d), 0);
  const std::string bytes = testkit::read_stream(out_.get());
  ASSERT_EQ(bytes.size(), 1024u);
  const std::string vhdr = bytes.substr(512);
  for (size_t off : {4, 12, 20, 28}) EXPECT_EQ(be64(vhdr, off), 0u) << off;
  EXPECT_EQ(be64(vhdr, 36), disk_.size());
}

TEST_F(MemberWriter, MapPadFollowsTheOneMebibyteLine) {
  // Empty areas keep the data out of the picture: only L and P change.
  struct Case {
    size_t areas;
    uint64_t pad;
  } cases[] = {{65504, 0}, {65505, MiB - 16}, {1, MiB - 528}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.areas);
    out_.reset(tmpfile());
    disk_info d = changed_disk_info(2000, datastore_path(0),
                                    std::vector<changed_area>(c.areas, area(512, 0)));
    ASSERT_EQ(backup(d), 0);
    const std::string bytes = testkit::read_stream(out_.get());
    const uint64_t L = 16 * c.areas;
    ASSERT_EQ(bytes.size(), 1024 + L + c.pad);
    EXPECT_EQ(be64(bytes.substr(512, 512), 28), L + c.pad);
    EXPECT_EQ((512 + L + c.pad) % MiB, 0u);
  }
}

TEST_F(MemberWriter, MisalignedAreaStopsTheMemberAfterTheAreasBefore) {
  struct Case {
    changed_area bad;
  } cases[] = {{area(1000, 512)}, {area(512, 100)}};
  for (const Case &c : cases) {
    out_.reset(tmpfile());
    disk_info d = changed_disk_info(2000, datastore_path(0),
                                    {area(0, 4096), c.bad, area(MiB, 512)});
    ASSERT_EQ(backup(d), 1);
    const std::string bytes = testkit::read_stream(out_.get());
    // Header, disk header, map, pad, the first area and the data pad that
    // the member's declared data length asks for; no later area.
    const uint64_t data_pad = (512 - d.total_changed_bytes % 512) % 512;
    ASSERT_EQ(bytes.size(), 512 + MiB + 4096 + data_pad);
    EXPECT_EQ(bytes.substr(512 + MiB), disk_.substr(0, 4096) + std::string(data_pad, '\0'));
  }
  // The area copy refuses such an area by itself as well.
  EXPECT_EQ(kdk_backup_get_chunk(&handle_, 100, 512, out_.get(), "x", &state_, &params_), -1);
  EXPECT_EQ(kdk_backup_get_chunk(&handle_, 512, 100, out_.get(), "x", &state_, &params_), -1);
}

TEST_F(MemberWriter, ReadErrorFailsTheDisk) {
  // An area past the end of the disk cannot be read: the library refuses.
  disk_info d = changed_disk_info(2000, datastore_path(0), {area(0, 512), area(32 * MiB, 4096)});
  EXPECT_EQ(backup(d), 1);
  out_.reset(tmpfile());
  EXPECT_EQ(backup(whole_disk_info(2000, datastore_path(0))), 0);
  // Claiming more sectors than the disk holds runs the whole-disk loop
  // into the library's refusal.
  out_.reset(tmpfile());
  disk_info whole = whole_disk_info(2000, datastore_path(0));
  EXPECT_EQ(kdk_do_backup(&handle_, sectors_ + 1024, &whole, out_.get(), whole.fileName.c_str(),
                          &state_, &params_),
            1);
}

TEST_F(MemberWriter, SigtermStopsBetweenChunksAndBeforeAreas) {
  terminate = 1;
  disk_info cbt = changed_disk_info(2000, datastore_path(0), {area(0, 4096)});
  EXPECT_EQ(backup(cbt), -1);
  // The member stops after the map's pad: no data, no data pad.
  EXPECT_EQ(testkit::read_stream(out_.get()).size(), 512 + MiB);

  out_.reset(tmpfile());
  EXPECT_EQ(backup(whole_disk_info(2000, datastore_path(0))), -1);
  // The first chunk is written, then the test sees the signal.
  EXPECT_EQ(testkit::read_stream(out_.get()).size(), 1024 + 512 * 1024u);

  // The last chunk is not followed by a test: a one-chunk disk completes.
  out_.reset(tmpfile());
  disk_info whole = whole_disk_info(2000, datastore_path(0));
  EXPECT_EQ(kdk_do_backup(&handle_, 1024, &whole, out_.get(), whole.fileName.c_str(), &state_,
                          &params_),
            0);
  EXPECT_EQ(testkit::read_stream(out_.get()).size(), 1024 + 512 * 1024u);
}

TEST_F(MemberWriter, AMemberCountsOnlyWhenTheStreamTookIt) {
  // Buffered onto a full device: the headers fit the buffer, the flush
  // at the end of the member fails.
  unique_file full(fopen("/dev/full", "w"));
  ASSERT_TRUE(full);
  EXPECT_EQ(backup(changed_disk_info(2000, datastore_path(0), {}), full.get()), 1);

  // A pipe cannot be synced to storage; that is no failure.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  unique_file wr(fdopen(fds[1], "w"));
  EXPECT_EQ(backup(changed_disk_info(2000, datastore_path(0), {}), wr.get()), 0);
  wr.reset();
  char buf[2048];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 1024);
  close(fds[0]);
}

TEST(ExtraBytes, WritesZerosOrNothing) {
  for (uint32_t n : {0u, 1u, 1048064u}) {
    unique_file f(tmpfile());
    ASSERT_EQ(write_extra_bytes(n, f.get()), 0);
    EXPECT_EQ(testkit::read_stream(f.get()), std::string(n, '\0'));
  }
  unique_file full(fopen("/dev/full", "w"));
  setvbuf(full.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(write_extra_bytes(512, full.get()), -1);
}

}  // namespace
}  // namespace backup_testing
