/*
 * Reads two kinds of management script answer. parse_vsphere_response only turns the text into a
 * document, which the caller then owns. parse_restore_prep_response reads its own document, which
 * is freed on return. It finds the keldrake_restore section under the root and takes from it the
 * new VM's reference and each disk_file's key and file name. Both rely on read_script_answer, and
 * both log through the helpers from misc.
 */
#include "script/parse_restore.h"

#include <cstdlib>
#include <cstring>

#include <sys/types.h>

#include "misc/misc.h"

namespace {

// Counts the length up to the first NUL, or 0 when there is no text; used only in the debug log.
ssize_t text_length(const std::optional<std::string> &text) {
  return text ? static_cast<ssize_t>(strlen(text->c_str())) : 0;
}

// Matches element nodes by exact name, so text, comments and other elements between disk_file
// entries are skipped.
bool is_element(xmlNodePtr node, const char *name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

}  // namespace

#define VS_DEBUG(...) \
  log_debug_lineno("parse_vsphere_response", __LINE__, __VA_ARGS__)
#define RP_DEBUG(...) \
  log_debug_lineno("parse_restore_prep_response", __LINE__, __VA_ARGS__)

int parse_vsphere_response(const std::optional<std::string> &text,
                           xml_doc_ptr *doc) {
  // Overwriting a document the caller still holds would be a bug there.
  if (*doc) {
    log_error("parse_vsphere_response: document not empty on entry");
    abort();
  }
  *doc = read_script_answer(text);
  VS_DEBUG("Parsed vsphere repsonse.");
  VS_DEBUG("vsphere response: %s", or_null(text));
  VS_DEBUG("length of vsphere response: %zd", text_length(text));
  // A document that reads but has no root still counts as a failure, and it stays in *doc.
  if (*doc && xmlDocGetRootElement(doc->get())) return 0;
  VS_DEBUG("No XML doc found while parsing vsphere response.");
  return -1;
}

int parse_restore_prep_response(const std::optional<std::string> &text,
                                std::optional<std::string> *vm_moref,
                                std::vector<disk_file> *disk_files) {
  xml_doc_ptr doc = read_script_answer(text);
  if (!doc) {
    log_error("Couldn't read XML response.");
    return -1;
  }
  RP_DEBUG("Parsed backup_prep response XML.");
  RP_DEBUG("XML: %s", or_null(text));
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (!root) {
    log_error("No XML doc found while parsing restore prep response.");
    return -1;
  }
  xmlNodePtr restore = oxml_get_child_by_name(root, "keldrake_restore");
  if (!restore) {
    log_error("keldrake_restore section not found in XML.");
    return -1;
  }
  RP_DEBUG("Found keldrake_restore section.");
  if (oxml_take_string(restore, "vm_moref", vm_moref) != 0) {
    log_error("oxml_get_string for vm_moref failed");
    return -1;
  }
  xmlNodePtr files = oxml_get_child_by_name(restore, "disk_files");
  if (!files) {
    log_error("oxml_get_child_by_name failed.");
    return -1;
  }
  int num_disks = 0;
  for (xmlNodePtr n = files->children; n; n = n->next) {
    if (!is_element(n, "disk_file")) continue;
    RP_DEBUG("num_disks now %d", ++num_disks);
    disk_file file;
    int key = 0;
    if (oxml_get_int(n, "key", &key) != 0) {
      log_error("Failed to get key");
      return -1;
    }
    file.key = key;
    std::optional<std::string> name;
    if (oxml_take_string(n, "fileName", &name) != 0) {
      log_error("Failed to get fileName");
      return -1;
    }
    // Kept whole: a cut path would name another file.
    file.fileName = std::move(*name);
    // A record is pushed only after its key and file name are both read, so a failing element
    // leaves no partial record.
    disk_files->push_back(std::move(file));
    RP_DEBUG("disk_list is now %u long",
             static_cast<unsigned>(disk_files->size()));
  }
  return 0;
}
