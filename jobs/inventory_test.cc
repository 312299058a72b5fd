// keldrake's inventory operations (--kpxcmd, --disklist, --containertype)
// as their caller runs them, against the simulated server: the argument
// lists the script got, from its call record, and what reaches standard
// output, standard error, the log and the exit status on every path.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/restore_test_util.h"
#include "sim/testkit/sim_test_util.h"

namespace {

using restore_testing::base64;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr char kDisklistError[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<keldrake>\n"
    "  <disklist_result>\n"
    "    <disk_list_error>Arguments not in proper format</disk_list_error>\n"
    "  </disklist_result>\n"
    "</keldrake>\n";

class InventoryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
    uuid_ = testkit::sim_admin(sim_, "create-vm", {"--name", "inv", "--disk", "2", "--disk", "1"});
    ASSERT_FALSE(uuid_.empty());
  }

  testkit::RunSpec spec(const std::vector<std::string> &args,
                        const std::string &password = "") {
    testkit::RunSpec s;
    s.argv = {sim_.install + "/keldrake", "--server", sim_.server, "--username", sim_.user,
              "--password", base64(password.empty() ? sim_.password : password)};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.timeout_seconds = 120;
    return s;
  }
  testkit::RunResult run(const std::vector<std::string> &args) {
    return testkit::run_program(spec(args));
  }

  // The script run directly with ARGS: the answer keldrake must pass on.
  std::string script_answer(const std::vector<std::string> &args) {
    testkit::RunSpec s;
    s.argv = {sim_.install + "/osk-vsphere.pl"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = {"VMPASSWD=" + sim_.password};
    return testkit::run_program(s).out;
  }

  std::vector<std::string> last_args() {
    std::vector<testkit::ScriptCall> calls = testkit::script_calls(sim_);
    return calls.empty() ? std::vector<std::string>{"(no call)"} : calls.back().args;
  }
  std::vector<std::string> login() {
    return {"--server", sim_.server, "--username", sim_.user};
  }

  // What the operation's log gained since the last call for that log.
  std::string new_log(const std::string &name) {
    struct stat st;
    std::string path = sim_.install + "/logs/" + name + ".log";
    if (stat(path.c_str(), &st) != 0) return "";
    std::string text = testkit::read_file(path);
    size_t &seen = seen_[name];
    std::string fresh = text.substr(std::min(seen, text.size()));
    seen = text.size();
    return fresh;
  }

  // An operation that answers on standard output: its options, its log and
  // its status when the answer cannot reach the caller.
  struct AnsweringOperation {
    std::vector<std::string> args;
    const char *log;
    int status;
  };
  std::vector<AnsweringOperation> answering_operations() const {
    return {
        {{"--kpxcmd", "get_vm_info", "--UUID", uuid_}, "keldrake_mgmt", 255},
        {{"--disklist", "--UUID", uuid_, "--istemplate", "NO"}, "keldrake_disk", 1},
        {{"--containertype", "Folder", "--containername", "vm"}, "keldrake_container_vms", 255},
    };
  }

  testkit::SimServer sim_;
  std::string uuid_;
  std::map<std::string, size_t> seen_;
};

// The items that FUNCTION itself logged as "arg: %s", in order (the
// runner logs the list too, under its own name).
std::vector<std::string> args_logged_by(const std::string &log, const std::string &function) {
  std::vector<std::string> items;
  std::istringstream lines(log);
  const std::string tag = " " + function + ":";
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    size_t arg = line.find(": arg: ", at + tag.size());
    if (arg != std::string::npos) items.push_back(line.substr(arg + 7));
  }
  return items;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The VM query under both its names: the script's answer, byte for byte,
// and the argument list with the translated command.
TEST_F(InventoryRun, VmCommandPrintsTheScriptsAnswerForThatVm) {
  const std::vector<std::string> expected =
      with(login(), {"--uuid", uuid_, "--kpxcmd", "get_vm_info"});
  const std::string answer = script_answer(expected);
  ASSERT_THAT(answer, HasSubstr("<name>inv</name>"));
  for (const char *cmd : {"get_vcenter_info", "get_vm_info"}) {
    SCOPED_TRACE(cmd);
    testkit::RunResult r = run({"--kpxcmd", cmd, "--UUID", uuid_});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, answer);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(last_args(), expected);
    std::string log = new_log("keldrake_mgmt");
    EXPECT_THAT(log, HasSubstr("uuid: " + uuid_ + "\n"));
    EXPECT_EQ(args_logged_by(log, "go_management"), std::vector<std::string>{});
    EXPECT_THAT(log, HasSubstr("info: Errors from osk-vsphere.pl: \n"));
    EXPECT_THAT(log, Not(HasSubstr("error:")));
  }
}

// --UUID goes with every command; without it the list ends at the command
// and keldrake logs each item itself.
TEST_F(InventoryRun, ListCommandsWithAndWithoutUuid) {
  testkit::RunResult all = run({"--kpxcmd", "get_all_datastores"});
  EXPECT_EQ(all.exit_status, 0);
  EXPECT_THAT(all.out, HasSubstr("<name>datastore1</name>"));
  std::vector<std::string> expected = with(login(), {"--kpxcmd", "get_all_datastores"});
  EXPECT_EQ(last_args(), expected);
  std::string log = new_log("keldrake_mgmt");
  EXPECT_EQ(args_logged_by(log, "go_management"),
            with({sim_.install + "//osk-vsphere.pl"}, expected));
  EXPECT_THAT(log, Not(HasSubstr("uuid: ")));

  testkit::RunResult folders = run({"--kpxcmd", "get_all_folders", "--UUID", uuid_});
  EXPECT_EQ(folders.exit_status, 0);
  EXPECT_THAT(folders.out, HasSubstr("<name>vm</name>"));
  EXPECT_EQ(last_args(), with(login(), {"--uuid", uuid_, "--kpxcmd", "get_all_folders"}));
  EXPECT_EQ(args_logged_by(new_log("keldrake_mgmt"), "go_management"),
            std::vector<std::string>{});

  // The VM query without a VM: the script refuses, and its answer still
  // reaches the caller beside the failure.
  testkit::RunResult none = run({"--kpxcmd", "get_vm_info"});
  EXPECT_EQ(none.exit_status, 255);
  EXPECT_THAT(none.out, HasSubstr("<error_message>No virtual machine UUID was given."));
  EXPECT_EQ(last_args(), with(login(), {"--kpxcmd", "get_vm_info"}));
  log = new_log("keldrake_mgmt");
  EXPECT_THAT(log, HasSubstr("uuid: (none)\n"));
  EXPECT_THAT(log, HasSubstr("error: Call to osk-vsphere.pl failed.\n"));
  EXPECT_THAT(log, Not(HasSubstr("Management call failed.")));
}

TEST_F(InventoryRun, NearMissCommandNamesAreRefusedWithoutAScriptRun) {
  for (const char *name : {"GET_VM_INFO", "Get_vm_info", "get_vm_info ", " get_vm_info",
                           "get_vm", "get_vm_infos", "get_all_folder", "get_vcenter", ""}) {
    SCOPED_TRACE(std::string("'") + name + "'");
    testkit::RunResult r = run({"--kpxcmd", name, "--UUID", uuid_});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::string log = new_log("keldrake_mgmt");
    EXPECT_THAT(log, HasSubstr("error: invalid management command specified\n"));
    EXPECT_THAT(log, Not(HasSubstr("Launching")));
  }
  EXPECT_TRUE(testkit::script_calls(sim_).empty());
}

// The caller's own VMPASSWD wins over --password; the guest password goes
// only to the management commands, and only when given.
TEST_F(InventoryRun, InheritedPasswordWinsAndGuestPasswordOnlyWhenGiven) {
  const struct {
    const char *what;
    std::vector<std::string> args;
    bool inherit, guest, expect_guest;
  } cases[] = {
      {"kpxcmd inherited", {"--kpxcmd", "get_all_vapps"}, true, false, false},
      {"kpxcmd guest", {"--kpxcmd", "get_all_vapps"}, false, true, true},
      {"disklist inherited + guest", {"--disklist", "--UUID", uuid_, "--istemplate", "NO"}, true,
       true, false},
      {"container inherited", {"--containertype", "Folder", "--containername", "vm"}, true,
       true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testkit::RunSpec s = spec(c.args, c.inherit ? "not-the-password" : "");
    if (c.inherit) s.env = {"VMPASSWD=" + sim_.password};
    if (c.guest) s.argv.insert(s.argv.end(), {"--GOSpassword", base64("guest")});
    testkit::RunResult r = testkit::run_program(s);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    std::vector<testkit::ScriptCall> calls = testkit::script_calls(sim_);
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().vmpasswd_matches);
    EXPECT_EQ(calls.back().vmgospasswd, c.expect_guest);
  }
}

TEST_F(InventoryRun, DiskListArgumentListEndsAtAMissingValue) {
  testkit::RunResult r = run({"--disklist", "--UUID", uuid_, "--istemplate", "NO"});
  std::vector<std::string> full =
      with(login(), {"--disklist", "--vmuuid", uuid_, "--istemplate", "NO"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(last_args(), full);
  EXPECT_EQ(r.out, script_answer(full));
  EXPECT_THAT(r.out, HasSubstr("<capacityInKB>1024</capacityInKB>"));

  // The script refuses the cut list; its refusal is a parsable answer.
  testkit::RunResult no_template = run({"--disklist", "--UUID", uuid_});
  EXPECT_EQ(last_args(), with(login(), {"--disklist", "--vmuuid", uuid_, "--istemplate"}));
  EXPECT_EQ(no_template.exit_status, 1);
  EXPECT_THAT(no_template.out, HasSubstr("Option --istemplate requires a value."));
  EXPECT_THAT(new_log("keldrake_disk"),
              HasSubstr("error: Call to osk-vsphere.pl for disklist failed.\n"));

  testkit::RunResult no_uuid = run({"--disklist", "--istemplate", "NO"});
  EXPECT_EQ(last_args(), with(login(), {"--disklist", "--vmuuid"}));
  EXPECT_EQ(no_uuid.exit_status, 1);
  EXPECT_THAT(no_uuid.out, HasSubstr("Option --vmuuid requires a value."));
}

TEST_F(InventoryRun, ContainerArgumentListEndsAtAMissingName) {
  testkit::RunResult r = run({"--containertype", "Datacenter", "--containername", "Datacenter"});
  std::vector<std::string> full =
      with(login(), {"--containertype", "Datacenter", "--containername", "Datacenter"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(last_args(), full);
  EXPECT_EQ(r.out, script_answer(full));
  EXPECT_THAT(r.out, HasSubstr("<uuid>" + uuid_ + "</uuid>"));
  new_log("keldrake_container_vms");

  testkit::RunResult cut = run({"--containertype", "Folder"});
  EXPECT_EQ(last_args(), with(login(), {"--containertype", "Folder", "--containername"}));
  EXPECT_EQ(cut.exit_status, 255);
  EXPECT_THAT(cut.out, HasSubstr("Option --containername requires a value."));
  std::string log = new_log("keldrake_container_vms");
  EXPECT_EQ(args_logged_by(log, "get_container_vms"),
            with({sim_.install + "//osk-vsphere.pl"}, last_args()));
  EXPECT_THAT(log, HasSubstr("error: Call to osk-vsphere.pl failed.\n"));
}

// Every row of the outcome tables through the script's injected faults:
// what goes to standard output and standard error, the error lines logged
// and the exit status.
TEST_F(InventoryRun, ScriptFailuresGiveTheirOutputAndStatus) {
  enum Out { kAnswer, kDeclaration_, kNothing };
  const struct {
    const char *what;
    std::vector<std::string> args;
    const char *log;
    std::vector<std::string> faults;
    Out out;
    bool error_doc;
    int status;
    std::vector<std::string> errors;
  } rows[] = {
      {"kpxcmd garbage", {"--kpxcmd", "get_all_folders"}, "keldrake_mgmt",
       {"script.kpxcmd.output=garbage"}, kDeclaration_, false, 0,
       {"Management call failed."}},
      {"kpxcmd exit 1", {"--kpxcmd", "get_all_folders"}, "keldrake_mgmt",
       {"script.kpxcmd.exit=1"}, kAnswer, false, 255, {"Call to osk-vsphere.pl failed."}},
      {"kpxcmd empty exit 2", {"--kpxcmd", "get_all_folders"}, "keldrake_mgmt",
       {"script.kpxcmd.output=empty", "script.kpxcmd.exit=2"}, kDeclaration_, false, 255,
       {"Call to osk-vsphere.pl failed.", "Management call failed."}},
      {"container empty", {"--containertype", "Folder", "--containername", "vm"},
       "keldrake_container_vms", {"script.container.output=empty"}, kDeclaration_, false, 0,
       {"Management call failed."}},
      {"container exit 2", {"--containertype", "Folder", "--containername", "vm"},
       "keldrake_container_vms", {"script.container.exit=2"}, kAnswer, false, 255,
       {"Call to osk-vsphere.pl failed."}},
      {"container garbage exit 3", {"--containertype", "Folder", "--containername", "vm"},
       "keldrake_container_vms", {"script.container.output=garbage", "script.container.exit=3"},
       kDeclaration_, false, 255, {"Call to osk-vsphere.pl failed.", "Management call failed."}},
      {"disklist garbage", {"--disklist", "--UUID", uuid_, "--istemplate", "NO"}, "keldrake_disk",
       {"script.disklist.output=garbage"}, kNothing, true, 0, {"Management call failed."}},
      {"disklist garbage exit 3", {"--disklist", "--UUID", uuid_, "--istemplate", "NO"},
       "keldrake_disk", {"script.disklist.output=garbage", "script.disklist.exit=3"}, kNothing,
       true, 1, {"Call to osk-vsphere.pl for disklist failed.", "Management call failed."}},
      {"disklist exit 2", {"--disklist", "--UUID", uuid_, "--istemplate", "NO"}, "keldrake_disk",
       {"script.disklist.exit=2"}, kAnswer, false, 1,
       {"Call to osk-vsphere.pl for disklist failed."}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    testkit::sim_admin(sim_, "fault", {"--clear"});
    testkit::sim_admin(sim_, "fault", row.faults);
    testkit::RunResult r = run(row.args);
    EXPECT_EQ(r.exit_status, row.status);
    if (row.out == kAnswer) {
      EXPECT_EQ(r.out, script_answer(last_args()));
      EXPECT_THAT(r.out, HasSubstr("<keldrake_response>"));
    } else {
      EXPECT_EQ(r.out, row.out == kDeclaration_ ? kDeclaration : "");
    }
    EXPECT_EQ(r.err, row.error_doc ? kDisklistError : "");
    std::string log = new_log(row.log);
    size_t errors = 0;
    for (size_t at = log.find("error: "); at != std::string::npos; at = log.find("error: ", at + 1))
      errors++;
    EXPECT_EQ(errors, row.errors.size()) << log;
    for (const std::string &e : row.errors) EXPECT_THAT(log, HasSubstr("error: " + e + "\n"));
    if (row.error_doc) {
      EXPECT_THAT(log, HasSubstr("xml output for disklist: <?xml"));
    }
  }
}

// SIGTERM while the script runs: the runner gives up, nothing whole was
// collected, so the caller gets the declaration alone and a failure.
TEST_F(InventoryRun, SigtermDuringTheScriptCallFailsTheCommand) {
  testkit::sim_admin(sim_, "fault", {"script.kpxcmd.sleep=3"});
  testkit::Background bg = testkit::start_program(spec({"--kpxcmd", "get_all_vapps"}));
  ASSERT_TRUE(testkit::wait_for_file(sim_.root + "/calls.jsonl", 1, 60));
  kill(bg.pid, SIGTERM);
  testkit::RunResult r = testkit::wait_program(bg, 60);
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out, kDeclaration);
  std::string log = new_log("keldrake_mgmt");
  EXPECT_THAT(log, HasSubstr("error: Call to osk-vsphere.pl failed.\n"));
  EXPECT_THAT(log, HasSubstr("error: Management call failed.\n"));
}

// What a caller leaves behind survives exec; keldrake must set it right
// before it starts a script. With SIGCHLD ignored the script cannot be
// waited for; with SIGTERM blocked the run cannot be stopped.
TEST_F(InventoryRun, SignalStateInheritedFromTheCallerIsReset) {
  const std::vector<std::string> query = {"--kpxcmd", "get_all_vapps"};
  const std::string answer = script_answer(with(login(), query));
  ASSERT_THAT(answer, HasSubstr("<"));

  testkit::RunSpec ignoring = spec(query);
  ignoring.argv.insert(ignoring.argv.begin(),
                       {"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", "--"});
  testkit::RunResult r = testkit::run_program(ignoring);
  EXPECT_EQ(r.exit_status, 0) << new_log("keldrake_mgmt");
  EXPECT_EQ(r.out, answer);

  testkit::sim_admin(sim_, "fault", {"script.kpxcmd.sleep=3"});
  // The record appears anew once the blocked run's script has started.
  ASSERT_EQ(unlink((sim_.root + "/calls.jsonl").c_str()), 0);
  testkit::RunSpec blocking = spec(query);
  blocking.argv.insert(blocking.argv.begin(),
                       {"/usr/bin/perl", "-MPOSIX", "-e",
                        "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)) or die; "
                        "exec @ARGV or die",
                        "--"});
  testkit::Background bg = testkit::start_program(blocking);
  ASSERT_TRUE(testkit::wait_for_file(sim_.root + "/calls.jsonl", 1, 60));
  kill(bg.pid, SIGTERM);
  r = testkit::wait_program(bg, 60);
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out, kDeclaration);
}

// An answer that goes to a standard output the caller had closed would be
// lost behind a success: each operation that answers there is refused
// before its script runs, and createvm makes no VM.
TEST_F(InventoryRun, ClosedStandardOutputIsRefusedBeforeTheScript) {
  std::vector<AnsweringOperation> cases = answering_operations();
  cases.push_back(
      {{"--sbx", "--operation", "createvm", "--newname", "lost", "--datastore", "datastore1"},
       "keldrake_sbx", 255});
  const int vms = testkit::vm_count(sim_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.log);
    std::string cmd = "exec";
    for (const std::string &word : spec(c.args).argv) cmd += " '" + word + "'";
    testkit::RunSpec s;
    s.argv = {"/bin/sh", "-c", cmd + " >&-"};
    testkit::RunResult r = testkit::run_program(s);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_THAT(new_log(c.log), HasSubstr("error: Standard output was not open when keldrake "
                                          "started; the answer could not reach the caller.\n"));
  }
  EXPECT_TRUE(testkit::script_calls(sim_).empty());
  EXPECT_EQ(testkit::vm_count(sim_), vms);
}

// An answer that never reached the caller is a failure, in each operation.
TEST_F(InventoryRun, FullStandardOutputFailsEachOperation) {
  for (const auto &c : answering_operations()) {
    SCOPED_TRACE(c.log);
    testkit::RunSpec s = spec(c.args);
    s.stdout_file = "/dev/full";
    testkit::RunResult r = testkit::run_program(s);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_THAT(new_log(c.log), HasSubstr("error: Writing the answer to standard output failed: "
                                          "No space left on device\n"));
  }
}

}  // namespace
