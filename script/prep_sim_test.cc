// The runner, the backup preparation parse and the snapshot removal against
// the simulated server's management script.
#include <cstdlib>

#include <gtest/gtest.h>

#include "script/globals.h"
#include "misc/misc.h"
#include "script/backup_state.h"
#include "script/ov_calls.h"
#include "script/run_child.h"
#include "script/script_test_util.h"
#include "sim/testkit/sim_test_util.h"

namespace {

// Each test gets a fresh simulated server with one VM named web01 that has two disks; the script
// path points at the management script installed with it.
struct PrepSimTest : ::testing::Test {
  void SetUp() override {
    terminate = 0;
    sim = testkit::make_sim();
    ASSERT_FALSE(sim.install.empty());
    uuid = testkit::sim_admin(sim, "create-vm",
                              {"--name", "web01", "--disk", "4", "--disk", "2"});
    ASSERT_FALSE(uuid.empty());
    script = sim.install + "/osk-vsphere.pl";
  }
  // The tests set VMPASSWD for the script; unsetting it keeps it out of later tests.
  void TearDown() override { unsetenv("VMPASSWD"); }
  // The preparation call's argument list without --changeids.
  int backup_call() {
    // The array ends with nullptr, as an argv must.
    std::vector<const char *> argv = {
        script.c_str(), "--server",      sim.server.c_str(),
        "--username",   sim.user.c_str(), "--backup",
        "--vmuuid",     uuid.c_str(),     "--exclude",
        "empty",        "--appaware",     "NO",
        "--gosusername", "empty",         "--istemplate",
        "NO",           nullptr};
    return open_child_ev(&out, &err, script, argv, 1);
  }
  script_test::LogCapture log;
  testkit::SimServer sim;
  std::string uuid, script;
  std::optional<std::string> out, err;
  kdk_backup_state state;
};

TEST_F(PrepSimTest, BackupPreparationAndSnapshotRemoval) {
  // Writes 65536 bytes at offset 1048576 on disk 2000, so that block is the only one holding data.
  testkit::sim_admin(sim, "write",
                     {"--vm", uuid, "--disk", "2000", "--offset", "1048576",
                      "--length", "65536"});
  setenv("VMPASSWD", sim.password.c_str(), 1);
  ASSERT_EQ(backup_call(), 0) << err.value_or("") << log.text();
  // The second argument is the value backup_call returned.
  ASSERT_EQ(parse_backup_prep_response(out, 0, &state, std::string("NO")), 0)
      << *out;

  EXPECT_EQ(state.vcenter_mode, 1);
  EXPECT_GT(state.vm_moref, 0);
  ASSERT_TRUE(state.snap_moref.has_value());
  // The simulator's snapshot list must name exactly the snapshot the answer reported.
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", uuid}), *state.snap_moref);
  EXPECT_TRUE(state.vm_hardware_hash.has_value());
  EXPECT_EQ(state.current_change_tracking_enabled, 1);
  ASSERT_TRUE(state.vm_xml.has_value());
  // rfind from position 0 is a starts-with test: the stored VM XML must begin with this
  // declaration and root element.
  EXPECT_EQ(state.vm_xml->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<virtual_machine", 0),
            0u)
      << *state.vm_xml;

  ASSERT_EQ(state.disks.size(), 2u);
  const disk_info &first = state.disks[0], &second = state.disks[1];
  EXPECT_EQ(first.key, 2000u);
  // Disks created with sizes 4 and 2 come back as 4096 and 2048 KB.
  EXPECT_EQ(first.capacityInKB, 4096u);
  EXPECT_EQ(first.fileName, "[datastore1] web01/web01.vmdk");
  EXPECT_EQ(second.key, 2001u);
  EXPECT_EQ(second.capacityInKB, 2048u);
  EXPECT_EQ(second.fileName, "[datastore1] web01/web01_1.vmdk");
  // Only the block that holds data is listed, big-endian.
  ASSERT_EQ(first.changed_areas, 1u);
  EXPECT_EQ(ntohll(first.block_areas[0].start), 1048576u);
  EXPECT_EQ(ntohll(first.block_areas[0].length), 65536u);
  EXPECT_EQ(first.total_changed_bytes, 65536u);
  // Nothing was written to the second disk, so its map is empty.
  EXPECT_EQ(second.changed_areas, 0u);
  ASSERT_TRUE(first.changeId && second.changeId);
  // Both disks have a change id, so the state joins them as key:id pairs in disk order.
  EXPECT_EQ(state.change_id,
            "2000:" + *first.changeId + ":2001:" + *second.changeId);

  EXPECT_EQ(ov_remove_snapshot(uuid, state.snap_moref, sim.install, sim.server,
                               sim.user, sim.password, std::string("NO"),
                               std::nullopt, std::nullopt, "SUCCESS"),
            0)
      << log.text();
  // After the removal the simulator lists no snapshot.
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", uuid}), "");
}

TEST_F(PrepSimTest, RefusedLoginIsAFailedCallWithTheScriptsError) {
  setenv("VMPASSWD", "wrong", 1);
  // The refused login gives 1 from the call; the parse given 1 also returns 1, puts the script's
  // message in error_message and fills no disks.
  ASSERT_EQ(backup_call(), 1);
  EXPECT_EQ(parse_backup_prep_response(out, 1, &state, std::string("NO")), 1);
  EXPECT_EQ(state.error_message,
            "Cannot complete login due to an incorrect user name or password.");
  EXPECT_TRUE(state.disks.empty());
}

}  // namespace
