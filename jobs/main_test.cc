// keldrake as a caller starts it: a real child process in a private copy of
// the install directory, so that its logs/ belong to this test alone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/testkit/sim_test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The mask test checks that neither this base64 text nor its decoded text appears in the log.
constexpr char kSecret64[] = "c2EkusO3NMOlwQUd";  // "secret-value"
constexpr char kGuest64[] = "Z3Vlc3QtdmFsdWU=";   // "guest-value"

// keldrake and libs/ copied into a fresh directory; the program finds its
// logs/ beside itself.
struct Install {
  // Log paths and expected log lines are built as dir + "/logs/" and dir + "/", so a trailing
  // slash here would double the separator.
  std::string dir;  // no trailing slash
  std::string exe;  // dir + "/" + name
};

// Creates a fresh temp directory named by tag and optionally nests subdir inside it. It copies the
// staged libs tree there, then copies the keldrake binary under the given name. Copy failures are
// non-fatal expectations, so the test goes on and reports them.
Install private_install(const std::string &tag, const std::string &name = "keldrake",
                        const std::string &subdir = "") {
  Install in;
  std::string base = testkit::make_temp_dir(tag);
  // If no temp directory could be made, the returned Install has an empty dir and exe.
  if (base.empty()) return in;
  in.dir = subdir.empty() ? base : base + "/" + subdir;
  // Each call overwrites ec, so each EXPECT reflects only the call just before it.
  std::error_code ec;
  fs::create_directories(in.dir, ec);
  fs::copy(testkit::stage_path("libs"), in.dir + "/libs", fs::copy_options::recursive, ec);
  EXPECT_FALSE(ec) << "copy libs: " << ec.message();
  in.exe = in.dir + "/" + name;
  // Copying under name lets the help test rename the program and see which name the usage shows.
  fs::copy_file(testkit::stage_path("keldrake"), in.exe, ec);
  EXPECT_FALSE(ec) << "copy keldrake: " << ec.message();
  return in;
}

// Puts the install's binary first in argv, appends args after it, and waits up to 120 seconds.
testkit::RunResult run(const Install &in, const std::vector<std::string> &args) {
  testkit::RunSpec spec;
  spec.argv = {in.exe};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout_seconds = 120;
  return testkit::run_program(spec);
}

// A log that was never created reads as an empty string.
std::string read_log(const Install &in, const std::string &name) {
  std::string path = in.dir + "/logs/" + name + ".log";
  return fs::exists(path) ? testkit::read_file(path) : std::string();
}

// Returns the sorted file names in logs/, so tests can compare them with an ordered list. A
// missing directory sets ec and gives an empty list instead of throwing.
std::vector<std::string> log_names(const Install &in) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(in.dir + "/logs", ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Server, username and base64 password; tests append their own options after these.
std::vector<std::string> login(void) {
  return {"--server", "vc1", "--username", "admin", "--password", kSecret64};
}

// Takes a by value, so the caller's vector is extended on a copy and stays unchanged.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// --restoredata with a UUID but no operation flag exits 0 with no output and opens only the main
// log.
TEST(KeldrakeProcess, NoOperationDoesNothingAndExitsZero) {
  Install in = private_install("noop");
  testkit::RunResult r = run(in, with(login(), {"--restoredata", "--UUID", "u1"}));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(log_names(in), ::testing::ElementsAre("keldrake.log"));
  std::string log = read_log(in, "keldrake");
  // The start-up lines, in the order they are written.
  size_t at = 0;
  // Each line is searched from the end of the previous match, so the checks pass only if the lines
  // appear in this order, with other lines allowed between them. The install path appears twice:
  // once as argv[0] and once, with a trailing slash, as exe_directory.
  for (const std::string &line :
       {std::string("keldrake starting up.\n"), "arg: " + in.exe + "\n",
        std::string("arg: --server\n"), std::string("arg: --restoredata\n"),
        std::string("arg: u1\n"), "exe_directory set to " + in.dir + "/\n"}) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after byte " << at << " of\n" << log;
    at = found + line.size();
  }
}

// Descriptors leaked by the caller are closed before anything else and
// reported once the log is open, after the start-up lines.
TEST(KeldrakeProcess, StrayDescriptorsAreClosedAndReportedAfterStartUp) {
  Install in = private_install("fds");
  testkit::RunSpec spec;
  // The shell opens descriptors 7 and 9, then execs keldrake in its own place so keldrake inherits
  // both. Here $0 is in.exe and $@ holds the remaining arguments.
  spec.argv = {"/bin/sh", "-c", "exec 7</dev/null 9</dev/null; exec \"$0\" \"$@\"", in.exe};
  // Descriptor 9 is named by --fd and 7 by no option; the check below needs 7 to be the first one
  // listed as closed.
  std::vector<std::string> args = with(login(), {"--fd", "9"});
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  testkit::RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string log = read_log(in, "keldrake");
  size_t dir_line = log.find("exe_directory set to");
  size_t closed = log.find("info: closed stray descriptors: 7");
  ASSERT_NE(closed, std::string::npos) << log;
  // If the exe_directory line were missing, dir_line would be npos, the largest value, so this
  // check would fail too.
  EXPECT_LT(dir_line, closed);
}

// The whole directory, however long, becomes the install directory.
TEST(KeldrakeProcess, LongInstallDirectoryIsKeptWhole) {
  // The 90 'd' characters and the other path parts push the install path past 100 characters.
  std::string deep = "a-directory-name-of-some-length/" + std::string(90, 'd') + "/keldrake-bin";
  Install in = private_install("deep", "keldrake", deep);
  // The directory plus its trailing slash must be over 100 characters, so the expected
  // exe_directory line carries a path longer than that.
  ASSERT_GT(in.dir.size() + 1, 100u);
  testkit::RunResult r = run(in, login());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(read_log(in, "keldrake"), HasSubstr("exe_directory set to " + in.dir + "/\n"));
}

TEST(KeldrakeProcess, HelpPrintsTheUsageUnderTheNameItWasStartedBy) {
  // Exit status 1 with an empty stdout: the usage goes only to stderr, and the log records the h
  // option as an error.
  Install in = private_install("help", "kdk-renamed");
  testkit::RunResult r = run(in, with(login(), {"--help"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("usage: kdk-renamed [ options ]\n"
                                           " --kpxcmd <arg>         :  operation to perform"));
  EXPECT_THAT(r.err,
              ::testing::EndsWith(" --bootdisknumber <arg> :  boot disk number (for SBX)\n"));
  EXPECT_THAT(read_log(in, "keldrake"), HasSubstr("error: kdk-renamed: getopt(): h\n"));
}

TEST(KeldrakeProcess, OptionErrorsReachStandardErrorAheadOfTheUsage) {
  // The password is not valid base64, and --backup and --restore are given together. Each problem
  // gets its own stderr line, in the order shown, before the usage.
  Install in = private_install("opterr");
  testkit::RunResult r = run(in, {"--server", "vc1", "--username", "u", "--password", "not*64",
                                  "--backup", "--restore"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith(
                         "base64_decode failed: supplied password not valid base64\n"
                         "keldrake: you specified an incompatibile combination of parameters\n"
                         "keldrake: datastore name, hostname, and jobid are required for restore\n"
                         "usage: keldrake [ options ]\n"));
  // Nothing of an operation ran.
  EXPECT_THAT(log_names(in), ::testing::ElementsAre("keldrake.log"));
}

TEST(KeldrakeProcess, VersionPrintsTheBannerAndWinsOverErrors) {
  Install in = private_install("version");
  // Neither the login options nor the usage matter here. The banner alone reaches stdout, yet the
  // log still holds the missing-server error, so option checks ran before the version ended the
  // run.
  testkit::RunResult r = run(in, {"--version", "--help"});
  EXPECT_EQ(r.exit_status, 0);
  // A month abbreviation, a space-padded day, a four-digit year and an hh:mm:ss time, then a
  // compiler description in parentheses.
  EXPECT_THAT(r.out, ::testing::MatchesRegex("keldrake compiled [A-Z][a-z][a-z] [ 123][0-9] "
                                             "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(CC .+\\)\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(read_log(in, "keldrake"), HasSubstr("you must provide a server address"));
}

// Every spelling the option parser accepts; the secret must appear nowhere
// in the log, and each value is replaced where it stood.
TEST(KeldrakeProcess, PasswordsNeverReachTheLog) {
  const std::string s = kSecret64, g = kGuest64;
  // Separate, attached with =, short, short attached and abbreviated forms. The --pass, --GOSp and
  // --passw rows show that shortened long names are accepted.
  const std::vector<std::vector<std::string>> spellings = {
      {"--password", s, "--GOSpassword", g},
      {"--password=" + s, "--GOSpassword=" + g},
      {"-p", s, "-n", g},
      {"-p" + s, "-n" + g},
      {"--pass", s, "--GOSp", g},
      {"--passw=" + s, "--GOSpass=" + g},
  };
  // All six runs share one install, so they append to the same keldrake.log and the checks below
  // cover every run at once.
  Install in = private_install("mask");
  for (const auto &spelling : spellings) {
    SCOPED_TRACE(spelling[0]);
    testkit::RunResult r = run(in, with({"--server", "vc1", "--username", "admin"}, spelling));
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  std::string log = read_log(in, "keldrake");
  EXPECT_THAT(log, Not(HasSubstr(s)));
  EXPECT_THAT(log, Not(HasSubstr(g)));
  EXPECT_THAT(log, Not(HasSubstr("secret-value")));
  EXPECT_THAT(log, Not(HasSubstr("guest-value")));
  // A value given as a separate argument leaves its option's line as it is. An attached value has
  // only the part after = or after the short letter replaced by <password masked>.
  for (const char *shown : {"arg: --password\n", "arg: --password=<password masked>\n",
                            "arg: -p\n", "arg: -p<password masked>\n", "arg: --pass\n",
                            "arg: --passw=<password masked>\n", "arg: --GOSpassword\n",
                            "arg: --GOSpassword=<password masked>\n", "arg: -n\n",
                            "arg: -n<password masked>\n", "arg: --GOSp\n",
                            "arg: --GOSpass=<password masked>\n"})
    EXPECT_THAT(log, HasSubstr(shown));
}

// Which log each option set opens: the first row of the dispatch order wins.
// The private install has no management script, so each operation ends at
// once; only its log matters here.
TEST(KeldrakeProcess, DispatchOpensTheLogOfTheFirstOperationThatApplies) {
  // Each case gives the options added after login and the log files expected afterwards, in sorted
  // order to match log_names.
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> logs;
  } cases[] = {
      {{"--kpxcmd", "get_vm_info", "--disklist", "--sbx", "--operation", "poweron"},
       {"keldrake.log", "keldrake_mgmt.log"}},
      {{"--disklist", "--backup", "--UUID", "u1"}, {"keldrake.log", "keldrake_disk.log"}},
      {{"--sbx", "--operation", "ispoweredon", "--containertype", "Folder"}, {"keldrake.log"}},
      {{"--sbx", "--operation", "ispoweredoff"}, {"keldrake.log"}},
      {{"--sbx", "--operation", "IsPoweredOn"}, {"keldrake.log", "keldrake_sbx.log"}},
      {{"--sbx", "--UUID", "u1"}, {"keldrake.log", "keldrake_sbx.log"}},  // no --operation
      {{"--containertype", "Folder", "--containername", "f1"},
       {"keldrake.log", "keldrake_container_vms.log"}},
  };
  // Lowercase ispoweredon and ispoweredoff open no sbx log while IsPoweredOn does, so the
  // power-state match is case-sensitive. --containertype beside --sbx still takes the sbx path.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    // A fresh install per case keeps logs from earlier cases out of the comparison.
    Install in = private_install("dispatch");
    testkit::RunResult r = run(in, with(login(), c.options));
    EXPECT_EQ(log_names(in), c.logs) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_THAT(read_log(in, "keldrake"), HasSubstr("exe_directory set to"));
  }
  // A separate run checks that the power-state query writes its reason for opening no log into the
  // main log.
  Install in = private_install("powerstate");
  run(in, with(login(), {"--sbx", "--operation", "ispoweredon"}));
  EXPECT_THAT(read_log(in, "keldrake"),
              HasSubstr("Not initializing logging for ispoweredon operation\n"));
}

// GET_VM_INFO matches no entry in the exact-match command table, so the operation returns -1,
// which as an 8-bit exit status is 255.
TEST(KeldrakeProcess, OperationFailureOfMinusOneGives255) {
  Install in = private_install("status");
  testkit::RunResult r = run(in, with(login(), {"--kpxcmd", "GET_VM_INFO"}));
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.signal, 0);
}

// A stand-in script that reports its start, then answers late, keeps
// keldrake inside an operation long enough to look at it from outside.
void write_slow_script(const Install &in) {
  // The script, placed in the install directory, touches script-started beside itself and then
  // waits 5 seconds before printing a minimal response.
  std::string path = in.dir + "/osk-vsphere.pl";
  testkit::write_file(path,
                      "#!/bin/sh\n"
                      "touch \"$(dirname \"$0\")/script-started\"\n"
                      "sleep 5\n"
                      "echo '<vsphere_response/>'\n");
  // The script needs its execute bits set, since it is run directly through its #! line.
  chmod(path.c_str(), 0755);
}

// /proc cmdline separates arguments with NUL bytes, and turning them into spaces gives one
// searchable string.
std::string proc_cmdline(pid_t pid) {
  std::string text = testkit::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char &c : text)
    if (c == '\0') c = ' ';
  return text;
}

TEST(KeldrakeProcess, PasswordsAreBlankedInTheProcessList) {
  Install in = private_install("cmdline");
  write_slow_script(in);
  testkit::RunSpec spec;
  spec.argv = {in.exe, "--server", "vc1", "--username", "admin",
               "--password=" + std::string(kSecret64), "-n", kGuest64, "--backup",
               "--UUID", "u1", "--appaware", "NO"};
  testkit::Background bg = testkit::start_program(spec);
  ASSERT_GT(bg.pid, 0);
  ASSERT_TRUE(testkit::wait_for_file(in.dir + "/script-started", 0, 60));
  // The command line is read only after the script has started, that is, while keldrake is inside
  // the operation.
  std::string cmdline = proc_cmdline(bg.pid);
  kill(bg.pid, SIGTERM);  // no need to wait for the answer
  testkit::wait_program(bg, 120);
  // Each 16-character base64 value becomes 16 x's: the attached one after = and the separate one
  // where it stood, so every argument keeps its length.
  EXPECT_THAT(cmdline, HasSubstr("--server vc1 --username admin --password=xxxxxxxxxxxxxxxx -n "
                                 "xxxxxxxxxxxxxxxx --backup --UUID u1"));
}

TEST(KeldrakeProcess, SigtermDuringAnOperationDoesNotEndTheProcessBySignal) {
  Install in = private_install("sigterm");
  write_slow_script(in);
  testkit::RunSpec spec;
  spec.argv = {in.exe, "--server", "vc1", "--username", "admin", "--password", kSecret64,
               "--backup", "--UUID", "u1", "--appaware", "NO"};
  testkit::Background bg = testkit::start_program(spec);
  ASSERT_GT(bg.pid, 0);
  ASSERT_TRUE(testkit::wait_for_file(in.dir + "/script-started", 0, 60));
  // Two SIGTERMs in a row. The run should still end through its own exit path.
  ASSERT_EQ(kill(bg.pid, SIGTERM), 0);
  ASSERT_EQ(kill(bg.pid, SIGTERM), 0);
  testkit::RunResult r = testkit::wait_program(bg, 120);
  // A zero signal with an exit status other than -1 shows the process exited by itself and was not
  // killed.
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.exit_status, -1);
  // The run reached its regular end: the resource usage follows the operation.
  EXPECT_THAT(read_log(in, "keldrake_backup"), HasSubstr("info: rusage: "));
}

}  // namespace
