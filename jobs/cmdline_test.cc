/*
 * Tests parseArguments together with the real log: each parse runs with standard output and
 * standard error captured, and the error lines that the call added are read back from the test's
 * log file. The fixture clears every option variable and opens a log of its own for each test,
 * then closes and deletes it. A parameterised table covers the validity checks (log lines, the
 * text ahead of the usage, the result). Further tests cover getopt_long's diagnostics, the program
 * name in messages, stored and repeated values, both spellings of each option with an argument,
 * password blanking in argv, and --version in a death test.
 */
#include "jobs/cmdline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/globals.h"
#include "misc/misc.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kSecret64[] = "c2VjcmV0";  // "secret"
constexpr char kGuest64[] = "Z3Vlc3Q=";   // "guest"

// Everything one parse call leaves behind, read once the call has returned.
struct ParseRun {
  int rc = 0;
  std::string out;                    // standard output
  std::string err;                    // standard error
  std::vector<std::string> errors;    // error lines written to the log
  std::vector<std::string> words;     // argv words afterwards, in the order given
};

// A log file that does not exist yet counts as empty, so reading then starts at its first byte.
long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Texts of the error-level lines of the log from byte FROM on.
std::vector<std::string> error_lines(const std::string &path, long from) {
  // Reading from byte FROM keeps lines logged by earlier parse calls in the same test out of the
  // result; a line without the tag is skipped, and only the text after the tag is kept.
  std::ifstream in(path);
  in.seekg(from);
  std::vector<std::string> lines;
  std::string line;
  const std::string tag = "] error: ";
  while (std::getline(in, line)) {
    size_t at = line.find(tag);
    if (at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
  }
  return lines;
}

class CmdlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values left by an earlier test would otherwise make a missing option look given; the flag
    // variables are zeroed here too, so every test starts with all options unset.
    free_arguments();
    arg_backup = arg_restore = arg_restoredata = arg_version = arg_disklist = arg_sbx = 0;
    // The expected messages begin with this name, and so does the usage text.
    progName = "keldrake";
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The pid and the test name keep each run's log apart; parameterised test names hold a slash,
    // which is replaced so the name stays one path component.
    std::string name = std::string("cmdline_test-") + info->name() + "-" +
                       std::to_string(getpid());
    for (char &c : name)
      if (c == '/') c = '_';
    init_logging(name.c_str(), log_rotation);
    log_path_ = log_file_path();
    // ASSERT in SetUp ends the test here, since every check reads this file.
    ASSERT_FALSE(log_path_.empty());
  }
  void TearDown() override {
    close_logging();
    unlink(log_path_.c_str());
    free_arguments();
  }

  // Each word gets a writable, null-ended buffer of its own, because parseArguments overwrites
  // password values in place; store keeps the buffers alive for the whole call, and argv ends with
  // a null pointer as a main argument list does.
  ParseRun parse(const std::vector<std::string> &args) {
    std::vector<std::vector<char>> store;
    store.emplace_back(std::vector<char>{'k', 'e', 'l', 'd', 'r', 'a', 'k', 'e', '\0'});
    for (const std::string &a : args) {
      store.emplace_back(a.begin(), a.end());
      store.back().push_back('\0');
    }
    std::vector<char *> argv;
    for (auto &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);

    ParseRun r;
    // Taken before the call, so that only this call's lines are read back.
    long from = file_size(log_path_);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.rc = parseArguments(static_cast<int>(store.size()), argv.data());
    r.err = ::testing::internal::GetCapturedStderr();
    r.out = ::testing::internal::GetCapturedStdout();
    r.errors = error_lines(log_path_, from);
    // Read from the buffers, not from argv: getopt_long may reorder the pointers in argv, but each
    // buffer still holds its own word, so blanking shows in the order given; index 0, the program
    // name, is skipped.
    for (size_t i = 1; i < store.size(); i++) r.words.emplace_back(store[i].data());
    return r;
  }

  std::string log_path_;
};

// The smallest command line that passes every check.
std::vector<std::string> base_args(void) {
  return {"--server", "vc1", "--username", "admin", "--password", kSecret64};
}

// Takes A by value, so the caller's list is left unchanged.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Each check of the command line: what reaches the log, what reaches
// standard error ahead of the usage text, and the result.
struct CheckCase {
  const char *label;
  std::vector<std::string> args;
  std::vector<std::string> log;  // error lines, in order
  std::string err_head;          // standard error before the usage text
  bool usage;                    // usage text printed, result -1
};

// Test names and failures show the label, not the bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.label; }


class CmdlineCheckTest : public CmdlineTest, public ::testing::WithParamInterface<CheckCase> {};

// Standard output must stay empty on every path here, the usage text included, which goes to
// standard error.
TEST_P(CmdlineCheckTest, LogsReportsAndDecides) {
  const CheckCase &c = GetParam();
  ParseRun r = parse(c.args);
  EXPECT_THAT(r.errors, ElementsAreArray(c.log));
  EXPECT_EQ(r.err, c.err_head + (c.usage ? usage_text() : std::string()));
  EXPECT_EQ(r.rc, c.usage ? -1 : 0);
  EXPECT_THAT(r.out, IsEmpty());
}

// The standard error text differs from the log text, so both are checked separately.
const char kNotBase64[] = "base64_decode failed: supplied password not valid base64";
const char kIncompatLog[] = "keldrake: you specified an incompatible combination of parameters";
const char kIncompatErr[] =
    "keldrake: you specified an incompatibile combination of parameters\n";
const char kRestoreReq[] = "keldrake: datastore name, hostname, and jobid are required for restore";

// The rows show that each check reports on its own: one missing password logs two lines, and
// nothing logs three. Only --backup and --restore are weighed against other operations; help and a
// byte that equals a flag option's value are logged by the getopt branch, the byte in hex.
INSTANTIATE_TEST_SUITE_P(
    Checks, CmdlineCheckTest,
    ::testing::Values(
        CheckCase{"valid", base_args(), {}, "", false},
        CheckCase{"no_server",
                  {"--username", "admin", "--password", kSecret64},
                  {"keldrake: you must provide a server address"}, "", true},
        CheckCase{"no_password",
                  {"--server", "vc1", "--username", "admin"},
                  {"keldrake: you must provide a password",
                   "keldrake: you must provide a username and password"},
                  "", true},
        CheckCase{"no_username",
                  {"--server", "vc1", "--password", kSecret64},
                  {"keldrake: you must provide a username and password"}, "", true},
        CheckCase{"nothing",
                  {},
                  {"keldrake: you must provide a server address",
                   "keldrake: you must provide a password",
                   "keldrake: you must provide a username and password"},
                  "", true},
        CheckCase{"password_not_base64",
                  {"--server", "vc1", "--username", "admin", "--password", "sec!"},
                  {kNotBase64}, std::string(kNotBase64) + "\n", true},
        CheckCase{"guest_password_not_base64", with(base_args(), {"--GOSpassword", "abc"}),
                  {kNotBase64}, std::string(kNotBase64) + "\n", true},
        CheckCase{"both_passwords_bad",
                  {"--server", "vc1", "--username", "u", "-p", "x", "-n", "y"},
                  {kNotBase64, kNotBase64},
                  std::string(kNotBase64) + "\n" + kNotBase64 + "\n", true},
        CheckCase{"backup_restore_without_datastore",
                  with(base_args(), {"--backup", "--restore"}),
                  {kIncompatLog, kRestoreReq},
                  std::string(kIncompatErr) + kRestoreReq + "\n", true},
        CheckCase{"backup_kpxcmd", with(base_args(), {"--backup", "--kpxcmd", "get_vm_info"}),
                  {kIncompatLog}, kIncompatErr, true},
        CheckCase{"restore_kpxcmd",
                  with(base_args(), {"--restore", "--kpxcmd", "x", "--datastore", "ds",
                                     "--hostname", "h", "--jobid", "7"}),
                  {kIncompatLog}, kIncompatErr, true},
        CheckCase{"restore_missing_jobid",
                  with(base_args(), {"--restore", "--datastore", "ds", "--hostname", "h"}),
                  {kRestoreReq}, std::string(kRestoreReq) + "\n", true},
        CheckCase{"restore_complete",
                  with(base_args(), {"--restore", "--datastore", "ds", "--hostname", "h",
                                     "--jobid", "7", "--restoredata"}),
                  {}, "", false},
        CheckCase{"operations_never_weighed",
                  with(base_args(), {"--kpxcmd", "x", "--disklist", "--sbx",
                                     "--containertype", "Folder"}),
                  {}, "", false},
        CheckCase{"help", with(base_args(), {"--help"}), {"keldrake: getopt(): h"}, "", true},
        CheckCase{"short_help", with(base_args(), {"-h"}), {"keldrake: getopt(): h"}, "", true},
        CheckCase{"short_V_has_no_effect", with(base_args(), {"-V"}), {}, "", false},
        CheckCase{"flag_value_as_letter", with(base_args(), {"-\x01"}),
                  {"keldrake: getopt(): 0x01"}, "", true},
        CheckCase{"stray_words", with(base_args(), {"one", "two"}),
                  {"keldrake: unknown argument: one", "keldrake: unknown argument: two"}, "",
                  true}),
    [](const ::testing::TestParamInfo<CheckCase> &p) { return std::string(p.param.label); });

// Every parser error logs the same fixed line; what sets the cases apart is getopt_long's own
// message, which comes ahead of the usage text.
TEST_F(CmdlineTest, ParserDiagnosticsGoToStandardErrorBeforeUsage) {
  struct Case {
    std::vector<std::string> extra;
    const char *diagnostic;  // part of getopt_long's own message
  } cases[] = {
      {{"--bogus"}, "unrecognized option"},
      {{"--re"}, "ambiguous"},           // --restore or --restoredata
      {{"--disk"}, "ambiguous"},         // --disklist or --disksize
      {{"-Z"}, "invalid option"},
      {{"--jobid"}, "requires an argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra[0]);
    // The previous case's values would stay stored otherwise.
    free_arguments();
    ParseRun r = parse(with(base_args(), c.extra));
    EXPECT_EQ(r.rc, -1);
    EXPECT_THAT(r.errors, ElementsAreArray({"keldrake: getopt(): unknown option"}));
    // The usage text begins at this line; whatever comes before it is getopt_long's.
    size_t usage_at = r.err.find("usage: keldrake [ options ]\n");
    ASSERT_NE(usage_at, std::string::npos);
    EXPECT_THAT(r.err.substr(0, usage_at), HasSubstr(c.diagnostic));
    EXPECT_EQ(r.err.substr(usage_at), usage_text());
  }
}

// The stray word is reported with the fixed name, while the missing-server line uses progName; the
// stray word is also logged before that line.
TEST_F(CmdlineTest, MessagesNameTheProgramButStrayWordsTheFixedWord) {
  progName = "kdk-renamed";
  ParseRun r = parse({"--username", "u", "--password", kSecret64, "leftover"});
  EXPECT_THAT(r.errors, ElementsAreArray({"keldrake: unknown argument: leftover",
                                          "kdk-renamed: you must provide a server address"}));
  EXPECT_THAT(r.err, ::testing::StartsWith("usage: kdk-renamed [ options ]\n"));
}

// Covers an abbreviated long name, the "=value" form, short letters and a repeat: --server was
// given twice, and the later "vc1" is what stays.
TEST_F(CmdlineTest, StoresValuesDecodesPasswordsAndKeepsTheLastRepeat) {
  ParseRun r = parse({"--serv", "first", "--server=vc1", "-u", "admin", "--password", kSecret64,
                      "--GOSpassword", kGuest64, "--UUID", "42", "--fd=5", "-t", "NO",
                      "--bootdisknumber", "2", "--backup", "--disklist", "--sbx"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(arg_server, "vc1");
  EXPECT_EQ(arg_username, "admin");
  EXPECT_EQ(arg_password, "secret");
  EXPECT_EQ(arg_gospassword, "guest");
  EXPECT_EQ(arg_uuid, "42");
  EXPECT_EQ(arg_fd, "5");
  EXPECT_EQ(arg_template, "NO");
  EXPECT_EQ(arg_boot_disk_number, "2");
  EXPECT_EQ(arg_backup, 1);
  EXPECT_EQ(arg_disklist, 1);
  EXPECT_EQ(arg_sbx, 1);
  EXPECT_EQ(arg_restore, 0);
  EXPECT_FALSE(arg_jobid.has_value());

  free_arguments();
  EXPECT_FALSE(arg_server.has_value());
  EXPECT_FALSE(arg_password.has_value());
  EXPECT_FALSE(arg_uuid.has_value());
}

// Every option that takes an argument, with its short letter and the variable it fills.
TEST_F(CmdlineTest, EveryOptionWithAnArgumentReachesItsVariable) {
  const struct {
    const char *name;
    char letter;
    opt_text *var;
  } rows[] = {
      {"kpxcmd", 'b', &arg_kpxcmd},          {"changeids", 'c', &arg_changeid},
      {"datastore", 'd', &arg_datastore},    {"fd", 'f', &arg_fd},
      {"hostname", 'H', &arg_hostname},      {"jobid", 'j', &arg_jobid},
      {"newname", 'N', &arg_newname},        {"metadata", 'm', &arg_metadata},
      {"pool", 'P', &arg_pool},              {"UUID", 'U', &arg_uuid},
      {"exclude", 'E', &arg_exclude},        {"hardware_hash", 'w', &arg_hw_hash},
      {"appaware", 'k', &arg_appaware},      {"GOSusername", 'e', &arg_gosusername},
      {"istemplate", 't', &arg_template},    {"astemplate", 'T', &arg_astemplate},
      {"createvm", 'C', &arg_createvm},      {"operation", 'O', &arg_operation},
      {"numcpu", 'S', &arg_numcpu},          {"memory", 'M', &arg_memory},
      {"disksize", 'o', &arg_disk_size},     {"floppy", 'F', &arg_floppy},
      {"switchname", 'W', &arg_switch},      {"efi", 'i', &arg_efi},
      {"location", 'l', &arg_location},      {"os", 'y', &arg_os},
      {"cpu", 'r', &arg_cpu},                {"containertype", 'A', &arg_container_type},
      {"containername", 'B', &arg_container_name},
      {"bootdisknumber", 'a', &arg_boot_disk_number},
  };
  // Values are marked L- or S- and carry the option's name, so a value stored in the wrong
  // variable, or one left over from the other spelling, fails the check.
  std::vector<std::string> long_form = base_args(), short_form = base_args();
  for (const auto &row : rows) {
    long_form.insert(long_form.end(),
                     {std::string("--") + row.name, std::string("L-") + row.name});
    short_form.insert(short_form.end(),
                      {std::string("-") + row.letter, std::string("S-") + row.name});
  }
  ParseRun r = parse(long_form);
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const auto &row : rows) EXPECT_EQ(*row.var, std::string("L-") + row.name) << row.name;

  // Otherwise the long-form values would still be there if a short letter stored nothing.
  free_arguments();
  r = parse(short_form);
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const auto &row : rows) EXPECT_EQ(*row.var, std::string("S-") + row.name) << row.name;
}

// Each spelling is present: an abbreviated long name, "=value", a value attached to the letter, a
// separate value, and -hp where p follows h in one group; each value is overwritten with x, one
// for each character, so the word keeps its length.
TEST_F(CmdlineTest, PasswordsAreBlankedInArgvInEverySpelling) {
  ParseRun r = parse({"--server", "vc1", "--username", "admin", "--pass", kSecret64,
                      "--GOSpassword=" + std::string(kGuest64), "-p" + std::string(kSecret64),
                      "-n", kGuest64, "--password=" + std::string(kSecret64), "-hp",
                      kSecret64});
  // --help makes it an error, but the values are stored and blanked anyway.
  EXPECT_EQ(r.rc, -1);
  // The last of the repeated spellings wins, and the stored text is decoded even though argv was
  // blanked afterwards.
  EXPECT_EQ(arg_password, "secret");
  EXPECT_EQ(arg_gospassword, "guest");
  std::vector<std::string> expected = {
      "--server", "vc1", "--username", "admin", "--pass", "xxxxxxxx",
      "--GOSpassword=xxxxxxxx", "-pxxxxxxxx", "-n", "xxxxxxxx", "--password=xxxxxxxx", "-hp",
      "xxxxxxxx"};
  EXPECT_EQ(r.words, expected);
}

// Runs in the death test's child: standard output into OUT_PATH, then a
// command line with nothing but --version.
void parse_version_only(const std::string &out_path) {
  // If the redirect fails, the child returns without exiting, and the death test counts that as a
  // failure.
  if (!freopen(out_path.c_str(), "w", stdout)) return;
  std::vector<char *> argv = {const_cast<char *>("keldrake"), const_cast<char *>("--version"),
                              nullptr};
  // No server, username or password is given; --version has to end the run anyway.
  parseArguments(2, argv.data());
}

TEST_F(CmdlineTest, VersionPrintsTheBannerAndExitsZeroWhateverElseIsWrong) {
  std::string out_path = log_path_ + ".stdout";
  EXPECT_EXIT(parse_version_only(out_path), ::testing::ExitedWithCode(0),
              ::testing::Not(HasSubstr("usage")));
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The banner is the program name, "compiled", a month-day-year date, a time, and a parenthesised
  // text starting with CC.
  EXPECT_THAT(ss.str(), ::testing::MatchesRegex(
                            "keldrake compiled [A-Z][a-z][a-z] [ 123][0-9] [0-9]{4} "
                            "[0-9]{2}:[0-9]{2}:[0-9]{2} \\(CC .+\\)\n"));
  unlink(out_path.c_str());
  // The missing-option lines still reach the log.
  EXPECT_THAT(error_lines(log_path_, 0),
              ElementsAreArray({"keldrake: you must provide a server address",
                                "keldrake: you must provide a password",
                                "keldrake: you must provide a username and password"}));
}

}  // namespace
