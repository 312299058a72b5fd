// The configuration run hands the VM's configuration to the script through
// a private file under /tmp. When that file cannot be written whole (a full
// /tmp, a failed close), the run fails and the file must not stay behind.
// strace makes exactly that call fail in a real keldrake process.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/restore_test_util.h"

namespace {

using namespace restore_testing;

const char kStrace[] = "/usr/bin/strace";
const char kTempPrefix[] = "/tmp/kdk_restore_";

// One call of keldrake's own (not its children's) traced by strace.
struct TracedCall {
  int nth = 0;       // its number among the calls of that system call, from 1
  std::string line;  // strace's line for it
};

// The first call of SYSCALL on the temporary configuration file in the
// trace at TRACE (written with -y, so descriptors show their paths).
TracedCall first_call_on_temp_file(const std::string &trace, const std::string &syscall) {
  std::ifstream in(trace);
  TracedCall call;
  int nth = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(syscall + "(", 0) != 0) continue;
    ++nth;
    if (line.find(std::string("<") + kTempPrefix) != std::string::npos) {
      call.nth = nth;
      call.line = line;
      return call;
    }
  }
  return call;
}

// The path of the file that the descriptor in strace's LINE names.
std::string path_in(const std::string &line) {
  size_t at = line.find('<'), end = line.find('>', at);
  return at == std::string::npos || end == std::string::npos ? ""
                                                               : line.substr(at + 1, end - at - 1);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kStrace, X_OK), 0) << kStrace << " is needed (make deps installs it)";
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
    dir_ = testkit::make_temp_dir("cfgfile");
    jobid_ = test_jobid();
  }
  void TearDown() override { unlink(kdk_restore_map_path(jobid_).c_str()); }

  // The configuration run of CONFIG under strace with STRACE_ARGS; the
  // trace goes to TRACE.
  testkit::RunResult traced_run(const std::vector<std::string> &strace_args,
                                const std::string &trace, const std::string &name,
                                const std::string &config) {
    testkit::RunSpec spec;
    spec.argv = {kStrace, "-y", "-o", trace};
    spec.argv.insert(spec.argv.end(), strace_args.begin(), strace_args.end());
    spec.argv.insert(spec.argv.end(),
                     {sim_.install + "/keldrake", "--restore", "--server", sim_.server,
                      "--username", sim_.user, "--password", base64(sim_.password),
                      "--datastore", "datastore1", "--hostname", "esx-1", "--jobid", jobid_});
    for (const std::string &a : config_run_args(name)) spec.argv.push_back(a);
    spec.stdin_text = config;
    spec.env = {testkit::asan_options_without_leak_check()};
    return testkit::run_program(spec);
  }

  int vm_count() { return testkit::vm_count(sim_); }

  testkit::SimServer sim_;
  std::string dir_, jobid_;
};

TEST_F(ConfigFileTest, FailedWriteOrCloseLeavesNoConfigurationBehind) {
  std::string small = config_xml("src", {{2000, "6000C291-0000-1111-2222-333344445555", MiB}});
  // Larger than the stream's buffer, so the write happens inside fwrite.
  std::string large = small;
  large.insert(large.find("<hardware>"), "<notes>" + std::string(100000, 'n') + "</notes>");
  struct Case {
    const char *what;
    const char *syscall;
    const char *error;
    std::string config;
  };
  const Case cases[] = {
      {"write into a full /tmp", "write", "ENOSPC", large},
      {"write at the flush before the close", "write", "ENOSPC", small},
      {"failed close", "close", "EIO", small},
  };
  int run = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "vm" + std::to_string(run);
    std::string probe = dir_ + "/probe-" + std::to_string(run);
    std::string trace = dir_ + "/trace-" + std::to_string(run++);
    // A clean run first, to learn which call of the system call it is.
    testkit::RunResult clean =
        traced_run({"-e", std::string("trace=") + c.syscall}, probe, name + "-probe", c.config);
    ASSERT_EQ(parse_doc(clean.err).status, "success") << clean.err;
    TracedCall target = first_call_on_temp_file(probe, c.syscall);
    ASSERT_GT(target.nth, 0) << "no " << c.syscall << " on the configuration file";

    testkit::RunResult r = traced_run(
        {"-e", std::string("trace=") + c.syscall, "-e",
         std::string("inject=") + c.syscall + ":error=" + c.error + ":when=" +
             std::to_string(target.nth)},
        trace, name, c.config);
    TracedCall failed = first_call_on_temp_file(trace, c.syscall);
    ASSERT_NE(failed.line.find("(INJECTED)"), std::string::npos)
        << "the failure missed the configuration file: " << failed.line;
    std::string path = path_in(failed.line);
    ASSERT_EQ(path.rfind(kTempPrefix, 0), 0u) << failed.line;

    Doc d = parse_doc(r.err);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(d.status, "failure") << r.err;
    EXPECT_EQ(d.error, "Failed to create vm.");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the configuration stays behind in " << path;
    unlink(path.c_str());
    EXPECT_EQ(vm_count(), run) << "only the clean runs may have created a VM";
  }
}

}  // namespace
