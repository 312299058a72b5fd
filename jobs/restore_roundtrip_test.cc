// Real backups of keldrake restored by keldrake into a new VM, compared
// byte for byte with the source disks. Each backup waits 30 seconds before
// it writes, so these cases are few and each runs as its own test.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/restore_test_util.h"

namespace {

using namespace restore_testing;

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
    dir_ = testkit::make_temp_dir("roundtrip");
    jobid_ = test_jobid();
  }
  void TearDown() override { unlink(kdk_restore_map_path(jobid_).c_str()); }

  // Backs up VM and returns the archive (size token stripped); *change_id
  // and *hw_hash receive what the result document reports.
  std::string backup(const std::string &vm, const std::vector<std::string> &extra,
                     std::string *change_id = nullptr, std::string *hw_hash = nullptr) {
    std::string out = dir_ + "/backup-" + std::to_string(backups_++);
    testkit::RunSpec spec;
    spec.argv = {sim_.install + "/keldrake", "--backup", "--server", sim_.server, "--username",
                 sim_.user, "--password", base64(sim_.password), "--UUID", vm, "--appaware", "NO",
                 "--istemplate", "NO"};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.stdout_file = out;
    testkit::RunResult r = testkit::run_program(spec);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("<status>success</status>"), std::string::npos) << r.err;
    auto field = [&](const char *name) {
      std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
      size_t a = r.err.find(open), b = r.err.find(close);
      return a == std::string::npos || b == std::string::npos
                 ? std::string()
                 : r.err.substr(a + open.size(), b - a - open.size());
    };
    if (change_id) *change_id = field("change_id");
    if (hw_hash) *hw_hash = field("hardware_hash");
    std::string stream = testkit::read_file(out);
    size_t end = stream.find("END");
    EXPECT_EQ(stream.rfind("SIZE_ESTIMATE=", 0), 0u);
    EXPECT_NE(end, std::string::npos);
    return end == std::string::npos ? "" : stream.substr(end + 3);
  }

  // The first member's body: what the configuration run is given.
  static std::string metadata_of(const std::string &archive) {
    std::string name(archive.c_str(), std::min<size_t>(strlen(archive.c_str()), 100));
    EXPECT_EQ(name, "metadata.xml");
    size_t size = std::stoul(archive.substr(124, 11), nullptr, 8);
    return archive.substr(512, size);
  }

  void configure(const std::string &newname, const std::string &metadata) {
    testkit::RunResult r = run_restore(sim_, jobid_, config_run_args(newname), nullptr, &metadata);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(parse_doc(r.err).status, "success") << r.err;
  }

  void restore_data(const std::string &archive) {
    std::string path = dir_ + "/archive-" + std::to_string(backups_++);
    testkit::write_file(path, archive);
    testkit::RunResult r = run_restore(sim_, jobid_, {"--restoredata"}, &path);
    Doc d = parse_doc(r.err);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(d.status, "success") << r.err;
    EXPECT_EQ(d.error, "");
  }

  std::string disk_file(const std::string &vm, int key) {
    return testkit::sim_admin(sim_, "disk-file", {"--vm", vm, "--disk", std::to_string(key)});
  }

  void write(const std::string &vm, int key, uint64_t offset, uint64_t length, int seed) {
    testkit::sim_admin(sim_, "write", {"--vm", vm, "--disk", std::to_string(key), "--offset",
                                       std::to_string(offset), "--length", std::to_string(length),
                                       "--seed", std::to_string(seed)});
  }

  testkit::SimServer sim_;
  std::string dir_, jobid_;
  int backups_ = 0;
};

// Two disks of different sizes with change tracking: the full backup and
// then the incremental one, both restored into the same new VM.
TEST_F(RoundTripTest, FullThenIncrementalOntoTheSameNewVm) {
  std::string src = testkit::sim_admin(sim_, "create-vm", {"--name", "src", "--disk", "24",
                                                           "--disk", "9"});
  write(src, 2000, 0, 3 * MiB, 1);
  write(src, 2000, 20 * MiB, 512 * 1024, 2);
  write(src, 2001, 4 * MiB, 2 * MiB, 3);
  std::string change_id, hw_hash;
  std::string full = backup(src, {}, &change_id, &hw_hash);
  ASSERT_FALSE(change_id.empty());

  write(src, 2000, MiB, 64 * 1024, 4);
  write(src, 2000, 23 * MiB, MiB, 5);
  write(src, 2001, 0, 4096, 6);
  std::vector<std::string> incr_args = {"--changeids", change_id};
  if (!hw_hash.empty()) incr_args.insert(incr_args.end(), {"--hardware_hash", hw_hash});
  std::string incr = backup(src, incr_args);
  // Only the changed areas travel in the incremental stream.
  EXPECT_LT(incr.size(), 4 * MiB);

  configure("copy", metadata_of(full));
  std::string copy = testkit::sim_admin(sim_, "find-vm", {"--name", "copy"});
  restore_data(full);
  restore_data(incr);
  for (int key : {2000, 2001}) {
    EXPECT_TRUE(testkit::files_equal(disk_file(src, key), disk_file(copy, key))) << key;
  }
  testkit::expect_no_vddk_misuse(sim_);
}

// A disk written every 128 KiB: each write is an area of its own in the
// answer, so the block map is long. The stream carries exactly those areas,
// ascending, and the copy matches the source byte for byte.
TEST_F(RoundTripTest, ThousandsOfChangedAreas) {
  const uint64_t areas = 3000, step = 128 * 1024, block = 64 * 1024;
  std::string src = testkit::sim_admin(
      sim_, "create-vm", {"--name", "fragmented", "--disk", std::to_string(areas * step / MiB)});
  // Straight into the flat file: one admin call per area would dominate the test.
  const std::string file = disk_file(src, 2000);
  int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << file;
  std::string map;
  for (uint64_t i = 0; i < areas; i++) {
    const std::string data = testkit::pattern_bytes(512 + (i % 5) * 4096, static_cast<unsigned>(i));
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(i * step)),
              static_cast<ssize_t>(data.size()));
    const uint64_t entry[2] = {htonll(i * step), htonll(block)};
    map.append(reinterpret_cast<const char *>(entry), sizeof entry);
  }
  ASSERT_EQ(close(fd), 0);

  std::string full = backup(src, {});
  EXPECT_NE(full.find(map), std::string::npos) << "block map of " << areas << " areas";
  configure("fragmented-copy", metadata_of(full));
  restore_data(full);
  std::string copy = testkit::sim_admin(sim_, "find-vm", {"--name", "fragmented-copy"});
  EXPECT_TRUE(testkit::files_equal(file, disk_file(copy, 2000)));
}

TEST_F(RoundTripTest, VmWithoutChangeTracking) {
  std::string src = testkit::sim_admin(sim_, "create-vm", {"--name", "plain", "--disk", "12",
                                                           "--no-cbt"});
  write(src, 2000, 512, 5 * MiB, 7);
  write(src, 2000, 12 * MiB - 4096, 4096, 8);
  std::string full = backup(src, {});
  configure("plain-copy", metadata_of(full));
  restore_data(full);
  std::string copy = testkit::sim_admin(sim_, "find-vm", {"--name", "plain-copy"});
  EXPECT_TRUE(testkit::files_equal(disk_file(src, 2000), disk_file(copy, 2000)));
}

}  // namespace
