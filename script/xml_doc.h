// Owning handle for a libxml2 document, and the small helpers every reader
// of the script's answers shares.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "misc/holders.h"
#include "misc/misc.h"

// Parse options for documents that come from outside: libxml2 would print
// its complaints on standard error, where the result document goes; the
// callers log their own line instead (xmlGetLastError still works).
constexpr int kdk_xml_quiet = XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Parses the first strlen(text) bytes of TEXT the way every script answer
// is read: empty base URL, no encoding, quietly. Null for no text or a text
// that does not parse.
inline xml_doc_ptr read_script_answer(const std::optional<std::string> &text) {
  if (!text) return nullptr;
  const char *s = text->c_str();
  return xml_doc_ptr(xmlReadMemory(s, static_cast<int>(strlen(s)), "",
                                   nullptr, kdk_xml_quiet));
}

// oxml_get_string into an owned text; OUT is left alone on failure.
inline int oxml_take_string(xmlNodePtr parent, const char *name, std::string *out) {
  char *s = nullptr;
  if (oxml_get_string(parent, name, &s) != 0 || s == nullptr) return -1;
  out->assign(s);
  free(s);
  return 0;
}
inline int oxml_take_string(xmlNodePtr parent, const char *name,
                            std::optional<std::string> *out) {
  std::string text;
  if (oxml_take_string(parent, name, &text) != 0) return -1;
  *out = std::move(text);
  return 0;
}

// printf must not be handed a null %s.
inline const char *or_null(const char *s) { return s ? s : "(null)"; }
inline const char *or_null(const std::optional<std::string> &s) {
  return s ? s->c_str() : "(null)";
}
