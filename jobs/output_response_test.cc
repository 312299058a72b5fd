// The answer as the caller reads it on standard output: the root element
// written out again as a new UTF-8 document, byte for byte, and a failure
// whenever any of it did not get there.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "jobs/inventory.h"
#include "misc/holders.h"
#include "script/xml_doc.h"
#include "sim/testkit/sim_test_util.h"

namespace {

using ::testing::HasSubstr;

// Runs output_response with standard output on TARGET_FD; the result in
// *RC, and what it logged (the log is standard error here) in *LOG.
void with_stdout_on(int target_fd, xmlDoc *doc, int *rc, std::string *log = nullptr) {
  // Pending stdout data is flushed first, so it reaches the real standard output and not
  // TARGET_FD.
  fflush(stdout);
  // Keeps a duplicate of the real descriptor 1 so it can be put back after the call.
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  // output_response writes through descriptor 1, so pointing 1 at TARGET_FD is enough to capture
  // or fail its output.
  ASSERT_EQ(dup2(target_fd, 1), 1);
  // Standard error is redirected only when LOG is asked for; otherwise err stays null and
  // saved_err is -1, so nothing below touches descriptor 2.
  FILE *err = log ? tmpfile() : nullptr;
  int saved_err = err ? dup(2) : -1;
  if (err) dup2(fileno(err), 2);
  *rc = output_response(doc);
  // A write that the test made fail leaves the stream's error flag set, and that would linger on
  // stdout for every later write; clearing it keeps each case separate.
  clearerr(stdout);
  // Restored before saved is closed, because closing first would lose the only copy of the real
  // standard output.
  dup2(saved, 1);
  close(saved);
  if (err) {
    dup2(saved_err, 2);
    close(saved_err);
    *log = testkit::read_stream(err);
    fclose(err);
  }
}

// ANSWER parsed the way keldrake reads the script's answer, plus OPTIONS.
xml_doc_ptr parsed(const std::string &answer, int options = 0) {
  // Parsed with an empty base URL and no forced encoding, so the answer's own declaration or bytes
  // decide the encoding; OPTIONS are added to the quiet flags.
  return xml_doc_ptr(xmlReadMemory(answer.data(), static_cast<int>(answer.size()), "", nullptr,
                                   kdk_xml_quiet | options));
}

// Captures what output_response prints for DOC in an anonymous temporary file. The result goes in
// *RC; the printed text is returned.
std::string printed_doc(xmlDoc *doc, int *rc) {
  FILE *tmp = tmpfile();
  EXPECT_NE(tmp, nullptr);
  // Without a temporary file the EXPECT above records the failure, *RC is left untouched and "" is
  // returned.
  if (!tmp) return "";
  with_stdout_on(fileno(tmp), doc, rc);
  std::string text = testkit::read_stream(tmp);
  fclose(tmp);
  return text;
}

// A null ANSWER leaves doc empty, so output_response receives a null document; the no-root test
// relies on that.
std::string printed(const char *answer, int *rc, int options = 0) {
  xml_doc_ptr doc;
  if (answer) {
    doc = parsed(answer, options);
    // The answer is streamed into the message so a parse failure shows which input broke.
    EXPECT_TRUE(doc) << answer;
  }
  return printed_doc(doc.get(), rc);
}

// Every expected output starts with this declaration, even when no root element exists.
constexpr char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The parser keeps names and short or blank texts in the document's
// dictionary unless told not to; the printed root must be freed rightly
// either way (the sanitized build catches a wrong free).
constexpr struct {
  // Names the parse in SCOPED_TRACE so a failure says which of the two parses it came from.
  const char *what;
  int options;
} kParses[] = {{"with a dictionary", 0}, {"without a dictionary", XML_PARSE_NODICT}};

// Each expected body is the root only, indented two spaces per level except where text sits beside
// elements or whitespace text is kept.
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
      {"namespaces: default, prefixed, a prefix bound anew, a default undeclared, xml:lang",
       "<k:r xmlns:k=\"urn:k\" xmlns=\"urn:d\" xml:lang=\"en\">"
       "<k:c k:x=\"1\" xml:space=\"preserve\">"
       "<k:d xmlns:k=\"urn:other\" k:y=\"2\"/></k:c><e xmlns=\"\"><f/></e><g/></k:r>",
       "<k:r xmlns:k=\"urn:k\" xmlns=\"urn:d\" xml:lang=\"en\">\n"
       "  <k:c k:x=\"1\" xml:space=\"preserve\">\n"
       "    <k:d xmlns:k=\"urn:other\" k:y=\"2\"/>\n"
       "  </k:c>\n"
       "  <e xmlns=\"\">\n"
       "    <f/>\n"
       "  </e>\n"
       "  <g/>\n"
       "</k:r>\n"},
      {"attributes: quotes, escapes, character references, non-ASCII with no encoding declared",
       "<r a='say \"hi\"' b=\"it's\" c=\"&lt;&amp;&gt;\" d=\"t&#9;n&#10;r&#13;\" "
       "e=\"caf\xc3\xa9 \xe2\x82\xac\" f=\"two  spaces\" g=\"\"/>",
       "<r a=\"say &quot;hi&quot;\" b=\"it's\" c=\"&lt;&amp;&gt;\" d=\"t&#9;n&#10;r&#13;\" "
       "e=\"caf\xc3\xa9 \xe2\x82\xac\" f=\"two  spaces\" g=\"\"/>\n"},
      {"entities and character references in text",
       "<r>&lt;&gt;&amp;&quot;&apos; &#65;&#x42; &#xe9; &#x263A; &#x1F600; cr&#13;lf</r>",
       "<r>&lt;&gt;&amp;\"' AB \xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80 cr&#13;lf</r>\n"},
      {"non-ASCII names, attribute values and text",
       "<r><caf\xc3\xa9 n\xc3\xa4me=\"\xe6\x97\xa5\xe6\x9c\xac\">"
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80</caf\xc3\xa9></r>",
       "<r>\n"
       "  <caf\xc3\xa9 n\xc3\xa4me=\"\xe6\x97\xa5\xe6\x9c\xac\">"
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80</caf\xc3\xa9>\n"
       "</r>\n"},
      {"CDATA sections",
       "<r><c><![CDATA[<a> & ]]]]><![CDATA[> \"q\"]]></c><d><![CDATA[]]></d>"
       "<e>x<![CDATA[y]]>z</e></r>",
       "<r>\n"
       "  <c><![CDATA[<a> & ]]]]><![CDATA[> \"q\"]]></c>\n"
       "  <d><![CDATA[]]></d>\n"
       "  <e>x<![CDATA[y]]>z</e>\n"
       "</r>\n"},
      {"comments and PIs inside the root stay, those around it go",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<?pi-before data?><!-- before -->"
       "<r><!-- inside --><?pi inside?><c>t</c><!--last--></r><!-- after --><?pi-after?>\n",
       "<r>\n"
       "  <!-- inside -->\n"
       "  <?pi inside?>\n"
       "  <c>t</c>\n"
       "  <!--last-->\n"
       "</r>\n"},
      {"a DOCTYPE with an internal subset: entity references in text and attributes, ID attributes",
       "<!DOCTYPE r [<!ENTITY e \"ent &#38;#38; text\"><!ENTITY x \"<b>bold</b>\">"
       "<!ATTLIST r id ID #IMPLIED d CDATA \"dflt\"><!ATTLIST c id ID #IMPLIED>]>"
       "<r id=\"top\" a=\"&e;!\"><c id=\"c1\">&e;</c><d>see &x; and &e;</d>&#65;</r>",
       "<r id=\"top\" a=\"&e;!\"><c id=\"c1\">&e;</c><d>see &x; and &e;</d>A</r>\n"},
      {"declared ISO-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"caf\xe9\"><c>\xe9t\xe9 \xa9</c></r>",
       "<r a=\"caf\xc3\xa9\">\n"
       "  <c>\xc3\xa9t\xc3\xa9 \xc2\xa9</c>\n"
       "</r>\n"},
      {"declared windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r a=\"\x80\"><c>\x93q\x94 \x80</c></r>",
       "<r a=\"\xe2\x82\xac\">\n"
       "  <c>\xe2\x80\x9cq\xe2\x80\x9d \xe2\x82\xac</c>\n"
       "</r>\n"},
      {"whitespace-only text keeps the answer's own layout",
       "<r>  <c> </c>\n\t<d>\t\n</d><e>   </e>\n</r>",
       "<r>  <c> </c>\n"
       "\t<d>\t\n"
       "</d><e>   </e>\n"
       "</r>\n"},
      {"an indented answer", "<r>\n  <c>\n    <d>on</d>\n  </c>\n  <e/>\n</r>\n",
       "<r>\n"
       "  <c>\n"
       "    <d>on</d>\n"
       "  </c>\n"
       "  <e/>\n"
       "</r>\n"},
      {"an empty root", "<r></r>",
       "<r/>\n"},
      {"empty root with attributes and a namespace", "<k:r xmlns:k=\"urn:k\" k:a=\"\"/>",
       "<k:r xmlns:k=\"urn:k\" k:a=\"\"/>\n"},
      {"mixed content is not indented",
       "<r><p>a<b>b</b>c</p><q><s/><t>u</t></q><m>x<!--c--></m></r>",
       "<r>\n"
       "  <p>a<b>b</b>c</p>\n"
       "  <q>\n"
       "    <s/>\n"
       "    <t>u</t>\n"
       "  </q>\n"
       "  <m>x<!--c--></m>\n"
       "</r>\n"},
      {"an XHTML DOCTYPE does not make it HTML",
       "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
       "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head>"
       "<body><p/><br/><script>a &lt; b</script></body></html>",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
       "  <head>\n"
       "    <title>t</title>\n"
       "  </head>\n"
       "  <body>\n"
       "    <p/>\n"
       "    <br/>\n"
       "    <script>a &lt; b</script>\n"
       "  </body>\n"
       "</html>\n"},
      {"short texts and deep nesting",
       "<keldrake_response><folders><folder><name>f0</name><moref>group-v1</moref>"
       "<a><b><c><d><e>1</e></d></c></b></a></folder><folder><name>on</name></folder></folders>"
       "</keldrake_response>",
       "<keldrake_response>\n"
       "  <folders>\n"
       "    <folder>\n"
       "      <name>f0</name>\n"
       "      <moref>group-v1</moref>\n"
       "      <a>\n"
       "        <b>\n"
       "          <c>\n"
       "            <d>\n"
       "              <e>1</e>\n"
       "            </d>\n"
       "          </c>\n"
       "        </b>\n"
       "      </a>\n"
       "    </folder>\n"
       "    <folder>\n"
       "      <name>on</name>\n"
       "    </folder>\n"
       "  </folders>\n"
       "</keldrake_response>\n"},
  };
  // Every case runs under both parses, so a wrong free of a dictionary string shows under one of
  // them.
  for (const auto &parse : kParses) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + parse.what);
      // -2 is neither 0 nor -1, so an rc that output_response never set fails the check.
      int rc = -2;
      EXPECT_EQ(printed(c.answer, &rc, parse.options), std::string(kDecl) + c.expected_body);
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST(OutputResponse, NoRootGivesTheDeclarationAlone) {
  int rc = -2;
  EXPECT_EQ(printed(nullptr, &rc), kDecl);
  EXPECT_EQ(rc, 0);

  // xmlNewDoc gives a document with no children; the comment added below makes it non-empty yet
  // still without an element, and the comment must not be printed.
  xml_doc_ptr rootless(xmlNewDoc(BAD_CAST "1.0"));
  ASSERT_TRUE(rootless);
  // The document is cast to a node pointer because xmlAddChild takes a node; this adds a top-level
  // node to the document itself.
  xmlAddChild(reinterpret_cast<xmlNodePtr>(rootless.get()),
              xmlNewDocComment(rootless.get(), BAD_CAST "no element"));
  rc = -2;
  EXPECT_EQ(printed_doc(rootless.get(), &rc), kDecl);
  EXPECT_EQ(rc, 0);
}

// An answer of many entries, large enough to be written in many pieces.
struct LargeAnswer {
  std::string answer, expected;
  // Builds ENTRIES folders named f0, f1 and so on. For 2 entries the answer is
  // <keldrake_response><folder><name>f0</name></folder><folder><name>f1</name></folder></keldrake_response>.
  // Each entry adds 41 bytes plus its name's length to expected, so 20000 entries come to roughly
  // 900 KB.
  explicit LargeAnswer(int entries) {
    answer = "<keldrake_response>";
    expected = std::string(kDecl) + "<keldrake_response>\n";
    for (int i = 0; i < entries; i++) {
      const std::string name = "f" + std::to_string(i);
      answer += "<folder><name>" + name + "</name></folder>";
      expected += "  <folder>\n    <name>" + name + "</name>\n  </folder>\n";
    }
    answer += "</keldrake_response>";
    expected += "</keldrake_response>\n";
  }
};

TEST(OutputResponse, ALargeAnswerArrivesWhole) {
  const LargeAnswer large(20000);
  // Guards that the answer really is large enough to need many writes.
  ASSERT_GT(large.expected.size(), 512u * 1024);
  for (const auto &parse : kParses) {
    SCOPED_TRACE(parse.what);
    xml_doc_ptr doc = parsed(large.answer, parse.options);
    ASSERT_TRUE(doc);
    int rc = -2;
    const std::string text = printed_doc(doc.get(), &rc);
    EXPECT_EQ(rc, 0);
    // The sizes are compared first so a mismatch reports two numbers instead of printing
    // megabyte-long strings.
    EXPECT_EQ(text.size(), large.expected.size());
    EXPECT_TRUE(text == large.expected);  // not printed: the texts are large
  }
}

TEST(OutputResponse, OutputThatCannotBeWrittenIsAFailure) {
  xml_doc_ptr doc(xmlReadMemory("<r/>", 4, "", nullptr, 0));
  ASSERT_TRUE(doc);
  // Every write to /dev/full fails with ENOSPC.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // rc starts at 0, so only a reported failure (-1) passes the check below.
  int rc = 0;
  with_stdout_on(full, doc.get(), &rc);
  close(full);
  EXPECT_EQ(rc, -1);

  // A closed pipe: its write fails with EPIPE once SIGPIPE is ignored, as
  // keldrake ignores it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, the pipe has no reader left.
  close(fds[0]);
  // Without SIG_IGN the write would kill the test process instead of returning EPIPE.
  signal(SIGPIPE, SIG_IGN);
  rc = 0;
  with_stdout_on(fds[1], doc.get(), &rc);
  close(fds[1]);
  EXPECT_EQ(rc, -1);
}

// The answer goes out while it is serialised: a write that fails part-way
// through must still fail the whole, and no more is written after it.
TEST(OutputResponse, AWriteFailingPartWayThroughIsAFailure) {
  // The answer is far larger than any single write, so the failure arrives after part of it has
  // gone out.
  const LargeAnswer large(20000);
  signal(SIGPIPE, SIG_IGN);
  // SIGXFSZ is ignored so that crossing the limit fails the write with EFBIG instead of killing
  // the process.
  signal(SIGXFSZ, SIG_IGN);  // keldrake ignores it too: the write fails with EFBIG

  {
    SCOPED_TRACE("a file size limit");
    xml_doc_ptr doc = parsed(large.answer);
    ASSERT_TRUE(doc);
    FILE *tmp = tmpfile();
    ASSERT_NE(tmp, nullptr);
    // At 64 KiB the limit is far below the roughly 900 KB answer, so the failure comes part-way
    // through.
    constexpr rlim_t kLimit = 64 * 1024;
    struct rlimit saved;
    // The old limit is kept and restored right after the call, before any check that could end the
    // test early, so later tests are not limited.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int rc = 0;
    std::string log;
    with_stdout_on(fileno(tmp), doc.get(), &rc, &log);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    struct stat st;
    ASSERT_EQ(fstat(fileno(tmp), &st), 0);
    fclose(tmp);
    EXPECT_EQ(rc, -1);
    // The file holds exactly kLimit bytes: the writes filled it up to the limit and then failed.
    EXPECT_EQ(static_cast<rlim_t>(st.st_size), kLimit);
    EXPECT_THAT(log, HasSubstr("error: Writing the answer to standard output failed: "
                               "File too large\n"));
  }
  {
    SCOPED_TRACE("a reader that goes away");
    xml_doc_ptr doc = parsed(large.answer);
    ASSERT_TRUE(doc);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    size_t taken = 0;
    // The reader takes at least 100 KiB, then closes its end, so the writes still pending fail
    // with EPIPE part-way through the answer.
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while (taken < 100 * 1024 && (n = read(fds[0], buf, sizeof buf)) > 0) taken += n;
      close(fds[0]);
    });
    int rc = 0;
    std::string log;
    with_stdout_on(fds[1], doc.get(), &rc, &log);
    // The join comes before the write end is closed; until the reader has closed its end, the
    // writer cannot get EPIPE.
    reader.join();
    close(fds[1]);
    EXPECT_EQ(rc, -1);
    // At least 100 KiB delivered shows that the failure came after part of the answer was out.
    EXPECT_GE(taken, 100u * 1024);
    EXPECT_THAT(log, HasSubstr("error: Writing the answer to standard output failed: "
                               "Broken pipe\n"));
  }
}

}  // namespace
