// The disk list and the container listing: one inventory query each through
// the management script, its answer printed for the caller; and the
// printing that the management commands share with them.
#include "jobs/inventory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <libxml/xmlsave.h>

#include "jobs/cmdline.h"
#include "jobs/operations.h"
#include "misc/holders.h"
#include "misc/misc.h"
#include "script/globals.h"
#include "script/parse_restore.h"
#include "script/run_child.h"
#include "script/xml_doc.h"

namespace {

// The serialised document, or no value when libxml2 could not make it.
std::optional<std::string> dump_document(xmlDoc *doc) {
  xmlChar *raw = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &raw, &size, "UTF-8", 1);
  xml_text_ptr text(raw);
  if (!text || size < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(text.get()), static_cast<size_t>(size));
}

// Writes TEXT whole to STREAM and flushes it. 0, or -1 with errno set.
int write_all(FILE *stream, const std::string &text) {
  if (!text.empty() && fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
  return fflush(stream) == 0 ? 0 : -1;
}

// Standard output as libxml2's writer sees it.
struct stdout_sink {
  int error = 0;  // errno of the first failed write, 0 while all went through
};

// libxml2 stops writing once this fails; the errno is kept for the log, as
// libxml2's own report of the failure does not carry it.
int write_to_stdout(void *context, const char *buffer, int len) {
  auto *sink = static_cast<stdout_sink *>(context);
  if (len <= 0) return 0;
  errno = 0;
  if (fwrite(buffer, 1, static_cast<size_t>(len), stdout) != static_cast<size_t>(len)) {
    if (sink->error == 0) sink->error = errno != 0 ? errno : EIO;
    return -1;
  }
  return len;
}

// parse_vsphere_response, then the answer's text is let go: the tree holds
// all of it, and the text would only add its size to the peak while the
// answer is printed.
int parse_answer_and_release(std::optional<std::string> *text, xml_doc_ptr *doc) {
  int rc = parse_vsphere_response(*text, doc);
  text->reset();
  return rc;
}

// The document that tells the caller of a disk list that its answer could
// not be read; it is the only sign of that failure the caller gets. 0 once
// it reached standard error, -1 otherwise (logged).
int print_disklist_error(void) {
  xml_doc_ptr doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNodePtr root = doc ? xmlNewNode(nullptr, BAD_CAST "keldrake") : nullptr;
  if (!root) {
    log_error("Cannot build the disklist error document.");
    return -1;
  }
  xmlDocSetRootElement(doc.get(), root);
  xmlNodePtr result = xmlNewNode(nullptr, BAD_CAST "disklist_result");
  if (!result || !xmlAddChild(root, result)) {
    xmlFreeNode(result);
    log_error("Cannot build the disklist error document.");
    return -1;
  }
  if (oxml_add_string(result, "disk_list_error", "Arguments not in proper format") != 0)
    log_error("oxml_add_string failed.");
  std::optional<std::string> text = dump_document(doc.get());
  if (!text) {
    log_error("Cannot serialise the disklist error document.");
    return -1;
  }
  int rc = write_all(stderr, *text);
  if (rc != 0) log_error("Writing the disklist error document failed: %s", strerror(errno));
  log_debug("xml output for disklist: %s", text->c_str());
  return rc;
}

}  // namespace

int set_script_passwords(bool with_guest) {
  if (setenv("VMPASSWD", arg_password.value_or("").c_str(), 0) != 0 ||
      (with_guest && arg_gospassword && setenv("VMGOSPASSWD", arg_gospassword->c_str(), 0) != 0)) {
    log_error("setenv failed.");
    return -1;
  }
  return 0;
}

std::string inventory_script_path(void) { return keldrake_dir + "/osk-vsphere.pl"; }

bool answer_reaches_caller(void) {
  // A standard output closed by the caller was put on /dev/null at start:
  // the answer, or a new VM's UUID, would vanish there behind a success.
  if (fd_open_at_start(STDOUT_FILENO)) return true;
  log_error("Standard output was not open when keldrake started; the answer could not reach "
            "the caller.");
  return false;
}

int output_response(xmlDoc *doc) {
  xml_doc_ptr alone(xmlNewDoc(BAD_CAST "1.0"));
  if (!alone) {
    log_error("xmlNewDoc failed for the answer.");
    return -1;
  }
  // The root is moved, not copied: a large installation's answer is a tree
  // of some hundred MiB. The parser keeps names and some short texts in the
  // answer's dictionary, so the new document shares it; freeing those nodes
  // without it would hand the dictionary's strings to free().
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (root) {
    if (doc->dict) {
      xmlDictReference(doc->dict);  // fails only for no dictionary
      alone->dict = doc->dict;
    }
    xmlDocSetRootElement(alone.get(), root);
  }
  // Written as it is serialised, so that the text never sits in memory
  // whole beside the tree.
  stdout_sink sink;
  xmlSaveCtxtPtr save = xmlSaveToIO(write_to_stdout, nullptr, &sink, "UTF-8", XML_SAVE_FORMAT);
  if (!save) {
    log_error("Cannot serialise the answer.");
    return -1;
  }
  const long saved = xmlSaveDoc(save, alone.get());
  const int closed = xmlSaveClose(save);
  if (fflush(stdout) != 0 && sink.error == 0) sink.error = errno;
  // A caller reading a cut answer from a full disk or a closed pipe must not
  // be told that it is whole.
  if (sink.error != 0) {
    log_error("Writing the answer to standard output failed: %s", strerror(sink.error));
    return -1;
  }
  if (saved < 0 || closed < 0) {
    log_error("Cannot serialise the answer.");
    return -1;
  }
  return 0;
}

int run_query_and_print(const std::string &path, const std::vector<const char *> &argv) {
  std::optional<std::string> out, err;
  int result = 0;
  if (open_child_ev(&out, &err, path, argv, 1) != 0) {
    log_error("Call to osk-vsphere.pl failed.");
    result = -1;
  }
  log_info("Errors from osk-vsphere.pl: %s", or_null(err));
  xml_doc_ptr doc;
  if (parse_answer_and_release(&out, &doc) != 0) log_error("Management call failed.");
  if (output_response(doc.get()) != 0) result = -1;
  return result;
}

int go_disklist(void) {
  if (!answer_reaches_caller()) return 1;
  if (set_script_passwords(false) != 0) return -1;
  const std::string path = inventory_script_path();
  const std::vector<const char *> argv = {
      path.c_str(),
      "--server", value_or_null(arg_server),
      "--username", value_or_null(arg_username),
      "--disklist",
      "--vmuuid", value_or_null(arg_uuid),
      "--istemplate", value_or_null(arg_template),
      nullptr};
  std::optional<std::string> out, err;
  int result = 0;
  if (open_child_ev(&out, &err, path, argv, 1) != 0) {
    log_error("Call to osk-vsphere.pl for disklist failed.");
    result = 1;
  }
  xml_doc_ptr doc;
  if (parse_answer_and_release(&out, &doc) == 0) {
    if (output_response(doc.get()) != 0) result = 1;
  } else {
    log_error("Management call failed.");
    if (print_disklist_error() != 0) result = 1;
  }
  return result;
}

int get_container_vms(void) {
  if (!answer_reaches_caller()) return -1;
  if (set_script_passwords(false) != 0) return -1;
  const std::string path = inventory_script_path();
  const std::vector<const char *> argv = {
      path.c_str(),
      "--server", value_or_null(arg_server),
      "--username", value_or_null(arg_username),
      "--containertype", value_or_null(arg_container_type),
      "--containername", value_or_null(arg_container_name),
      nullptr};
  for (const char *item : argv) {
    if (!item) break;
    log_debug("arg: %s", item);
  }
  return run_query_and_print(path, argv);
}
