/*
 * Tests the result record, error recording and both XML printers. Each test gets its own log file
 * and a cleared terminate flag; log_lines reads back only the lines written after the last mark().
 * print captures standard error while a printer runs, parses that text with libxml2, and flattens
 * it into the name of the one element under keldrake plus its (name, text) children in order. The
 * backup cases are table-driven: each one fills a record and sets terminate before printing.
 */
#include "transfer/result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "script/globals.h"
#include "misc/misc.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::Pair;
using Children = std::vector<std::pair<std::string, std::string>>;

// Returns 0 when stat fails, so a mark taken on a log that does not exist yet reads from the
// file's start.
long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// A private log per test, read back from where the test left it.
class ResultTest : public ::testing::Test {
 protected:
  // terminate is cleared first because an earlier test or parameter case may have set it, and
  // kdk_report_backup reads it when choosing the error_message child.
  void SetUp() override {
    terminate = 0;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite, test and pid together keep the log files of different tests and concurrent runs
    // apart.
    std::string name = std::string("result_test-") + info->test_suite_name() + "-" +
                       info->name() + "-" + std::to_string(getpid());
    // Parameterised suite names such as "Cases/BackupDocTest" contain '/', which would be read as
    // a directory in the log file name.
    for (char &c : name)
      if (c == '/') c = '_';
    init_logging(name.c_str(), log_rotation);
    log_path_ = log_file_path();
    // A fatal failure in SetUp stops gtest from running the test body, so log_lines never opens an
    // empty path.
    ASSERT_FALSE(log_path_.empty());
  }
  void TearDown() override {
    terminate = 0;
    // Logging is closed before the file is removed, so no later write can recreate it.
    close_logging();
    unlink(log_path_.c_str());
  }

  // Texts of the log lines at LEVEL written since the mark.
  std::vector<std::string> log_lines(const char *level) {
    std::ifstream in(log_path_);
    // mark_ is a byte offset, so only lines appended after mark() are read.
    in.seekg(mark_);
    std::vector<std::string> out;
    std::string line, tag = std::string("] ") + level + ": ";
    while (std::getline(in, line)) {
      size_t at = line.find(tag);
      // Keeps only the text after the level tag: a line containing "] error: second" yields
      // "second".
      if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    }
    return out;
  }
  void mark() { mark_ = file_size(log_path_); }

  std::string log_path_;
  long mark_ = 0;
};

// parsed is true only when the text parsed, its root is keldrake and exactly one element sits
// under it.
struct Printed {
  int rc = 0;
  std::string text;       // everything written to standard error
  std::string result;     // name of the element under <keldrake>
  Children children;      // (name, text) of its children, in order
  bool parsed = false;
};

Printed print(int (*printer)(const kdk_result_info *), const kdk_result_info &info) {
  Printed p;
  ::testing::internal::CaptureStderr();
  p.rc = printer(&info);
  p.text = ::testing::internal::GetCapturedStderr();
  xmlDocPtr doc = xmlReadMemory(p.text.data(), static_cast<int>(p.text.size()), nullptr,
                                nullptr, 0);
  // On a parse failure the result has parsed false and no children, so tests that assert parsed
  // show the raw text.
  if (!doc) return p;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root && xmlStrcmp(root->name, BAD_CAST "keldrake") == 0) {
    int elements = 0;
    for (xmlNodePtr r = root->children; r; r = r->next) {
      // The formatted dump puts indentation text nodes between elements; only element nodes are
      // counted.
      if (r->type != XML_ELEMENT_NODE) continue;
      elements++;
      p.result = reinterpret_cast<const char *>(r->name);
      for (xmlNodePtr c = r->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        // xmlNodeGetContent returns the unescaped text, which is why markup_survives can compare
        // against the raw characters.
        xmlChar *content = xmlNodeGetContent(c);
        p.children.emplace_back(reinterpret_cast<const char *>(c->name),
                                reinterpret_cast<const char *>(content));
        xmlFree(content);
      }
    }
    p.parsed = elements == 1;
  }
  xmlFreeDoc(doc);
  return p;
}

TEST_F(ResultTest, NewRecordHoldsTheStartingValues) {
  std::unique_ptr<kdk_result_info> info = create_kdk_result_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 1);
  EXPECT_EQ(info->change_id, "");
  EXPECT_EQ(info->error_message, "");
  EXPECT_EQ(info->info_message, "");
  EXPECT_EQ(info->warning_message, "");
  EXPECT_FALSE(info->hardware_hash.has_value());
  EXPECT_EQ(info->promote_next_backup_reason, "");
  EXPECT_EQ(info->promote_next_backup, 0);
  EXPECT_EQ(info->change_tracking_enabled, -1);
}

TEST_F(ResultTest, RecordErrorJoinsLinesAndLogsEach) {
  kdk_result_info info;
  mark();
  // 26 is the whole formatted length: "disk " 5 + "2000" 4 + " failed: " 9 + "no route" 8.
  EXPECT_EQ(record_error(&info, "disk %d failed: %s", 2000, "no route"), 26);
  EXPECT_EQ(info.error_message, "disk 2000 failed: no route");
  EXPECT_EQ(record_error(&info, "second"), 6);
  EXPECT_EQ(info.error_message, "disk 2000 failed: no route\nsecond");
  EXPECT_THAT(log_lines("error"), ElementsAreArray({"disk 2000 failed: no route", "second"}));
}

TEST_F(ResultTest, RecordErrorCutsLongLinesButReportsTheWholeLength) {
  kdk_result_info info;
  info.error_message = "earlier";
  std::string long_text(1500, 'a');
  // vsnprintf gets a limit of 1023 bytes, which keeps 1022 characters plus the terminator, so
  // index 1021 is the last character kept.
  long_text[1021] = 'Z';  // the last character kept
  mark();
  // The return is vsnprintf's untruncated length, 1500, not the 1022 characters stored.
  EXPECT_EQ(record_error(&info, "%s", long_text.c_str()), 1500);
  EXPECT_EQ(info.error_message, "earlier\n" + long_text.substr(0, 1022));
  EXPECT_THAT(log_lines("error"), ElementsAreArray({long_text.substr(0, 1022)}));
}

TEST_F(ResultTest, BackupDocumentIsExactlyTheFormattedDump) {
  kdk_result_info info;
  info.status = 0;
  info.hardware_hash = "hw1";
  Printed p = print(kdk_report_backup, info);
  EXPECT_EQ(p.rc, 0);
  // Formatted output indents by two spaces per level and ends every line, including the last, with
  // a newline.
  EXPECT_EQ(p.text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<keldrake>\n"
            "  <backup_result>\n"
            "    <status>success</status>\n"
            "    <hardware_hash>hw1</hardware_hash>\n"
            "  </backup_result>\n"
            "</keldrake>\n");
}

struct BackupCase {
  const char *label;
  void (*fill)(kdk_result_info *);
  // Copied into the global terminate before printing; the backup printer only tests it for
  // non-zero, so 2 behaves like 1.
  int terminate_count;
  Children expected;
};

// Test names and failures show the label, not the bytes.
void PrintTo(const BackupCase &c, std::ostream *os) { *os << c.label; }


class BackupDocTest : public ResultTest, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackupDocTest, ChildrenInOrderUnderTheirConditions) {
  const BackupCase &c = GetParam();
  kdk_result_info info;
  c.fill(&info);
  terminate = c.terminate_count;
  Printed p = print(kdk_report_backup, info);
  EXPECT_EQ(p.rc, 0);
  ASSERT_TRUE(p.parsed) << p.text;
  EXPECT_EQ(p.result, "backup_result");
  EXPECT_EQ(p.children, c.expected);
}

// The name generator uses each label, so labels must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupDocTest,
    ::testing::Values(
        BackupCase{"fresh_record", [](kdk_result_info *) {}, 0, {{"status", "failure"}}},
        BackupCase{"every_field",
                   [](kdk_result_info *i) {
                     i->status = 2;
                     i->change_id = "2000:52 a1/3";
                     i->hardware_hash = "hh";
                     i->change_tracking_enabled = 0;
                     i->error_message = "e1\ne2";
                     i->warning_message = "w";
                     i->info_message = "opened disk";
                     i->promote_next_backup = 1;
                     i->promote_next_backup_reason = "cbt reset";
                   },
                   0,
                   {{"status", "warning"},
                    {"change_id", "2000:52 a1/3"},
                    {"hardware_hash", "hh"},
                    {"change_tracking_enabled", "0"},
                    {"error_message", "e1\ne2"},
                    {"warning_message", "w"},
                    {"info_message", "opened disk"},
                    {"promote_next_backup", "1"},
                    {"promote_next_backup_reason", "cbt reset"}}},
        BackupCase{"success_then_sigterm", [](kdk_result_info *i) { i->status = 0; }, 1,
                   {{"status", "success"}, {"error_message", "Terminated by signal."}}},
        BackupCase{"two_sigterms_same_as_one", [](kdk_result_info *i) { i->status = 0; }, 2,
                   {{"status", "success"}, {"error_message", "Terminated by signal."}}},
        BackupCase{"recorded_error_wins_over_sigterm",
                   [](kdk_result_info *i) { i->error_message = "read failed"; }, 1,
                   {{"status", "failure"}, {"error_message", "read failed"}}},
        BackupCase{"status_3_is_failure", [](kdk_result_info *i) { i->status = 3; }, 0,
                   {{"status", "failure"}}},
        BackupCase{"status_minus_1_is_failure", [](kdk_result_info *i) { i->status = -1; }, 0,
                   {{"status", "failure"}}},
        BackupCase{"change_tracking_on",
                   [](kdk_result_info *i) { i->change_tracking_enabled = 1; }, 0,
                   {{"status", "failure"}, {"change_tracking_enabled", "1"}}},
        BackupCase{"reason_without_flag",
                   [](kdk_result_info *i) { i->promote_next_backup_reason = "why"; }, 0,
                   {{"status", "failure"}}},
        BackupCase{"flag_without_reason",
                   [](kdk_result_info *i) { i->promote_next_backup = 7; }, 0,
                   {{"status", "failure"}, {"promote_next_backup", "1"}}},
        BackupCase{"markup_survives",
                   [](kdk_result_info *i) { i->error_message = "path <a> & \"b\""; }, 0,
                   {{"status", "failure"}, {"error_message", "path <a> & \"b\""}}}),
    [](const ::testing::TestParamInfo<BackupCase> &p) { return std::string(p.param.label); });

TEST_F(ResultTest, MissingHardwareHashIsLoggedNotPrinted) {
  kdk_result_info info;
  mark();
  // The printed document is not inspected here, only the log; the mark is taken again before the
  // second print.
  Printed p = print(kdk_report_backup, info);
  EXPECT_THAT(log_lines("error"), ElementsAreArray({"result_info->hardware_hash is null."}));
  info.hardware_hash = "";
  mark();
  p = print(kdk_report_backup, info);
  // Present but empty still counts as reported.
  EXPECT_THAT(p.children, ElementsAreArray({Pair("status", "failure"), Pair("hardware_hash", "")}));
  EXPECT_THAT(log_lines("error"), ::testing::IsEmpty());
}

TEST_F(ResultTest, DocumentTextIsAlsoLogged) {
  kdk_result_info info;
  info.status = 0;
  mark();
  Printed p = print(kdk_report_backup, info);
  std::vector<std::string> debug = log_lines("debug");
  ASSERT_FALSE(debug.empty());
  // back() is used because the document text is logged at debug level after the document is
  // written.
  EXPECT_THAT(debug.back(), ::testing::HasSubstr("xml output for backup: <?xml version="));
}

// The restore printer ignores change_id, hash, tracking, the promote fields and terminate, and it
// still emits a recorded error.
TEST_F(ResultTest, RestoreDocumentCarriesAtMostFourChildren) {
  kdk_result_info info;
  info.status = 0;
  info.change_id = "2000:x";
  info.hardware_hash = "hh";
  info.change_tracking_enabled = 1;
  info.error_message = "err";
  info.warning_message = "warn";
  info.info_message = "inf";
  info.promote_next_backup = 1;
  info.promote_next_backup_reason = "r";
  terminate = 1;
  Printed p = print(kdk_report_restore, info);
  EXPECT_EQ(p.rc, 0);
  ASSERT_TRUE(p.parsed) << p.text;
  EXPECT_EQ(p.result, "restore_result");
  EXPECT_THAT(p.children, ElementsAreArray({Pair("status", "success"), Pair("error_message", "err"),
                                            Pair("warning_message", "warn"),
                                            Pair("info_message", "inf")}));
}

TEST_F(ResultTest, RestoreDocumentIgnoresSigtermAndMapsStatus) {
  const std::pair<int, const char *> statuses[] = {{0, "success"}, {1, "failure"},
                                                   {2, "warning"}, {5, "failure"}};
  for (const auto &[status, word] : statuses) {
    kdk_result_info info;
    info.status = status;
    // Even with status 0, a set terminate adds no error_message child to the restore document.
    terminate = 1;
    Printed p = print(kdk_report_restore, info);
    EXPECT_EQ(p.rc, 0);
    EXPECT_THAT(p.children, ElementsAreArray({Pair("status", word)})) << status;
    // starts_with checks the XML declaration and the root on the first two lines, whatever
    // follows.
    EXPECT_TRUE(p.text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<keldrake>\n"))
        << p.text;
  }
}

}  // namespace
