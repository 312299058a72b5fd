#include "misc/holders.h"
#include "transfer/result.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include <libxml/tree.h>

#include "script/globals.h"
#include "misc/misc.h"

namespace {

// One error line stays within 1022 characters, so that a runaway text (a
// whole script answer, say) cannot swamp the document.
constexpr size_t kErrorLineBuffer = 1024;
constexpr size_t kErrorLineLimit = 1023;

const char *status_text(int status) {
  if (status == 0) return "success";
  if (status == 2) return "warning";
  return "failure";
}

// Adds a text child; a failure is logged with "oxml_add_string WHAT failed"
// plus the printer's own ending and reported as false.
bool add_text(xmlNodePtr parent, const char *name, const char *value, const char *what,
              const char *ending) {
  if (oxml_add_string(parent, name, value) == 0) return true;
  log_error("oxml_add_string %s failed%s", what, ending);
  return false;
}

bool add_int(xmlNodePtr parent, const char *name, int value, const char *ending) {
  if (oxml_add_int(parent, name, value) == 0) return true;
  log_error("oxml_add_int %s failed%s", name, ending);
  return false;
}

// The status child, whose failure text names the status word it tried.
bool add_status(xmlNodePtr parent, int status, const char *ending) {
  const char *word = status_text(status);
  std::string what = std::string("status ") + word;
  return add_text(parent, "status", word, what.c_str(), ending);
}

// The frame both documents share: <keldrake><NAME>...</NAME></keldrake>.
struct result_doc {
  xml_doc_ptr doc;
  xmlNodePtr root = nullptr;    // "keldrake", the document's root
  xmlNodePtr result = nullptr;  // "backup_result" or "restore_result"
};

bool open_result_doc(result_doc *rd, const char *result_name) {
  rd->doc.reset(xmlNewDoc(BAD_CAST "1.0"));
  if (!rd->doc) {
    log_error("xmlNewDoc failed for %s.", result_name);
    return false;
  }
  rd->root = xmlNewNode(nullptr, BAD_CAST "keldrake");
  if (!rd->root) {
    log_error("xmlNewNode keldrake failed for %s.", result_name);
    return false;
  }
  // Rooted at once, so that freeing the document frees every node on
  // every path out of the printers.
  xmlDocSetRootElement(rd->doc.get(), rd->root);
  rd->result = xmlNewNode(nullptr, BAD_CAST result_name);
  if (!rd->result || !xmlAddChild(rd->root, rd->result)) {
    xmlFreeNode(rd->result);
    log_error("xmlNewNode %s failed.", result_name);
    return false;
  }
  return true;
}

// Serialises the document onto standard error exactly as libxml2 formats it
// and logs the same text under "xml output for KIND".
void print_result_doc(result_doc *rd, const char *kind) {
  xmlChar *raw = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(rd->doc.get(), &raw, &size, "UTF-8", 1);
  xml_text_ptr text(raw);
  const char *out = text ? reinterpret_cast<const char *>(text.get()) : "";
  fprintf(stderr, "%s", out);
  fflush(stderr);
  log_debug("xml output for %s: %s", kind, out);
}

}  // namespace

std::unique_ptr<kdk_result_info> create_kdk_result_info(void) {
  std::unique_ptr<kdk_result_info> info(new (std::nothrow) kdk_result_info());
  if (!info) log_error("out of memory");
  return info;
}

int record_error(kdk_result_info *info, const char *fmt, ...) {
  char line[kErrorLineBuffer];
  va_list ap;
  va_start(ap, fmt);
  int length = vsnprintf(line, kErrorLineLimit, fmt, ap);
  va_end(ap);
  if (length < 0) {
    log_error("record_error: out of memory");
    return -1;
  }
  log_error("%s", line);
  try {
    std::string joined = info->error_message;
    if (!joined.empty()) joined += '\n';
    joined += line;
    info->error_message = std::move(joined);
  } catch (const std::bad_alloc &) {
    log_error("record_error: out of memory");
    return -1;
  }
  return length;
}

int kdk_report_backup(const kdk_result_info *info) {
  static const char ending[] = ".";
  result_doc rd;
  if (!open_result_doc(&rd, "backup_result")) return -1;
  xmlNodePtr r = rd.result;

  add_status(r, info->status, ending);
  if (!info->change_id.empty())
    add_text(r, "change_id", info->change_id.c_str(), "change_id", ending);
  if (info->hardware_hash)
    add_text(r, "hardware_hash", info->hardware_hash->c_str(), "hardware_hash", ending);
  else
    log_error("result_info->hardware_hash is null.");
  if (info->change_tracking_enabled != -1)
    add_int(r, "change_tracking_enabled", info->change_tracking_enabled, ending);
  // A SIGTERM that came after the last error was recorded (or with none at
  // all) must still reach the caller, even beside a "success" status.
  if (!info->error_message.empty())
    add_text(r, "error_message", info->error_message.c_str(), "error_message", ending);
  else if (terminate)
    add_text(r, "error_message", "Terminated by signal.", "error_message", ending);
  if (!info->warning_message.empty())
    add_text(r, "warning_message", info->warning_message.c_str(), "warning_message", ending);
  if (!info->info_message.empty())
    add_text(r, "info_message", info->info_message.c_str(), "info_message", ending);
  if (info->promote_next_backup) {
    add_int(r, "promote_next_backup", 1, ending);
    if (!info->promote_next_backup_reason.empty())
      add_text(r, "promote_next_backup_reason", info->promote_next_backup_reason.c_str(),
               "promote_next_backup_reason", ending);
  }

  print_result_doc(&rd, "backup");
  return 0;
}

int kdk_report_restore(const kdk_result_info *info) {
  static const char ending[] = "";
  result_doc rd;
  if (!open_result_doc(&rd, "restore_result")) return -1;
  xmlNodePtr r = rd.result;

  bool ok = add_status(r, info->status, ending);
  if (!info->error_message.empty())
    ok = add_text(r, "error_message", info->error_message.c_str(), "error_message", ending) && ok;
  if (!info->warning_message.empty())
    ok = add_text(r, "warning_message", info->warning_message.c_str(), "warning_message",
                  ending) && ok;
  if (!info->info_message.empty())
    ok = add_text(r, "info_message", info->info_message.c_str(), "info_message", ending) && ok;

  print_result_doc(&rd, "restore");
  return ok ? 0 : -1;
}
