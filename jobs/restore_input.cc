// What the configuration run reads: the VM configuration on standard input
// and the script's error or warning text in its create answer.
#include <cstdio>
#include <cstring>
#include <memory>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "jobs/restore_job.h"
#include "jobs/vrestore.h"
#include "misc/misc.h"

namespace {

struct stdin_closer {
  void operator()(FILE *f) const {
    if (fclose(f) != 0) log_debug("fclose() failed for stdin (XML)");
  }
};

}  // namespace

int kdk_read_xml_stdin(std::string *xml) {
  log_debug("Reading XML from stdin...");
  xml->clear();
  std::unique_ptr<FILE, stdin_closer> in(fdopen(0, "r"));
  if (!in) {
    log_error("Opening stdin to read XML failed.");
    return -1;
  }
  char buf[65536];
  size_t total = 0;
  while (!feof(in.get()) && !ferror(in.get())) {
    size_t n = fread(buf, 1, sizeof(buf), in.get());
    log_debug("Read %zd bytes", static_cast<ssize_t>(n));
    // One byte over the bound is enough to know: the rest stays unread.
    if (xml->size() + n > kdk_max_config_size) {
      log_error("The VM configuration on standard input is larger than %llu bytes; refusing it.",
                static_cast<unsigned long long>(kdk_max_config_size));
      return -1;
    }
    xml->append(buf, n);
    total += n;
  }
  if (ferror(in.get())) {
    log_error("kdk_read_xml_stdin: an error occurred\n");
    return -1;
  }
  xml->resize(strlen(xml->c_str()));
  return total != 0 ? 0 : -1;
}

int parse_ov_create_response(const std::optional<std::string> &out, std::string *text,
                             int want_error) {
  // Parsed quietly: libxml2 would print its complaints about a damaged
  // answer on standard error, in front of the result document.
  xml_doc_ptr doc;
  if (out) {
    doc.reset(xmlReadMemory(out->c_str(), static_cast<int>(strlen(out->c_str())), "", nullptr,
                            kdk_xml_quiet));
  }
  if (!doc) {
    log_error("Couldn't read XML response.");
    return -1;
  }
  log_debug("Parsed ov_create response XML.");
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) {
    log_error("No XML doc found while parsing VM create response.");
    if (const xmlError *e = xmlGetLastError()) {
      log_error(" libxml error, domain: %d code: %d message: %s str1: %s str2: %s str3: %s "
                "line: %d int1: %d int2: %d",
                e->domain, e->code, or_null(e->message), or_null(e->str1), or_null(e->str2),
                or_null(e->str3), e->line, e->int1, e->int2);
    }
    return -1;
  }
  const char *section = want_error ? "keldrake_error" : "keldrake_warning";
  const char *field = want_error ? "error_message" : "warning_message";
  xmlNodePtr node = oxml_get_child_by_name(root, section);
  if (node == nullptr) {
    log_debug(want_error ? "No error message found." : "No warning message found.");
    return 0;
  }
  if (oxml_take_string(node, field, text) != 0) {
    log_error("oxml_get_string for %s failed", field);
    return -1;
  }
  return 1;
}
