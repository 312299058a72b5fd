/*
 * Checks parse_vsphere_response and parse_restore_prep_response against answers built as strings.
 * answer() wraps a restore body in the keldrake root that the restore parser expects, and file()
 * builds one disk_file. Tests cover which texts give a document and that nothing reaches standard
 * error or the error log. They also cover the abort on a held document, record order, and the
 * records kept after a failure, plus a table of answers that must be refused.
 */
#include "script/parse_restore.h"

#include <gtest/gtest.h>

#include "script/script_test_util.h"

namespace {

using script_test::LogCapture;

std::string el(const std::string &name, const std::string &body) {
  return "<" + name + ">" + body + "</" + name + ">";
}

std::string file(const std::string &key, const std::string &name) {
  return el("disk_file", el("key", key) + el("fileName", name));
}

std::string answer(const std::string &restore_body) {
  return "<?xml version=\"1.0\"?><keldrake>" +
         el("keldrake_restore", restore_body) + "</keldrake>";
}

TEST(ParseVsphereResponse, DocumentWhenThereIsARootElement) {
  LogCapture log;
  struct Case {
    std::optional<std::string> text;
    int result;
  };
  // Any root element is enough: an error answer still gives 0, while an unclosed element, plain
  // text, empty text or no text gives -1.
  const Case cases[] = {
      {std::nullopt, -1},
      {"", -1},
      {"no xml at all", -1},
      {"<a><b>", -1},
      {"<root/>", 0},
      {"<?xml version=\"1.0\"?><keldrake_error><error_message>x"
       "</error_message></keldrake_error>",
       0},
  };
  for (const Case &c : cases) {
    // Each case starts from a fresh, empty doc, as the function requires.
    xml_doc_ptr doc;
    EXPECT_EQ(parse_vsphere_response(c.text, &doc), c.result)
        << c.text.value_or("(absent)");
    if (c.result == 0) {
      ASSERT_TRUE(doc);
      EXPECT_NE(xmlDocGetRootElement(doc.get()), nullptr);
    }
  }
  // Callers report the failure; the parse itself logs no error.
  EXPECT_EQ(log.text().find("error:"), std::string::npos) << log.text();
  // The debug line shows the failure path ran even though no error line was written.
  EXPECT_TRUE(log.has("No XML doc found while parsing vsphere response."));
}

// The document is already held on entry; the call sits in a function so that EXPECT_DEATH can run
// it as one statement.
void parse_into_held_document() {
  xml_doc_ptr doc(xmlNewDoc(BAD_CAST "1.0"));
  parse_vsphere_response(std::string("<a/>"), &doc);
}

// Standard error carries the caller's result document: an answer that is
// not XML must leave nothing of libxml2's there.
TEST(ParseVsphereResponse, TextThatIsNotXmlPrintsNothingOnStandardError) {
  LogCapture log;
  xml_doc_ptr doc;
  // Anything libxml2 wrote while reading the bad text would show up in the captured output.
  testing::internal::CaptureStderr();
  EXPECT_NE(parse_vsphere_response(std::string("this is <not xml"), &doc), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ParseVsphereResponse, DocumentNotEmptyOnEntryAborts) {
  // The empty pattern accepts any message, so only the death itself is checked.
  EXPECT_DEATH(parse_into_held_document(), "");
}

struct ParseRestoreTest : ::testing::Test {
  int parse(const std::optional<std::string> &text) {
    return parse_restore_prep_response(text, &moref, &files);
  }
  LogCapture log;
  std::optional<std::string> moref;
  std::vector<disk_file> files;
};

TEST_F(ParseRestoreTest, MorefAndFilesInDocumentOrder) {
  // Text, a comment and an unrelated element sit between the two files to show that they are
  // skipped.
  std::string text = answer(
      el("vm_moref", "vm-88") +
      el("disk_files", file("2000", "[ds1] new/new.vmdk") + "text between" +
                           "<!-- a comment -->" + el("other", "x") +
                           file("2001", "[ds1] new/new_1.vmdk")));
  ASSERT_EQ(parse(text), 0) << log.text();
  EXPECT_EQ(moref, "vm-88");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].key, 2000);
  EXPECT_EQ(files[0].fileName, "[ds1] new/new.vmdk");
  EXPECT_EQ(files[1].key, 2001);
  EXPECT_EQ(files[1].fileName, "[ds1] new/new_1.vmdk");
  // Only disk_file elements are counted.
  EXPECT_TRUE(log.has("num_disks now 2"));
  EXPECT_FALSE(log.has("num_disks now 3"));
}

TEST_F(ParseRestoreTest, EmptyDiskFiles) {
  ASSERT_EQ(parse(answer(el("vm_moref", "42") + "<disk_files/>")), 0);
  EXPECT_EQ(moref, "42");
  EXPECT_TRUE(files.empty());
}

TEST_F(ParseRestoreTest, LongFileNameKeptWhole) {
  // A path of more than 1500 characters must come back unchanged.
  std::string name = "[ds1] " + std::string(1500, 'n') + ".vmdk";
  ASSERT_EQ(parse(answer(el("vm_moref", "42") +
                         el("disk_files", file("7", name)))),
            0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fileName, name);
}

TEST_F(ParseRestoreTest, FailureInsideDiskFilesKeepsEarlierRecords) {
  // The middle disk_file has no key, so parsing stops there: the first record and the moref stay,
  // and the third file is never read.
  std::string text = answer(
      el("vm_moref", "vm-9") +
      el("disk_files", file("1", "a.vmdk") +
                           el("disk_file", el("fileName", "b.vmdk")) +
                           file("3", "c.vmdk")));
  EXPECT_EQ(parse(text), -1);
  EXPECT_TRUE(log.has("Failed to get key"));
  EXPECT_EQ(moref, "vm-9");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fileName, "a.vmdk");
}

struct Refused {
  const char *name;
  std::optional<std::string> text;
  const char *logged;
};

// Every answer here fails before any disk_file is pushed, so the fixture's files must stay empty.
const Refused refused[] = {
    {"absent", std::nullopt, "Couldn't read XML response."},
    {"empty", "", "Couldn't read XML response."},
    {"not_xml", "garbage", "Couldn't read XML response."},
    {"root_only", "<keldrake/>", "keldrake_restore section not found in XML."},
    {"error_answer",
     "<keldrake><keldrake_error><error_message>no space</error_message>"
     "</keldrake_error></keldrake>",
     "keldrake_restore section not found in XML."},
    {"no_moref", answer("<disk_files/>"), "oxml_get_string for vm_moref failed"},
    {"no_disk_files", answer(el("vm_moref", "1")), "oxml_get_child_by_name failed."},
    {"file_without_name",
     answer(el("vm_moref", "1") + el("disk_files", el("disk_file", el("key", "2")))),
     "Failed to get fileName"},
    {"key_not_a_number",
     answer(el("vm_moref", "1") + el("disk_files", file("two", "x.vmdk"))),
     "Failed to get key"},
};

// Prints a parameter by its name in gtest output.
void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

class ParseRestoreRefused : public ParseRestoreTest,
                            public ::testing::WithParamInterface<Refused> {};

TEST_P(ParseRestoreRefused, Refused) {
  EXPECT_EQ(parse(GetParam().text), -1);
  EXPECT_TRUE(log.has(GetParam().logged)) << log.text();
  EXPECT_TRUE(files.empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ParseRestoreRefused, ::testing::ValuesIn(refused),
                         [](const auto &info) { return info.param.name; });

}  // namespace
