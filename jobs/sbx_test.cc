// keldrake --sbx as its caller runs it: real child processes against a
// simulated server, what the script received read back from its call
// record, what keldrake printed compared exactly.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/restore_test_util.h"
#include "sim/testkit/sim_test_util.h"

namespace {

using Args = std::vector<std::string>;

Args with(Args a, const Args &more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Every hardware option of createvm, so that its list reaches the end.
Args create_options(const std::string &name) {
  return {"--newname", name, "--datastore", "datastore1", "--hostname", "esx 1",
          "--pool", "pool-a", "--disksize", "1:2", "--floppy", "[datastore1] f.flp",
          "--switchname", "VM Network", "--efi", "0", "--os", "otherGuest64",
          "--cpu", "x86", "--bootdisknumber", "0"};
}

class SbxRun : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
  }
  // keldrake --sbx --operation OP with the login and EXTRA. A guest password
  // is given too, and must never reach an sbx call.
  testkit::RunResult sbx(const std::string &op, const Args &extra = {}) {
    testkit::RunSpec spec;
    spec.argv = with({sim_.install + "/keldrake", "--server", sim_.server, "--username",
                      sim_.user, "--password", restore_testing::base64(sim_.password),
                      "--GOSpassword", restore_testing::base64("guest"), "--sbx",
                      "--operation", op},
                     extra);
    spec.timeout_seconds = 120;
    return testkit::run_program(spec);
  }
  // The last script run's arguments after "--operation".
  Args last_operation_args() {
    std::vector<testkit::ScriptCall> calls = testkit::script_calls(sim_);
    if (calls.empty()) return {};
    const Args &a = calls.back().args;
    const Args head = {"--server", sim_.server, "--username", sim_.user, "--sbx", "--operation"};
    if (a.size() < head.size() || !std::equal(head.begin(), head.end(), a.begin()))
      return {"<bad head>"};
    return Args(a.begin() + static_cast<long>(head.size()), a.end());
  }
  std::string find_vm(const std::string &name) {
    return testkit::sim_admin(sim_, "find-vm", {"--name", name});
  }

  testkit::SimServer sim_;
};

TEST_F(SbxRun, CreatePowerAndDeleteAVm) {
  testkit::RunResult cr = sbx("createvm", create_options("box"));
  ASSERT_EQ(cr.exit_status, 0) << cr.err;
  const std::string uuid = find_vm("box");
  ASSERT_FALSE(uuid.empty());
  EXPECT_EQ(cr.out, uuid);  // no line break after it
  EXPECT_EQ(cr.err, "");
  std::vector<testkit::ScriptCall> calls = testkit::script_calls(sim_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.size(), 29u);
  EXPECT_EQ(last_operation_args(),
            (Args{"createvm", "--newvmname", "box", "--datastore_name", "datastore1",
                  "--hostname", "esx 1", "--pool", "pool-a", "--disksize", "1:2", "--floppy",
                  "[datastore1] f.flp", "--switchname", "VM Network", "--efi", "0", "--os",
                  "otherGuest64", "--cpu", "x86", "--bootdisknumber", "0"}));
  EXPECT_TRUE(calls[0].vmpasswd_matches);
  EXPECT_FALSE(calls[0].vmgospasswd);
  const std::string disk = testkit::sim_admin(sim_, "disk-file", {"--vm", uuid, "--disk", "2001"});
  struct stat st;
  ASSERT_EQ(stat(disk.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2LL << 30);

  const Args vm = {"--UUID", uuid, "--memory", "2048", "--numcpu", "4"};
  const std::string on = "VM " + uuid + " is powered on";
  const struct {
    const char *op;
    int status;
    std::string err;
  } steps[] = {
      {"poweron", 0, ""},
      {"ispoweredon", 0, ""},
      {"ispoweredoff", 255, on + "."},
      {"delete", 255, on + ": power it off before deleting it."},
      {"poweroff", 0, ""},
      {"ispoweredoff", 0, ""},
      {"delete", 0, ""},
      {"delete", 0, ""},  // already gone: deleted all the same
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.op);
    testkit::RunResult r = sbx(s.op, vm);
    EXPECT_EQ(r.exit_status, s.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, s.err);
  }
  EXPECT_NE(stat(disk.c_str(), &st), 0);
  calls = testkit::script_calls(sim_);
  ASSERT_EQ(calls.size(), 1 + std::size(steps));
  for (const auto &c : calls) {
    EXPECT_TRUE(c.vmpasswd_matches);
    EXPECT_FALSE(c.vmgospasswd);
  }
}

// What each handler passes, from the call record. A value that is absent
// ends the list where it would stand.
TEST_F(SbxRun, ArgumentListsOfEachHandler) {
  const std::string uuid = testkit::sim_admin(sim_, "create-vm", {"--name", "v"});
  const std::string shot = testkit::make_temp_dir("shot") + "/screen 1.png";
  const Args all = {"--UUID", uuid, "--memory", "512", "--numcpu", "2", "--location", shot};
  Args no_pool = create_options("w");
  no_pool.erase(no_pool.begin() + 6, no_pool.begin() + 8);
  const struct {
    const char *op;
    Args options;
    Args want;
    int status;
  } cases[] = {
      {"poweron", all, {"poweron", "--memory", "512", "--numcpu", "2", "--vmuuid", uuid}, 0},
      {"poweroff", all, {"poweroff", "--vmuuid", uuid}, 0},
      {"takescreenshot", all, {"takescreenshot", "--location", shot, "--vmuuid", uuid}, 0},
      {"createsnapshot", all, {"createsnapshot", "--vmuuid", uuid}, 0},
      {"verify", all, {"verify", "--memory", "512", "--numcpu", "2", "--vmuuid", uuid}, 0},
      {"restore", all, {"restore", "--memory", "512", "--numcpu", "2", "--vmuuid", uuid}, 0},
      {"audit", {"--UUID", uuid, "--memory", "512"}, {"audit", "--memory", "512", "--numcpu"},
       255},
      {"delete", {"--memory", "512"}, {"delete", "--vmuuid"}, 255},
      {"createvm", no_pool,
       {"createvm", "--newvmname", "w", "--datastore_name", "datastore1", "--hostname", "esx 1",
        "--pool"},
       255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.op);
    testkit::RunResult r = sbx(c.op, c.options);
    EXPECT_EQ(last_operation_args(), c.want);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // The script refuses an option left without its value, and says so.
    if (c.status) {
      EXPECT_EQ(r.err, "Option " + c.want.back() + " requires a value.");
    }
  }
  EXPECT_EQ(testkit::read_file(shot).rfind("\x89PNG", 0), 0u);
}

// Only exact names are operations: nothing runs, nothing is printed.
TEST_F(SbxRun, NearMissNamesRunNoScript) {
  for (const char *op : {"Delete", "poweron ", "createVM", "verify2", "ispowered", ""}) {
    SCOPED_TRACE(std::string("'") + op + "'");
    testkit::RunResult r = sbx(op, {"--UUID", "u1"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(testkit::script_calls(sim_).empty());
}

// The answer read against what the script did: its exit status and what
// its output held, bent through the simulated server's faults.
TEST_F(SbxRun, FailuresByWhatTheScriptDid) {
  const std::string uuid = testkit::sim_admin(sim_, "create-vm", {"--name", "box"});
  const struct {
    const char *op;
    Args options;
    Args faults;
    int status;
    std::string err;
    const char *prints_uuid_of = nullptr;  // createvm: the VM whose UUID is printed
  } cases[] = {
      // A failed call whose answer still names the new VM passes the name on.
      {"createvm", create_options("n1"), {"script.sbx.exit=3"}, 255, "", "n1"},
      {"createvm", create_options("n2"), {"script.sbx.drop=uuid"}, 255, ""},
      // A VM that cannot be named is no VM to the caller.
      {"createvm", create_options("n2b"), {"script.sbx.blank=uuid"}, 255, ""},
      {"createvm", create_options("n3"), {"script.sbx.output=garbage"}, 255, ""},
      {"createvm", create_options("box"), {}, 255, "A virtual machine named box already exists."},
      {"createvm", create_options("box"), {"script.sbx.drop=error_message"}, 255, ""},
      {"createvm", create_options("box"), {"script.sbx.drop=error_message", "script.sbx.exit=0"},
       255, ""},
      {"ispoweredon", {"--UUID", uuid}, {}, 255, "VM " + uuid + " is powered off."},
      {"ispoweredon", {"--UUID", uuid}, {"script.sbx.drop=error_message"}, 255, ""},
      {"ispoweredon", {"--UUID", uuid}, {"script.sbx.drop=error_message", "script.sbx.exit=0"},
       255, ""},
      {"ispoweredon", {"--UUID", uuid}, {"script.sbx.output=garbage", "script.sbx.exit=0"}, 0, ""},
      {"poweroff", {"--UUID", uuid}, {"script.sbx.exit=2"}, 255, ""},
      {"poweroff", {"--UUID", uuid}, {"script.sbx.output=empty"}, 0, ""},
      {"removesnapshot", {"--UUID", uuid}, {}, 255, "VM " + uuid + " has no snapshot."},
      {"live", {"--UUID", "nosuch", "--memory", "1", "--numcpu", "1"}, {}, 255,
       "Virtual machine with UUID nosuch not found."},
      {"live", {"--UUID", "nosuch", "--memory", "1", "--numcpu", "1"},
       {"script.sbx.drop=error_message"}, 255, ""},
      {"live", {"--UUID", uuid, "--memory", "1", "--numcpu", "1"}, {"script.sbx.exit=4"}, 255, ""},
      {"live", {"--UUID", uuid, "--memory", "1", "--numcpu", "1"}, {"script.sbx.output=garbage"},
       0, ""},
      // Not found while deleting: the call failed, yet the VM is gone.
      {"delete", {"--UUID", "nosuch"}, {}, 0, ""},
      {"delete", {"--UUID", "nosuch"}, {"script.sbx.output=empty"}, 255, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.options[1] +
                 (c.faults.empty() ? "" : " " + c.faults[0]));
    testkit::sim_admin(sim_, "fault", {"--clear"});
    if (!c.faults.empty()) testkit::sim_admin(sim_, "fault", c.faults);
    testkit::RunResult r = sbx(c.op, c.options);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.prints_uuid_of ? find_vm(c.prints_uuid_of) : "");
  }
}

TEST_F(SbxRun, SnapshotsAreTakenRevertedAndRemoved) {
  const std::string uuid = testkit::sim_admin(sim_, "create-vm", {"--name", "s"});
  const Args vm = {"--UUID", uuid};
  auto snapshots = [&] { return testkit::sim_admin(sim_, "snapshots", {"--vm", uuid}); };
  ASSERT_EQ(sbx("createsnapshot", vm).exit_status, 0);
  const std::string first = snapshots();
  ASSERT_EQ(sbx("createsnapshot", vm).exit_status, 0);
  const std::string both = snapshots();
  EXPECT_EQ(both.rfind(first + "\n", 0), 0u);
  EXPECT_EQ(sbx("revertsnapshot", vm).exit_status, 0);
  EXPECT_EQ(snapshots(), both);
  EXPECT_EQ(sbx("removesnapshot", vm).exit_status, 0);
  EXPECT_EQ(snapshots(), first);
  EXPECT_EQ(sbx("removesnapshot", vm).exit_status, 0);
  EXPECT_EQ(snapshots(), "");
  testkit::RunResult r = sbx("revertsnapshot", vm);
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.err, "VM " + uuid + " has no snapshot.");
}

}  // namespace
