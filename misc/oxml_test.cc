/*
 * Tests the XML getters and adders and the libxml2 error routing against small parsed documents. A
 * fixture parses kDoc before each test and frees it through doc_ptr. Tables pair element names
 * with the expected return code and value, and outputs are preset to sentinels so a refused read
 * can be seen to leave them untouched. The error test points standard error at a temporary file,
 * routes libxml2's messages through oxml_log_errors, then checks that the file stayed empty and
 * that the log holds whole lines.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <memory>
#include <string>

#include "misc/misc.h"

namespace {

// Lets unique_ptr release documents with xmlFreeDoc; unique_ptr never calls its deleter on null.
struct doc_free {
  void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using doc_ptr = std::unique_ptr<xmlDoc, doc_free>;

doc_ptr parse(const std::string &xml) {
  // Options 0 keeps libxml2's default reporting; malformed input yields null, which callers see as
  // an empty doc_ptr.
  return doc_ptr(xmlReadMemory(xml.data(), (int)xml.size(), "t.xml", nullptr, 0));
}

// Each element is one edge case: intover is INT_MAX + 1, ullover is ULLONG_MAX + 1, dup appears
// twice, and deep sits one level down. The comment and white-space text nodes come first, so a
// lookup must skip nodes that are not elements.
const char kDoc[] = R"(<r>
  <!-- a comment and text nodes come before the elements -->
  <s>a &amp; b</s><blank></blank><spaced>  x  </spaced>
  <n>
    42
  </n><zero>0</zero><neg>-7</neg><plus>+5</plus>
  <intmax>2147483647</intmax><intmin>-2147483648</intmin>
  <intover>2147483648</intover><intunder>-2147483649</intunder>
  <big>4294967296</big><ullmax>18446744073709551615</ullmax>
  <ullover>18446744073709551616</ullover>
  <junk>12abc</junk><inner2>1 2</inner2><hex>0x10</hex><empty/><minus>-1</minus>
  <t>true</t><T>TRUE</T><one>1</one><f>False</f><yes>yes</yes><two>2</two>
  <dup>first</dup><dup>second</dup>
  <nested><deep>5</deep></nested>
</r>)";

class Oxml : public testing::Test {
 protected:
  void SetUp() override {
    doc = parse(kDoc);
    // An ASSERT failing in SetUp keeps the test body from running with a null root.
    ASSERT_TRUE(doc);
    root = xmlDocGetRootElement(doc.get());
  }
  doc_ptr doc;
  xmlNodePtr root = nullptr;
};

TEST_F(Oxml, ChildByName) {
  xmlNodePtr dup = oxml_get_child_by_name(root, "dup");
  ASSERT_NE(dup, nullptr);
  // The first of two same-named children wins, so dup reads "first".
  EXPECT_STREQ(reinterpret_cast<const char *>(dup->children->content), "first");
  EXPECT_EQ(oxml_get_child_by_name(root, "deep"), nullptr) << "only direct children";
  // The XML comment is a child node but not an element, so it is never matched.
  EXPECT_EQ(oxml_get_child_by_name(root, "comment"), nullptr);
  EXPECT_EQ(oxml_get_child_by_name(nullptr, "s"), nullptr);
}

TEST_F(Oxml, Strings) {
  struct {
    const char *name;
    int rc;
    const char *text;
  } cases[] = {
      {"s", 0, "a & b"}, {"blank", 0, ""}, {"empty", 0, ""}, {"spaced", 0, "  x  "},
      {"missing", -1, nullptr},
  };
  for (const auto &c : cases) {
    char *out = nullptr;
    EXPECT_EQ(oxml_get_string(root, c.name, &out), c.rc) << c.name;
    if (c.text != nullptr) {
      // Strings keep their inner white space, unlike the number getters: "  x  " comes back as is,
      // and both blank and empty read as "".
      EXPECT_STREQ(out, c.text) << c.name;
    } else {
      EXPECT_EQ(out, nullptr) << c.name << ": output left alone";
    }
    free(out);
  }
  char *out = nullptr;
  EXPECT_EQ(oxml_get_string(nullptr, "s", &out), -1);
}

// Every number getter on every element: -1 leaves the output alone.
TEST_F(Oxml, Numbers) {
  // No tested value equals LLONG_MIN, so it can mark a refusal.
  const long long kNo = LLONG_MIN;  // "refused"
  struct {
    const char *name;
    long long as_int;
    long long as_ulong;  // also as_ull unless said otherwise
  } cases[] = {
      {"n", 42, 42},
      {"zero", 0, 0},
      {"neg", -7, kNo},
      {"plus", 5, kNo},
      {"intmax", INT_MAX, INT_MAX},
      {"intmin", INT_MIN, kNo},
      {"intover", kNo, 2147483648LL},
      {"intunder", kNo, kNo},
      {"big", kNo, 4294967296LL},
      {"junk", kNo, kNo},
      {"inner2", kNo, kNo},
      {"hex", kNo, kNo},
      {"empty", kNo, kNo},
      {"blank", kNo, kNo},
      {"minus", -1, kNo},
      {"t", kNo, kNo},
      {"missing", kNo, kNo},
  };
  for (const auto &c : cases) {
    // 12345 is a sentinel; it must survive every call that returns -1.
    int i = 12345;
    unsigned long ul = 12345;
    unsigned long long ull = 12345;
    EXPECT_EQ(oxml_get_int(root, c.name, &i), c.as_int == kNo ? -1 : 0) << c.name;
    // For intover, 2147483648 exceeds INT_MAX, so the int read fails and i stays 12345, while the
    // unsigned reads accept it.
    EXPECT_EQ(i, c.as_int == kNo ? 12345 : c.as_int) << c.name;
    // The unsigned getters reject any sign, so plus and minus fail here even though the int getter
    // accepts them.
    EXPECT_EQ(oxml_get_ulong(root, c.name, &ul), c.as_ulong == kNo ? -1 : 0) << c.name;
    EXPECT_EQ(ul, c.as_ulong == kNo ? 12345UL : (unsigned long)c.as_ulong) << c.name;
    EXPECT_EQ(oxml_get_ull(root, c.name, &ull), c.as_ulong == kNo ? -1 : 0) << c.name;
    EXPECT_EQ(ull, c.as_ulong == kNo ? 12345ULL : (unsigned long long)c.as_ulong) << c.name;
  }
  // ULLONG_MAX does not fit the long long table column, so these two cases are checked separately.
  unsigned long long ull = 0;
  EXPECT_EQ(oxml_get_ull(root, "ullmax", &ull), 0);
  EXPECT_EQ(ull, ULLONG_MAX);
  EXPECT_EQ(oxml_get_ull(root, "ullover", &ull), -1);
  // After the failed ullover read, ull still holds ULLONG_MAX from the read before it.
  EXPECT_EQ(ull, ULLONG_MAX);
  int i = 0;
  EXPECT_EQ(oxml_get_int(nullptr, "n", &i), -1);
}

TEST_F(Oxml, Booleans) {
  struct {
    const char *name;
    int rc, value;
  } cases[] = {
      {"t", 0, 1},     {"T", 0, 1},      {"one", 0, 1},     {"f", 0, 0},
      {"zero", 0, 0},  {"yes", -1, 9},   {"two", -1, 9},    {"empty", -1, 9},
      {"missing", -1, 9},
  };
  for (const auto &c : cases) {
    // 9 is neither 0 nor 1, so an unchanged v shows that the text was refused.
    int v = 9;
    EXPECT_EQ(oxml_get_bool(root, c.name, &v), c.rc) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
}

TEST(OxmlAdd, AddedChildrenReadBackAndMarkupIsEscaped) {
  doc_ptr doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "backup_result");
  xmlDocSetRootElement(doc.get(), root);
  const char *text = "disk <2000> & \"more\"";
  EXPECT_EQ(oxml_add_string(root, "error_message", text), 0);
  EXPECT_EQ(oxml_add_int(root, "change_tracking_enabled", -5), 0);
  EXPECT_EQ(oxml_add_string(nullptr, "x", "y"), -1);
  EXPECT_EQ(oxml_add_int(nullptr, "x", 1), -1);

  xmlChar *mem = nullptr;
  int len = 0;
  xmlDocDumpMemory(doc.get(), &mem, &len);
  std::string dumped(reinterpret_cast<char *>(mem), (size_t)len);
  xmlFree(mem);
  // Inside element content, <, > and & become entities while the quotes stay literal.
  EXPECT_NE(dumped.find("<error_message>disk &lt;2000&gt; &amp; \"more\"</error_message>"),
            std::string::npos)
      << dumped;

  // The round trip must return the original text and the negative number unchanged.
  doc_ptr again = parse(dumped);
  ASSERT_TRUE(again);
  xmlNodePtr r = xmlDocGetRootElement(again.get());
  char *s = nullptr;
  ASSERT_EQ(oxml_get_string(r, "error_message", &s), 0);
  EXPECT_STREQ(s, text);
  free(s);
  int v = 0;
  EXPECT_EQ(oxml_get_int(r, "change_tracking_enabled", &v), 0);
  EXPECT_EQ(v, -5);
}

// libxml2's messages, pieces of one included, reach the log as whole lines
// and nothing of them reaches standard error.
TEST(OxmlErrors, LibxmlMessagesGoToTheLogAsWholeLines) {
  std::string name = "misc_oxml_test_errors_" + std::to_string(getpid());
  init_logging(name.c_str(), 200);
  std::string log_path = log_file_path();
  char err_path[] = "/tmp/oxml_test_stderr_XXXXXX";
  int err_fd = mkstemp(err_path);
  ASSERT_GE(err_fd, 0);
  int saved_stderr = dup(STDERR_FILENO);
  // From here on, anything written on descriptor 2 lands in the temporary file.
  dup2(err_fd, STDERR_FILENO);

  oxml_log_errors();
  // The first piece has no newline, so the generic handler holds it until the second arrives;
  // together they make one log line.
  xmlGenericError(xmlGenericErrorContext, "first piece, ");
  xmlGenericError(xmlGenericErrorContext, "second %s\n", "piece");
  // The declared encoding's converter refuses these bytes. The quiet flags do not stop that
  // report, so only the structured handler keeps it off standard error.
  const std::string misencoded =
      "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>\xff\xfe\x80</a>";
  EXPECT_EQ(xmlReadMemory(misencoded.data(), static_cast<int>(misencoded.size()), "", nullptr,
                          XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
            nullptr);
  EXPECT_EQ(parse("<unclosed>"), nullptr);

  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close_logging();
  struct stat st;
  // fstat on the still-open descriptor gives the size of everything written to standard error
  // during the test.
  ASSERT_EQ(fstat(err_fd, &st), 0);
  close(err_fd);
  unlink(err_path);
  EXPECT_EQ(st.st_size, 0) << "libxml2 wrote on standard error";
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  EXPECT_NE(log.find("debug: libxml2: first piece, second piece\n"), std::string::npos) << log;
  EXPECT_NE(log.find("debug: libxml2: line 0: input conversion failed"), std::string::npos) << log;
  EXPECT_NE(log.find("debug: libxml2: line 1: "), std::string::npos) << log;
  unlink(log_path.c_str());
}

}  // namespace
