// The disk member reader against the simulated server: members built here
// with the archive code, written into a VM's disk through the stand-in
// library, and the disk file compared byte for byte.
#include "transfer/vddk_restore.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/ctar.h"
#include "archive/vdisk_hdr.h"
#include "script/globals.h"
#include "transfer/result.h"
#include "misc/misc.h"
#include "sim/testkit/sim_test_util.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

::testing::AssertionResult bytes_equal(const std::string &got, const std::string &want) {
  // Reports the two sizes and the first differing offset, instead of printing strings of up to 16
  // MiB.
  if (got == want) return ::testing::AssertionSuccess();
  // i ends at the first mismatch, or at the shorter length when one string is a prefix of the
  // other.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                       << ", first difference at offset " << i;
}

// An archive header for a disk member whose body is size bytes.
std::string member_header(const std::string &name, uint64_t size) {
  const ctar_header *h = create_vdisk_file_header(name, static_cast<int64_t>(size), 0644, 1);
  return std::string(h->block, sizeof(h->block));
}

// The end-of-archive header that ends the member loop.
std::string eof_header() { return std::string(eof_file_header()->block, 512); }

// Version 2 is the version the reader accepts; the cases below set 0 and 3 to see it refuse.
struct VdiskFields {
  uint32_t version = 2;
  uint64_t block_map_length = 0;
  uint64_t disk_data_length = 0;
  uint64_t disk_data_start = 0;
};

// disk_data_start and version are overwritten in big-endian form, so tests can build headers that
// create_vdisk_header alone would not.
std::string vdisk_header(const VdiskFields &f) {
  vdisk_header_ptr h = create_vdisk_header(f.block_map_length, f.disk_data_length, 64 * MiB);
  h->version = htonl(f.version);
  h->disk_data_start = htonll(f.disk_data_start);
  return std::string(reinterpret_cast<const char *>(h.get()), 512);
}

// Eight big-endian bytes, the form that block-map entries take in the stream.
std::string be64(uint64_t v) {
  uint64_t b = htonll(v);
  return std::string(reinterpret_cast<const char *>(&b), 8);
}

struct Area {
  uint64_t start, length;
};

// A changed-area member: header, map, pad up to 1 MiB from the vdisk header,
// then the data of each area. DATA receives the bytes in stream order.
std::string blockmap_member(const std::string &name, const std::vector<Area> &areas,
                            std::string *data, unsigned seed = 3) {
  std::string map;
  uint64_t total = 0;
  for (const Area &a : areas) {
    map += be64(a.start) + be64(a.length);
    total += a.length;
  }
  // r is where the map ends, counted from the start of the vdisk header, modulo 1 MiB; the pad
  // moves the data to the next 1 MiB boundary. For one area: map 16, r 528, pad MiB - 528, data
  // start MiB - 512.
  uint64_t r = (map.size() + 512) % MiB;
  // With no areas there is no map, so no pad is added either.
  uint64_t pad = map.empty() || r == 0 ? 0 : MiB - r;
  *data = testkit::pattern_bytes(total, seed);
  // The data start counts from the end of the vdisk header, so it is the map plus the pad.
  VdiskFields f{2, map.size(), total, map.size() + pad};
  std::string body = vdisk_header(f) + map + std::string(pad, '\0') + *data;
  return member_header(name, body.size()) + body;
}

// Map length 0 and data start 0: the reader writes this data from disk offset 0.
std::string wholedisk_member(const std::string &name, const std::string &data) {
  std::string body = vdisk_header({2, 0, data.size(), 0}) + data;
  return member_header(name, body.size()) + body;
}

class RestoreReaderTest : public ::testing::Test {
 protected:
  // Builds a VM with a 16 MiB and an 8 MiB disk, and a table mapping keys 2000 and 2001 to their
  // datastore paths.
  void SetUp() override {
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
    keldrake_dir = sim_.install + "/";
    testkit::sim_admin(sim_, "create-vm", {"--name", "t", "--disk", "16", "--disk", "8"});
    uuid_ = testkit::sim_admin(sim_, "find-vm", {"--name", "t"});
    disk0_ = testkit::sim_admin(sim_, "disk-file", {"--vm", uuid_, "--disk", "2000"});
    disk1_ = testkit::sim_admin(sim_, "disk-file", {"--vm", uuid_, "--disk", "2001"});
    // The moref is the VM directory's name, so connects can name the VM with moref=.
    moref_ = only_vm_moref();
    ASSERT_FALSE(moref_.empty());
    table_.entries = {{2000, 1, "u0", "[datastore1] t/t.vmdk"},
                      {2001, 2, "u1", "[datastore1] t/t_1.vmdk"}};
    table_.count = 2;
    result_ = create_kdk_result_info();
  }

  // Returns the last non-dot entry; with one VM this is that VM's directory.
  std::string only_vm_moref() {
    std::string found;
    DIR *d = opendir((sim_.root + "/vms").c_str());
    if (d == nullptr) return found;
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') found = e->d_name;
    }
    closedir(d);
    return found;
  }

  // Connects, runs the member loop over STREAM, disconnects.
  int restore(const std::string &stream) {
    std::string vmx = "moref=" + moref_;
    if (kdk_vddk_restore_connect(sim_.server.c_str(), sim_.user.c_str(), sim_.password.c_str(),
                                 vmx.c_str()) != 0) {
      ADD_FAILURE() << "connect failed";
      // -2 cannot be confused with the 0 or -1 that the member loop returns.
      return -2;
    }
    // fmemopen lets the string stand in for the archive stream. ftell then records how far the
    // loop read.
    FILE *in = fmemopen(const_cast<char *>(stream.data()), stream.size(), "r");
    int rc = kdk_vddk_restore_data(&table_, in, result_.get());
    consumed_ = ftell(in);
    fclose(in);
    kdk_vddk_restore_disconnect();
    // Each run is also checked for library misuse that the simulation records.
    testkit::expect_no_vddk_misuse(sim_);
    return rc;
  }

  std::string disk0() { return testkit::read_file(disk0_); }
  static std::string zeros(uint64_t n) { return std::string(n, '\0'); }

  testkit::SimServer sim_;
  std::string uuid_, disk0_, disk1_, moref_;
  trans_table table_;
  std::unique_ptr<kdk_result_info> result_;
  long consumed_ = 0;
};

TEST_F(RestoreReaderTest, WholeDisksInTwoBlocksAndASecondDisk) {
  // 8 MiB + 512 bytes needs two whole-disk blocks; the rest of the 16 MiB disk must stay zero.
  std::string a = testkit::pattern_bytes(8 * MiB + 512, 1);
  std::string b = testkit::pattern_bytes(8 * MiB, 2);
  ASSERT_EQ(restore(wholedisk_member("disk-2000", a) + wholedisk_member("disk-2001", b) +
                    eof_header()),
            0);
  EXPECT_TRUE(bytes_equal(disk0(), a + zeros(16 * MiB - a.size())));
  EXPECT_TRUE(bytes_equal(testkit::read_file(disk1_), b));
  EXPECT_EQ(result_->error_message, "");
}

TEST_F(RestoreReaderTest, BlockMapAreasLandAtTheirOffsets) {
  std::string data;
  // Covers a start off a 1 MiB boundary, a zero-length area and an area that ends exactly at the
  // 16 MiB disk end.
  std::vector<Area> areas = {{512, 4096}, {MiB, 5 * MiB}, {7 * MiB, 0}, {13 * MiB, 3 * MiB}};
  std::string stream = blockmap_member("disk-2000", areas, &data) + eof_header();
  ASSERT_EQ(restore(stream), 0);
  std::string want = zeros(16 * MiB);
  size_t at = 0;
  for (const Area &a : areas) {
    // Area data is taken from data in stream order, matching how the reader consumes it.
    want.replace(a.start, a.length, data.substr(at, a.length));
    at += a.length;
  }
  EXPECT_TRUE(bytes_equal(disk0(), want));
  // The reader must stop right after the end-of-archive header, having read neither less nor more.
  EXPECT_EQ(consumed_, static_cast<long>(stream.size()));
}

TEST_F(RestoreReaderTest, EmptyMembersOpenAndWriteNothing) {
  // A 512-byte member holds only a vdisk header with both lengths zero.
  std::string stream = member_header("disk-2000", 512) + vdisk_header({2, 0, 0, 0}) +
                       eof_header();
  ASSERT_EQ(restore(stream), 0);
  EXPECT_TRUE(bytes_equal(disk0(), zeros(16 * MiB)));
}

TEST_F(RestoreReaderTest, LaterTableEntryOfAKeyWins) {
  // This later entry sends key 2000 to disk 1's file, so disk 0 stays zero while disk 1 receives
  // the data.
  table_.entries.push_back({2000, 9, "u", "[datastore1] t/t_1.vmdk"});
  table_.count = 3;
  std::string a = testkit::pattern_bytes(4096, 5);
  ASSERT_EQ(restore(wholedisk_member("disk-2000", a) + eof_header()), 0);
  EXPECT_TRUE(bytes_equal(disk0(), zeros(16 * MiB)));
  EXPECT_TRUE(bytes_equal(testkit::read_file(disk1_).substr(0, 4096), a));
}

TEST_F(RestoreReaderTest, MemberThatIsNotADiskIsSteppedOver) {
  std::string other = "not a disk";
  const ctar_header *h = create_regular_file_header("notes.txt", other.size(), 0644, 1);
  // The regular member's body is padded to 512 bytes, as archive members are.
  std::string stream = std::string(h->block, 512) + other + std::string(512 - other.size(), '\0');
  std::string a = testkit::pattern_bytes(4096, 6);
  ASSERT_EQ(restore(stream + wholedisk_member("disk-2000", a) + eof_header()), 0);
  EXPECT_TRUE(bytes_equal(disk0().substr(0, 4096), a));
}

// Damaged members: each must fail before a byte reaches the disk, with the
// recorded text where the failure is one the caller must see.
TEST_F(RestoreReaderTest, DamagedHeadersFailBeforeAnyWrite) {
  std::string data = testkit::pattern_bytes(4096, 7);
  std::string map = be64(0) + be64(4096);
  struct Case {
    const char *what;
    std::string member;
    const char *recorded;  // start of error_message, "" when only logged
    bool stream_goes_on = true;  // an end-of-archive header follows the member
  };
  // Sizes the member header to the body, so only the named fault differs.
  auto member = [](const std::string &body) { return member_header("disk-2000", body.size()) + body; };
  // Most cases break one rule of kdk_vdisk_layout_error. The areas case passes that check (32 map
  // bytes, 4096 data) but its areas add up to 4608. The sector case starts at 100. The short
  // header is 300 bytes with no end header after it. The checksum case flips one bit of the name.
  std::vector<Case> cases = {
      {"version 3", member(vdisk_header({3, 0, 4096, 0}) + data),
       "vdisk archive version 3 detected, this is not supported by this version of the software."},
      {"version 0", member(vdisk_header({0, 0, 4096, 0}) + data), "vdisk archive version 0"},
      {"whole disk longer than its member",
       member_header("disk-2000", 512 + 4096) + vdisk_header({2, 0, 8192, 0}) + data,
       "Invalid vdisk header for disk [datastore1] t/t.vmdk"},
      {"map length not a multiple of 16",
       member(vdisk_header({2, 15, 4096, 15}) + map.substr(0, 15) + data), "Invalid vdisk header"},
      {"data start inside the map", member(vdisk_header({2, 16, 4096, 8}) + map + data),
       "Invalid vdisk header"},
      {"map pad over 1 MiB",
       member(vdisk_header({2, 16, 4096, 16 + MiB + 512}) + map + zeros(MiB + 512) + data),
       "Invalid vdisk header"},
      {"member size beyond the data",
       member_header("disk-2000", 512 + 16 + 4096 + 512) + vdisk_header({2, 16, 4096, 16}) + map +
           data + zeros(512),
       "Invalid vdisk header"},
      {"areas longer than the data",
       member(vdisk_header({2, 32, 4096, 32}) + map + be64(8192) + be64(512) + data), ""},
      {"area off a sector boundary",
       member(vdisk_header({2, 16, 4096, 16}) + be64(100) + be64(4096) + data), ""},
      {"unknown disk key", member_header("disk-77", 512 + 4096) + vdisk_header({2, 0, 4096, 0}) + data,
       ""},
      {"vdisk header cut short", member_header("disk-2000", 512 + 4096) + zeros(300),
       "read_vdisk_header failed.", false},
      {"member header checksum", [&] {
         std::string m = member(vdisk_header({2, 0, 4096, 0}) + data);
         // Changing a byte without recomputing the checksum makes the member header invalid.
         m[0] ^= 1;
         return m;
       }(), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    result_->error_message.clear();
    EXPECT_EQ(restore(c.member + (c.stream_goes_on ? eof_header() : "")), -1);
    // rfind(prefix, 0) == 0 is a prefix test. An empty prefix always matches, hence the exact
    // check below.
    EXPECT_EQ(result_->error_message.rfind(c.recorded, 0), 0u) << result_->error_message;
    if (c.recorded[0] == '\0') {
      EXPECT_EQ(result_->error_message, "");
    }
    // No case may leave a byte on disk 0.
    EXPECT_TRUE(bytes_equal(disk0(), zeros(16 * MiB)));
  }
}

TEST_F(RestoreReaderTest, TruncatedDataEndsTheRestoreAndNothingMoreIsRead) {
  std::string a = testkit::pattern_bytes(MiB, 8);
  std::string b = testkit::pattern_bytes(4096, 9);
  std::string stream = wholedisk_member("disk-2000", a);
  // The 1 MiB disk is a single 2048-sector piece, so its fread fails and nothing is written. Disk
  // 1 is never reached.
  stream.resize(stream.size() - 512);  // the last sector never arrives
  EXPECT_EQ(restore(stream), -1);
  EXPECT_EQ(result_->error_message, "");
  EXPECT_TRUE(bytes_equal(testkit::read_file(disk1_), zeros(8 * MiB)));
}

TEST_F(RestoreReaderTest, FirstFailureStopsTheLoop) {
  std::string a = testkit::pattern_bytes(4096, 10);
  std::string stream = member_header("disk-2000", 512 + 4096) + vdisk_header({3, 0, 4096, 0}) + a +
                       wholedisk_member("disk-2001", a) + eof_header();
  EXPECT_EQ(restore(stream), -1);
  EXPECT_TRUE(bytes_equal(testkit::read_file(disk1_), zeros(8 * MiB)));
  // 1024 is the member header plus the vdisk header: the refused member's data is not read.
  EXPECT_EQ(consumed_, 1024);
}

TEST_F(RestoreReaderTest, MemberPadOf1024IsSkippedAnd1025Fails) {
  std::string a = testkit::pattern_bytes(4096, 11);
  // A member whose efsize claims PAD zero bytes behind its body.
  auto padded = [&](uint32_t pad) {
    std::string body = vdisk_header({2, 0, a.size(), 0}) + a;
    std::string hdr = member_header("disk-2000", body.size());
    snprintf(&hdr[CTAR_EFSIZE_OFF], CTAR_EFSIZE_LEN, "%011llo",
             static_cast<unsigned long long>(body.size() + pad));
    memset(&hdr[CTAR_CHKSUM_OFF], ' ', CTAR_CHKSUM_LEN);
    int sum = 0;
    for (char c : hdr) sum += static_cast<signed char>(c);
    snprintf(&hdr[CTAR_CHKSUM_OFF], CTAR_CHKSUM_LEN, "%07o", sum);
    return hdr + body + zeros(pad);
  };
  // A pad of 1024 equals kdk_restore_member_pad_max and is accepted.
  EXPECT_EQ(restore(padded(1024) + eof_header()), 0);
  EXPECT_TRUE(bytes_equal(disk0().substr(0, 4096), a));
  // Too large a pad is seen only after the disk has been written.
  std::string b = testkit::pattern_bytes(4096, 12);
  // The lambda captures a by reference, so the next member carries b's bytes.
  a = b;
  EXPECT_EQ(restore(padded(1025) + eof_header()), -1);
  EXPECT_TRUE(bytes_equal(disk0().substr(0, 4096), b));
}

TEST_F(RestoreReaderTest, OpenRefusalCarriesTheLicenceHint) {
  // 16064 is VIX_E_HOST_USER_PERMISSIONS, the licence refusal.
  testkit::sim_admin(sim_, "fault", {"vddk.open.code=16064"});
  EXPECT_EQ(restore(wholedisk_member("disk-2000", testkit::pattern_bytes(4096, 12)) + eof_header()), -1);
  const std::string &msg = result_->error_message;
  EXPECT_EQ(msg.rfind("Could not open disk [datastore1] t/t.vmdk for restore: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("ensure that your account has privileges to access \"Global - Licenses\".\n"),
            std::string::npos)
      << msg;

  // Only the whole value 16064 is the licence refusal: with higher bits set
  // it is some other error, shown with its number.
  testkit::sim_admin(sim_, "fault", {"vddk.open.code=4294983360"});
  // 4294983360 is 2^32 + 16064, so its low 16 bits equal 16064. The message must still lack the
  // hint and end with the full number.
  result_->error_message.clear();
  EXPECT_EQ(restore(wholedisk_member("disk-2000", testkit::pattern_bytes(4096, 12)) + eof_header()), -1);
  // msg is a reference, so it now holds the second run's text.
  EXPECT_EQ(msg.rfind("Could not open disk [datastore1] t/t.vmdk for restore: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("Global - Licenses"), std::string::npos) << msg;
  const std::string tail = ". (4294983360)";
  EXPECT_TRUE(msg.size() > tail.size() && msg.substr(msg.size() - tail.size()) == tail) << msg;
}

TEST_F(RestoreReaderTest, FailedWriteFailsTheDisk) {
  // Every VixDiskLib_Write fails with this code, so the disk, and with it the restore, fails.
  testkit::sim_admin(sim_, "fault", {"vddk.write.code=3"});
  EXPECT_EQ(restore(wholedisk_member("disk-2000", testkit::pattern_bytes(4096, 13)) + eof_header()), -1);
}

TEST(VdiskLayout, MemberSizeMustMatchTheHeader) {
  struct Case {
    uint64_t size, bml, ddl, dds;
    bool ok;
  };
  const uint64_t max = UINT64_MAX;
  // For example, size max with data max - 512 fits exactly, while data max wraps when 512 is
  // added. MiB + 4096 with map 16 and start MiB - 512 matches 512 + (MiB - 512) + 4096.
  const Case cases[] = {
      {512, 0, 0, 0, true},
      {512 + 4096, 0, 4096, 0, true},
      {512 + 4096, 0, 4096, 12345, true},  // a whole disk ignores the data start
      {512 + 4095, 0, 4096, 0, false},
      {max, 0, max - 512, 0, true},
      {max, 0, max, 0, false},  // 512 + data wraps
      {MiB + 4096, 16, 4096, MiB - 512, true},
      {MiB + 4096 + 1, 16, 4096, MiB - 512, false},
      {512 + 16 + MiB + 4096, 16, 4096, 16 + MiB, true},  // pad of exactly 1 MiB
      {512 + 16 + MiB + 1 + 4096, 16, 4096, 16 + MiB + 1, false},
      {512 + 24 + 4096, 24, 4096, 24, false},  // not whole entries
      {512 + 16 + 4096, 16, 4096, 8, false},   // data inside the map
      {max, max - 15, 4096, max - 15, false},  // sums wrap
      {max, 16, max - 512 - 16 + 1, 16, false},
  };
  for (const Case &c : cases) {
    // nullptr means the layout is accepted.
    EXPECT_EQ(kdk_vdisk_layout_error(c.size, c.bml, c.ddl, c.dds) == nullptr, c.ok)
        << c.size << " " << c.bml << " " << c.ddl << " " << c.dds;
  }
}

}  // namespace
