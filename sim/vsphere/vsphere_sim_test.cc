// The admin tool's commands, run as the tests and benchmarks run them.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "sim/testkit/sim_test_util.h"

namespace {

using testkit::SimServer;

// The tool run directly, for the calls that are meant to fail.
testkit::RunResult admin_raw(std::vector<std::string> args) {
  // Returns the whole run result rather than the tool's output, so a test can check the exit
  // status of a call that is expected to fail.
  testkit::RunSpec spec;
  spec.argv = {testkit::stage_path("vsphere-sim")};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return testkit::run_program(spec);
}

// Reads the whole file and slices it; a file shorter than off + len gives a shorter string, and an
// off past the end makes substr throw std::out_of_range.
std::string pread_string(const std::string &path, size_t off, size_t len) {
  std::string all = testkit::read_file(path);
  return all.substr(off, len);
}

TEST(VsphereSimInit, MakesACompleteInstallDirectory) {
  // The install directory must hold the script, the admin tool and the disk library, and
  // vddk.config must be exactly one line naming the sim root.
  SimServer sim = testkit::make_sim({"--server", "esx1", "--esx"});
  ASSERT_FALSE(sim.root.empty());
  for (const char *f : {"osk-vsphere.pl", "vsphere-sim", "libs/libvixDiskLib.so.5"}) {
    struct stat st;
    EXPECT_EQ(stat((sim.install + "/" + f).c_str(), &st), 0) << f;
  }
  EXPECT_EQ(testkit::read_file(sim.install + "/vddk.config"), "sim.root = " + sim.root + "\n");
  EXPECT_EQ(sim.server, "esx1");
}

TEST(VsphereSimCreateVm, SparseZeroDisksInOrderAndLookups) {
  SimServer sim = testkit::make_sim();
  // Each --disk gives a size in MiB: the 5 yields a file of 5 << 20 = 5242880 bytes. Disk keys
  // count up from 2000 in the order the --disk flags appear, so 2000 is web.vmdk and 2001 is
  // web_1.vmdk.
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "web", "--disk", "3", "--disk", "5"});
  ASSERT_FALSE(uuid.empty());
  EXPECT_EQ(testkit::sim_admin(sim, "find-vm", {"--name", "web"}), uuid);
  std::string d0 = testkit::sim_admin(sim, "disk-file", {"--vm", uuid, "--disk", "2000"});
  std::string d1 = testkit::sim_admin(sim, "disk-file", {"--vm", uuid, "--disk", "2001"});
  EXPECT_EQ(d0, sim.root + "/datastores/datastore1/web/web.vmdk");
  EXPECT_EQ(d1, sim.root + "/datastores/datastore1/web/web_1.vmdk");
  struct stat st;
  ASSERT_EQ(stat(d1.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5 << 20);
  // No allocated blocks means the disk was created sparse. This holds only on a filesystem that
  // keeps holes.
  EXPECT_EQ(st.st_blocks, 0);  // sparse
  // A new VM has no snapshots, so the command prints an empty string.
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", uuid}), "");
  // A second VM of the same name, and unknown names or disks, are refused.
  EXPECT_NE(admin_raw({"create-vm", sim.root, "--name", "web"}).exit_status, 0);
  EXPECT_NE(admin_raw({"find-vm", sim.root, "--name", "nope"}).exit_status, 0);
  // Only two disks were created, so key 2002 names no disk.
  EXPECT_NE(admin_raw({"disk-file", sim.root, "--vm", uuid, "--disk", "2002"}).exit_status, 0);
}

TEST(VsphereSimWrite, DeterministicPerSeedAndOffsetWithinBounds) {
  SimServer sim = testkit::make_sim();
  std::string a = testkit::sim_admin(sim, "create-vm", {"--name", "a", "--disk", "4"});
  std::string b = testkit::sim_admin(sim, "create-vm", {"--name", "b", "--disk", "4"});
  std::string fa = testkit::sim_admin(sim, "disk-file", {"--vm", a, "--disk", "2000"});
  std::string fb = testkit::sim_admin(sim, "disk-file", {"--vm", b, "--disk", "2000"});
  // One write on a, the same range in two pieces on b: same bytes.
  testkit::sim_admin(sim, "write", {"--vm", a, "--disk", "2000", "--offset", "1000",
                                    "--length", "3000000", "--seed", "9"});
  // The two writes on b cover 1000..1501000 and 1501000..3001000, the same range as the single
  // write on a. Equal files show that the bytes depend only on the seed and the absolute offset,
  // not on where one write call ends.
  testkit::sim_admin(sim, "write", {"--vm", b, "--disk", "2000", "--offset", "1000",
                                    "--length", "1500000", "--seed", "9"});
  testkit::sim_admin(sim, "write", {"--vm", b, "--disk", "2000", "--offset", "1501000",
                                    "--length", "1500000", "--seed", "9"});
  EXPECT_TRUE(testkit::files_equal(fa, fb));
  std::string data = testkit::read_file(fa);
  // Bytes before offset 1000 and after 3001000, up to the 4 MiB end, must still be zero.
  EXPECT_EQ(data.substr(0, 1000), std::string(1000, '\0'));
  EXPECT_EQ(data.substr(3001000), std::string(data.size() - 3001000, '\0'));
  // Different MiB of one seed differ, and another seed differs.
  EXPECT_NE(data.substr(1 << 20, 4096), data.substr(2 << 20, 4096));
  testkit::sim_admin(sim, "write", {"--vm", b, "--disk", "2000", "--offset", "0",
                                    "--length", "4096", "--seed", "10"});
  // Seed 10 rewrote 0..4096 of b, so b's bytes 1000..4000 must differ from a's seed-9 bytes at the
  // same place.
  EXPECT_NE(pread_string(fb, 1000, 3000), data.substr(1000, 3000));
  // Past the end of the disk: refused, nothing written.
  auto r = admin_raw({"write", sim.root, "--vm", a, "--disk", "2000", "--offset",
                           std::to_string((4 << 20) - 10), "--length", "11"});
  // The offset is 4 MiB minus 10 and the length is 11, so the write would end one byte past the
  // disk.
  EXPECT_NE(r.exit_status, 0);
  EXPECT_EQ(testkit::read_file(fa), data);
}

TEST(VsphereSimFault, SetsMergesAndClears) {
  SimServer sim = testkit::make_sim();
  testkit::sim_admin(sim, "fault", {"vddk.read.code=16000", "vddk.read.after=3"});
  testkit::sim_admin(sim, "fault", {"script.backup.output=garbage"});
  // Separate fault calls merge into one file. The expected lines are in key order, not in the
  // order the keys were given.
  EXPECT_EQ(testkit::read_file(sim.root + "/faults.conf"),
            "script.backup.output=garbage\nvddk.read.after=3\nvddk.read.code=16000\n");
  // The test expects each of these to be refused: a non-numeric code, an unknown key, an
  // unaccepted output value, an unknown script, no '=', an empty value, and a value with a slash.
  for (const char *bad : {"vddk.read.code=x", "nosuch=1", "script.backup.output=other",
                          "script.nosuch.exit=1", "novalue", "script.sbx.drop=",
                          "script.sbx.drop=a/b"})
    EXPECT_NE(admin_raw({"fault", sim.root, bad}).exit_status, 0) << bad;
  testkit::sim_admin(sim, "fault", {"--clear"});
  struct stat st;
  // --clear removes faults.conf itself rather than leaving an empty file.
  EXPECT_NE(stat((sim.root + "/faults.conf").c_str(), &st), 0);
}

TEST(VsphereSim, RefusesAMissingRootOrCommand) {
  EXPECT_NE(admin_raw({"find-vm", "/nonexistent-root", "--name", "x"}).exit_status, 0);
  // /tmp exists, so this is refused only because the command is unknown.
  EXPECT_NE(admin_raw({"frobnicate", "/tmp"}).exit_status, 0);
}

}  // namespace
