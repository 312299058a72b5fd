// The answer as the caller reads it on standard output: the root element
// written out again as a new UTF-8 document, byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "jobs/inventory.h"
#include "misc/holders.h"
#include "sim/testkit/sim_test_util.h"

namespace {

// Runs output_response with standard output on TARGET_FD; the result in *RC.
void with_stdout_on(int target_fd, xmlDoc *doc, int *rc) {
  fflush(stdout);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(target_fd, 1), 1);
  *rc = output_response(doc);
  clearerr(stdout);
  dup2(saved, 1);
  close(saved);
}

std::string printed(const char *answer, int *rc) {
  xml_doc_ptr doc;
  if (answer) {
    doc.reset(xmlReadMemory(answer, static_cast<int>(strlen(answer)), "", nullptr, 0));
    EXPECT_TRUE(doc) << answer;
  }
  FILE *tmp = tmpfile();
  EXPECT_NE(tmp, nullptr);
  if (!tmp) return "";
  with_stdout_on(fileno(tmp), doc.get(), rc);
  std::string text = testkit::read_stream(tmp);
  fclose(tmp);
  return text;
}

constexpr char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(OutputResponse, PrintsTheRootElementAloneAsANewUtf8Document) {
  const struct {
    const char *what, *answer, *expected_body;
  } cases[] = {
      {"plain answer", "<r a=\"1\"><c>t</c><d/></r>",
       "<r a=\"1\">\n  <c>t</c>\n  <d/>\n</r>\n"},
      {"any root name", "<not_an_answer/>", "<not_an_answer/>\n"},
      {"what lies outside the root is dropped",
       "<?xml version=\"1.0\" standalone=\"yes\"?>\n<!-- before -->\n<!DOCTYPE r [<!ELEMENT r ANY>]>"
       "<?pi data?><r><c>t</c></r><!-- after -->",
       "<r>\n  <c>t</c>\n</r>\n"},
      {"another encoding comes out as UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xe9</r>", "<r>caf\xc3\xa9</r>\n"},
      {"namespaces, attributes and escapes stay",
       "<k:r xmlns:k=\"urn:k\" xmlns=\"urn:d\"><k:c k:x=\"&lt;&amp;\">a &gt; b</k:c><e/></k:r>",
       "<k:r xmlns:k=\"urn:k\" xmlns=\"urn:d\">\n  <k:c k:x=\"&lt;&amp;\">a &gt; b</k:c>\n"
       "  <e/>\n</k:r>\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int rc = -2;
    EXPECT_EQ(printed(c.answer, &rc), std::string(kDecl) + c.expected_body);
    EXPECT_EQ(rc, 0);
  }
}

TEST(OutputResponse, NoDocumentGivesTheDeclarationAlone) {
  int rc = -2;
  EXPECT_EQ(printed(nullptr, &rc), kDecl);
  EXPECT_EQ(rc, 0);
}

TEST(OutputResponse, OutputThatCannotBeWrittenIsAFailure) {
  xml_doc_ptr doc(xmlReadMemory("<r/>", 4, "", nullptr, 0));
  ASSERT_TRUE(doc);
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  int rc = 0;
  with_stdout_on(full, doc.get(), &rc);
  close(full);
  EXPECT_EQ(rc, -1);

  // A closed pipe: its write fails with EPIPE once SIGPIPE is ignored, as
  // keldrake ignores it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  rc = 0;
  with_stdout_on(fds[1], doc.get(), &rc);
  close(fds[1]);
  EXPECT_EQ(rc, -1);
}

}  // namespace
