// Getters and adders of child elements on libxml2 trees. Numbers are
// decimal; booleans are "true"/"false"/"1"/"0" in any letter case. White
// space around a number or boolean is ignored, since pretty-printed answers
// carry it; anything else around it makes the text unreadable (-1).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "misc/misc.h"

namespace {

const char *kSpace = " \t\r\n";

// Content of child element NAME with surrounding white space removed.
bool child_text(xmlNodePtr parent, const char *name, std::string *out) {
  xmlNodePtr child = oxml_get_child_by_name(parent, name);
  if (child == nullptr) return false;
  xmlChar *content = xmlNodeGetContent(child);
  if (content == nullptr) return false;
  std::string text(reinterpret_cast<const char *>(content));
  xmlFree(content);
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string::npos) return false;  // empty is no number
  out->assign(text, b, text.find_last_not_of(kSpace) - b + 1);
  return true;
}

// Whole text as an unsigned decimal; no sign accepted.
bool parse_unsigned(const std::string &text, unsigned long long max, unsigned long long *out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

xmlNodePtr oxml_get_child_by_name(xmlNodePtr parent, const char *name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) return c;
  return nullptr;
}

int oxml_get_string(xmlNodePtr parent, const char *name, char **out) {
  xmlNodePtr child = oxml_get_child_by_name(parent, name);
  if (child == nullptr) return -1;
  xmlChar *content = xmlNodeGetContent(child);
  if (content == nullptr) return -1;
  // The caller frees with free(), which need not be libxml2's deallocator.
  char *copy = strdup(reinterpret_cast<const char *>(content));
  xmlFree(content);
  if (copy == nullptr) {
    log_error("oxml_get_string: out of memory for %s", name);
    return -1;
  }
  *out = copy;
  return 0;
}

int oxml_get_int(xmlNodePtr parent, const char *name, int *out) {
  std::string text;
  if (!child_text(parent, name, &text)) return -1;
  bool negative = text[0] == '-';
  unsigned long long v;
  if (!parse_unsigned(negative || text[0] == '+' ? text.substr(1) : text,
                      negative ? (unsigned long long)INT_MAX + 1 : INT_MAX, &v))
    return -1;
  *out = negative ? (int)(0 - v) : (int)v;
  return 0;
}

int oxml_get_ulong(xmlNodePtr parent, const char *name, unsigned long *out) {
  std::string text;
  unsigned long long v;
  if (!child_text(parent, name, &text) || !parse_unsigned(text, ULONG_MAX, &v)) return -1;
  *out = (unsigned long)v;
  return 0;
}

int oxml_get_ull(xmlNodePtr parent, const char *name, unsigned long long *out) {
  std::string text;
  unsigned long long v;
  if (!child_text(parent, name, &text) || !parse_unsigned(text, ULLONG_MAX, &v)) return -1;
  *out = v;
  return 0;
}

int oxml_get_bool(xmlNodePtr parent, const char *name, int *out) {
  std::string text;
  if (!child_text(parent, name, &text)) return -1;
  if (strcasecmp(text.c_str(), "true") == 0 || text == "1") {
    *out = 1;
  } else if (strcasecmp(text.c_str(), "false") == 0 || text == "0") {
    *out = 0;
  } else {
    return -1;
  }
  return 0;
}

int oxml_add_string(xmlNodePtr parent, const char *name, const char *value) {
  if (parent == nullptr || name == nullptr || value == nullptr) return -1;
  // xmlNewTextChild escapes markup in the value; xmlNewChild would not.
  return xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST value) != nullptr ? 0 : -1;
}

int oxml_add_int(xmlNodePtr parent, const char *name, int value) {
  return oxml_add_string(parent, name, std::to_string(value).c_str());
}
