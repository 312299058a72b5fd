// vddk-probe as a user runs it: from an install that `vsphere-sim init`
// made, against the simulated server, with faults injected in the
// stand-in library. Output is compared line by line, the dump byte for
// byte with what was written to the disk.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/testkit/sim_test_util.h"

namespace {

constexpr const char *kDiskPath = "[datastore1] probe/probe.vmdk";

const std::string kUsage =
    "usage:\n"
    " --server 192.0.2.10\n"
    " --username root\n"
    " --password examplepw1\n"
    " --vmxspec moref=1072\n"
    " --vmxpath \"[Datastore2] CentOS/CentOS.vmdk\"\n";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Eight fields of two, one blank between: a byte below 0x10 as a blank
// and one lowercase hex digit, any other as two without a leading zero.
bool dump_line_form(const std::string &line) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (line.size() != 8 * 3 - 1) return false;
  for (size_t f = 0; f < line.size(); f += 3) {
    if (f > 0 && line[f - 1] != ' ') return false;
    if (!hex(line[f + 1])) return false;
    if (line[f] != ' ' && (!hex(line[f]) || line[f] == '0')) return false;
  }
  return true;
}

// The 512 bytes that 64 dump lines starting at FIRST show.
std::string bytes_of_dump(const std::vector<std::string> &lines, size_t first) {
  std::string out;
  for (size_t i = first; i < first + 64 && i < lines.size(); i++) {
    EXPECT_TRUE(dump_line_form(lines[i])) << "dump line " << i - first << ": " << lines[i];
    for (size_t f = 0; f + 2 <= lines[i].size(); f += 3)
      out += static_cast<char>(strtoul(lines[i].substr(f, 2).c_str(), nullptr, 16));
  }
  return out;
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
    uuid_ = testkit::sim_admin(sim_, "create-vm", {"--name", "probe", "--disk", "4"});
    ASSERT_FALSE(uuid_.empty());
    testkit::sim_admin(sim_, "write", {"--vm", uuid_, "--disk", "2000", "--offset", "0",
                                       "--length", "4096", "--seed", "9"});
    std::string file = testkit::sim_admin(sim_, "disk-file", {"--vm", uuid_, "--disk", "2000"});
    sector0_ = testkit::read_file(file).substr(0, 512);
    ASSERT_EQ(sector0_.size(), 512u);
  }

  // The five required options, good for the simulated server.
  std::vector<std::string> good_args() const {
    return {"--server", sim_.server, "--vmxspec", "moref=vm-1", "--username", sim_.user,
            "--password", sim_.password, "--vmxpath", kDiskPath};
  }

  testkit::RunSpec spec(const std::vector<std::string> &args) const {
    testkit::RunSpec s;
    s.argv = {sim_.install + "/vddk-probe"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.timeout_seconds = 60;
    return s;
  }

  testkit::RunResult probe(const std::vector<std::string> &args) const {
    return testkit::run_program(spec(args));
  }

  std::string opens() const { return testkit::read_file(sim_.root + "/vddk-opens.log"); }

  // A complete run's 69 lines: three results of 0, the first sector, the
  // key query's 0 and the first key.
  void expect_complete_run(const testkit::RunResult &r, const std::string &sector) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 69u) << r.out;
    EXPECT_EQ(lines[0], "connect error: 0");
    EXPECT_EQ(lines[1], "open error: 0");
    EXPECT_EQ(lines[2], "read error: 0");
    EXPECT_EQ(bytes_of_dump(lines, 3), sector);
    EXPECT_EQ(lines[67], "getmetadatakeys error: 0");
    EXPECT_EQ(lines[68], "adapterType");
    EXPECT_EQ(r.out.back(), '\n');
  }

  testkit::SimServer sim_;
  std::string uuid_;
  std::string sector0_;  // what `vsphere-sim write` put at the start of the disk
};

TEST_F(Probe, CompleteRunShowsTheFirstSectorAndKeyOverAReadOnlyOpen) {
  testkit::RunResult r = probe(good_args());
  expect_complete_run(r, sector0_);
  EXPECT_EQ(opens(), std::string("flags=4 ") + kDiskPath + "\n");
  testkit::expect_no_vddk_misuse(sim_);
}

TEST_F(Probe, WritemodeOpensWritable) {
  std::vector<std::string> args = good_args();
  args.push_back("--writemode");
  expect_complete_run(probe(args), sector0_);
  EXPECT_EQ(opens(), std::string("flags=0 ") + kDiskPath + "\n");
}

// Each of these still makes a complete run: the last --server wins, and a
// word that is no option is passed over.
TEST_F(Probe, RepeatedOptionAndStrayWordStillRun) {
  std::vector<std::string> twice = good_args();
  twice.insert(twice.begin(), {"--server", "not-the-server"});
  expect_complete_run(probe(twice), sector0_);
  std::vector<std::string> stray = good_args();
  stray.insert(stray.begin() + 4, "notes.txt");
  expect_complete_run(probe(stray), sector0_);
}

TEST_F(Probe, OptionErrorsPrintTheirMessagesAndUsage) {
  const std::string missing_vmxspec = "you must provide a vmxspec (i.e. \"moref=32\")\n";
  auto without = [this](const std::string &option) {
    std::vector<std::string> args = good_args(), out;
    for (size_t i = 0; i < args.size(); i += 2)
      if (args[i] != option) out.insert(out.end(), {args[i], args[i + 1]});
    return out;
  };
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string diagnostic;  // the parser's own, before the tool's texts; "" for none
    std::string messages;    // the tool's texts before the usage
  } cases[] = {
      {"no options", {}, "",
       "you must provide a server address\n"
       "you must provide a password\n"
       "you must provide a username\n"
       "you must provide a vmxpath (i.e. \"[Storage1] DemoCent/DemoCent.vmdk\"\n" +
           missing_vmxspec},
      {"vmxspec missing", without("--vmxspec"), "", missing_vmxspec},
      {"unknown option", [&] {
         auto a = good_args();
         a.push_back("--bogus");
         return a;
       }(),
       "--bogus", "unknown option\n"},
      {"argument missing", [&] {
         auto a = without("--server");
         a.push_back("--server");
         return a;
       }(),
       "--server", "unknown option\nyou must provide a server address\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RunResult r = probe(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string tail = c.messages + kUsage + "invalid arguments\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    const std::string before = r.err.substr(0, r.err.size() - tail.size());
    if (c.diagnostic.empty())
      EXPECT_EQ(before, "");
    else
      EXPECT_NE(before.find(c.diagnostic), std::string::npos) << r.err;
  }
  EXPECT_EQ(access((sim_.root + "/vddk-opens.log").c_str(), F_OK), -1);
}

// The open is still tried, on the null connection, and fails; each value
// is shown by its low 32 bits as a signed number.
TEST_F(Probe, FailedConnectIsShownAndTheOpenFails) {
  struct Case {
    const char *code;
    const char *shown;
  } cases[] = {{"18", "18"}, {"4294967295", "-1"}, {"4294967314", "18"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    testkit::sim_admin(sim_, "fault", {std::string("vddk.connect.code=") + c.code});
    testkit::RunResult r = probe(good_args());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, std::string("connect error: ") + c.shown + "\nopen error: 3\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Probe, FailedOpenEndsTheRunAfterItsLine) {
  testkit::sim_admin(sim_, "fault", {"vddk.open.code=16064"});
  testkit::RunResult r = probe(good_args());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "connect error: 0\nopen error: 16064\n");
}

TEST_F(Probe, LostOutputFailsTheRun) {
  testkit::RunSpec s = spec(good_args());
  s.stdout_file = "/dev/full";
  testkit::RunResult r = testkit::run_program(s);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "vddk-probe: the results could not be written to standard output: "
            "No space left on device\n");
}

TEST_F(Probe, FailedReadIsShownAndTheRunGoesOnOverZeros) {
  testkit::sim_admin(sim_, "fault", {"vddk.read.code=16000"});
  testkit::RunResult r = probe(good_args());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 69u) << r.out;
  EXPECT_EQ(lines[2], "read error: 16000");
  EXPECT_EQ(bytes_of_dump(lines, 3), std::string(512, '\0'));
  EXPECT_EQ(lines[3], " 0  0  0  0  0  0  0  0");
  EXPECT_EQ(lines[67], "getmetadatakeys error: 0");
  EXPECT_EQ(lines[68], "adapterType");
}

// The connect fault holds the tool after its parsing long enough to look
// at its command line as another user would.
TEST_F(Probe, PasswordLeavesTheProcessList) {
  testkit::sim_admin(sim_, "fault", {"vddk.connect.sleep=3"});
  testkit::Background bg = testkit::start_program(spec(good_args()));
  ASSERT_GT(bg.pid, 0);
  const std::string cmdline_path = "/proc/" + std::to_string(bg.pid) + "/cmdline";
  const std::string blanked = "--password" + std::string(1, '\0') +
                              std::string(sim_.password.size(), 'x') + std::string(1, '\0');
  std::string cmdline;
  for (int i = 0; i < 100; i++) {
    cmdline = testkit::read_file(cmdline_path);
    if (cmdline.find(blanked) != std::string::npos) break;
    usleep(20000);
  }
  EXPECT_NE(cmdline.find(blanked), std::string::npos);
  EXPECT_EQ(cmdline.find(sim_.password), std::string::npos);
  EXPECT_NE(cmdline.find(kDiskPath), std::string::npos) << "the other arguments stay";
  expect_complete_run(testkit::wait_program(bg, 60), sector0_);
}

}  // namespace
