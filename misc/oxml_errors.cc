// libxml2's own messages. Its default handlers print some of them (an
// encoding converter that refuses the input, for one) on standard error
// even when a parse asks for quiet, and standard error carries the result
// document that the caller parses. These handlers send them to the log.
#include <cstdarg>
#include <cstdio>
#include <string>

#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include "misc/misc.h"

namespace {

// The generic handler gets a message in pieces; a line is logged once its
// newline arrives (or once it grows too long to wait for one).
std::string pending;
constexpr size_t kMaxPending = 4096;

void flush_lines(void) {
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    if (nl > 0) log_debug_basic("libxml2: %s", pending.substr(0, nl).c_str());
    pending.erase(0, nl + 1);
  }
  if (pending.size() > kMaxPending) {
    log_debug_basic("libxml2: %s", pending.c_str());
    pending.clear();
  }
}

void generic_to_log(void *, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void generic_to_log(void *, const char *fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n > 0) {
    size_t at = pending.size();
    pending.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(&pending[at], static_cast<size_t>(n) + 1, fmt, ap);
    pending.resize(at + static_cast<size_t>(n));
  }
  va_end(ap);
  flush_lines();
}

#if LIBXML_VERSION >= 21200
void structured_to_log(void *, const xmlError *error) {
#else
void structured_to_log(void *, xmlErrorPtr error) {
#endif
  if (error == nullptr) return;
  // The callers report the failure itself; this is its detail.
  log_debug_basic("libxml2: line %d: %s", error->line,
                  error->message ? error->message : "(no message)");
}

}  // namespace

void oxml_log_errors(void) {
  xmlSetGenericErrorFunc(nullptr, generic_to_log);
  xmlSetStructuredErrorFunc(nullptr, structured_to_log);
}
