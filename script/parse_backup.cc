/*
 * Turns the management script's answer to a backup-preparation call into a kdk_backup_state.
 * parse_backup_prep_response parses the text and always reads the error, warning and promotion
 * messages first; if the script failed it stops there and returns 1. Otherwise parse_prepared
 * reads the hardware hash, the VM reference, the snapshot, the tracking and size values, each disk
 * through parse_disk, and finally a formatted copy of the virtual_machine element. Fields are
 * written into state as they are read, so a failure partway leaves the earlier ones set. Missing
 * required elements give -1; most optional ones are only logged and skipped.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

#include <libxml/xmlerror.h>

#include "misc/misc.h"
#include "script/backup_state.h"
#include "script/parse_disk.h"
#include "script/xml_doc.h"

// Tags each debug line with a fixed caller name and the line it comes from.
#define DEBUG(...) \
  log_debug_lineno("parse_backup_prep_response", __LINE__, __VA_ARGS__)

namespace {

// Matches by name only on element nodes, so text and comment nodes between disks are skipped.
bool is_element(xmlNodePtr node, const char *name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Reads a decimal int the way "%d" does (leading blanks and a sign
// accepted, trailing text ignored); false when none can be read or it does
// not fit, so that the caller keeps its old value.
bool scan_int(const char *s, int32_t *out) {
  // errno is cleared first because strtoll sets it only on error; the int32 bounds then reject
  // values that fit a long long but not int32_t, such as "3000000000".
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// The virtual_machine element as a document of its own, dumped formatted.
int take_vm_xml(xmlNodePtr vm, kdk_backup_state *state) {
  xml_doc_ptr doc(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
  if (!doc) {
    log_error("Couldn't create virtual_machine XML document.");
    return -1;
  }
  // A copy rather than a move: the node's names may live in the answer's
  // dictionary, which the new document does not share.
  xmlNodePtr copy = xmlDocCopyNode(vm, doc.get(), 1);
  if (!copy) {
    log_error("Couldn't create virtual_machine XML document.");
    return -1;
  }
  xmlDocSetRootElement(doc.get(), copy);
  xmlChar *dump = nullptr;
  int size = 0;
  // Format 1 indents the output, and the encoding argument makes the dump start with an XML
  // declaration naming UTF-8, which is what vm_xml is expected to begin with.
  xmlDocDumpFormatMemoryEnc(doc.get(), &dump, &size, "UTF-8", 1);
  if (!dump) {
    log_error("strndup xmlbuff failed, out of memory.");
    return -1;
  }
  // Built from the dump's byte count; the libxml buffer is then freed, so state keeps only its own
  // string.
  state->vm_xml = std::string(reinterpret_cast<const char *>(dump), size);
  xmlFree(dump);
  return 0;
}

void log_libxml_error() {
  const xmlError *e = xmlGetLastError();
  // Returns quietly when libxml has no error recorded; or_null covers any of the strings that is
  // absent.
  if (!e) return;
  log_error(" libxml error, domain: %d code: %d message: %s str1: %s str2: %s "
            "str3: %s line: %d int1: %d int2: %d",
            e->domain, e->code, or_null(e->message), or_null(e->str1),
            or_null(e->str2), or_null(e->str3), e->line, e->int1, e->int2);
}

// The elements a failed call still carries: error, warning, promotion.
int parse_messages(xmlNodePtr root, kdk_backup_state *state) {
  // Only a keldrake_error that has no readable error_message is fatal; a warning without text is
  // logged and parsing goes on.
  if (xmlNodePtr err = oxml_get_child_by_name(root, "keldrake_error")) {
    log_error("Found error message.");
    if (oxml_take_string(err, "error_message", &state->error_message) != 0) {
      log_error("oxml_get_string for error_message failed");
      return -1;
    }
  } else {
    DEBUG("No error message found.");
  }
  if (xmlNodePtr warn = oxml_get_child_by_name(root, "keldrake_warning")) {
    log_info("Found warning message.");
    if (oxml_take_string(warn, "warning_message", &state->warning_message))
      log_error("oxml_get_string for warning_message failed");
  } else {
    DEBUG("No warning message found.");
  }
  if (oxml_get_child_by_name(root, "promote_next_backup")) {
    log_error("Found promote_next node.");
    int promote = 0;
    // A value that cannot be read as a bool counts as promote, so "maybe" yields 1.
    if (oxml_get_bool(root, "promote_next_backup", &promote) != 0) {
      log_error("oxml_get_bool for promote_next_backup failed.  Promoting next.");
      promote = 1;
    }
    state->promote_next_backup = promote;
  } else {
    DEBUG("No promote_next found.");
  }
  if (oxml_get_child_by_name(root, "promote_next_backup_reason")) {
    log_error("Found promote_next_reason node.");
    if (oxml_take_string(root, "promote_next_backup_reason",
                         &state->promote_next_backup_reason) != 0)
      log_error("oxml_get_string for promote_next_backup_reason failed.");
  } else if (state->promote_next_backup) {
    log_info("No promote_next_backup_reason found.");
  }
  return 0;
}

int parse_vm_info(xmlNodePtr root, kdk_backup_state *state) {
  xmlNodePtr vm_info = oxml_get_child_by_name(root, "vm_info");
  if (!vm_info) {
    log_error("VM information not found.");
    return -1;
  }
  // Without a reference the disk transfer cannot reach the VM.
  std::optional<std::string> moref;
  if (oxml_take_string(vm_info, "vm_moref", &moref) != 0) {
    log_error("oxml_get_string for vm_moref failed");
    return -1;
  }
  DEBUG("read vm_moref_string: %s", moref->c_str());
  // Any "vm-" in the text turns on vcenter mode, but the number is read only when "vm-" is at the
  // start. So "vm-1234" gives 1234, "1234" gives 1234 with mode 0, and "x-vm-7" or "vm-" leave
  // vm_moref unchanged.
  if (moref->find("vm-") != std::string::npos) {
    state->vcenter_mode = 1;
    if (moref->compare(0, 3, "vm-") == 0)
      scan_int(moref->c_str() + 3, &state->vm_moref);
  } else {
    state->vcenter_mode = 0;
    scan_int(moref->c_str(), &state->vm_moref);
  }
  DEBUG("vm_moref is %d", state->vm_moref);
  return 0;
}

// Reads the parts of a successful call after the messages.
int parse_prepared(xmlNodePtr root, kdk_backup_state *state,
                   const std::optional<std::string> &istemplate) {
  if (oxml_take_string(root, "vm_hardware_hash", &state->vm_hardware_hash)) {
    log_error("oxml_get_string for vm_hardware_hash failed");
    return -1;
  }
  if (parse_vm_info(root, state) != 0) return -1;

  // Only a template backup ("YES...") has no snapshot; without the option
  // the snapshot is required like in a normal backup.
  if (!istemplate || istemplate->compare(0, 2, "NO") == 0) {
    xmlNodePtr snap = oxml_get_child_by_name(root, "snapshot");
    if (!snap) {
      log_error("Snapshot information not found.");
      return -1;
    }
    if (oxml_take_string(snap, "snap_moref", &state->snap_moref) != 0) {
      log_error("oxml_get_string for snap_moref failed");
      return -1;
    }
  }

  int tracking = 0;
  // -1 marks tracking as unknown, so it can be told apart from a read false, which gives 0.
  if (oxml_get_bool(root, "currentChangeTrackingEnabled", &tracking) != 0) {
    log_error("ov_interface:  oxml_get_bool currentChangeTrackingEnabled was "
              "not found.");
    tracking = -1;
  }
  state->current_change_tracking_enabled = tracking;
  if (oxml_take_string(root, "bestTransportMode", &state->best_transport_mode))
    log_error("oxml_get_string for bestTransportMode failed.");
  unsigned long size_mb = 0;
  if (oxml_get_ulong(root, "backupSizeMb", &size_mb) != 0)
    log_error("oxml_get_ulong for totalDiskSizesMb failed.");
  else
    state->backup_size_mb = size_mb;

  if (xmlNodePtr helper = oxml_get_child_by_name(root, "consolidate_helper_info")) {
    int present = 0;
    // Set only when the value reads and is non-zero; otherwise the field keeps what it had.
    if (oxml_get_int(helper, "consolidate_helper_snapshot_present", &present) == 0 &&
        present != 0) {
      DEBUG("Consolidate helper snapshot does exist.");
      state->consolidate_helper_present = 1;
    }
  } else {
    DEBUG("Consolidate helper snapshot does not exist.");
  }

  xmlNodePtr disks = oxml_get_child_by_name(root, "disks");
  if (!disks) {
    log_error("Disks not found.");
    return -1;
  }
  // Disks are appended in document order; a failing disk ends the loop with the earlier ones
  // already stored in state.
  for (xmlNodePtr n = disks->children; n; n = n->next) {
    if (!is_element(n, "disk")) continue;
    disk_info disk;
    if (parse_disk(n, state, &disk) != 0) return -1;
    state->disks.push_back(std::move(disk));
  }

  xmlNodePtr vm = oxml_get_child_by_name(root, "virtual_machine");
  if (!vm) {
    log_error("Virtual machine information not found.");
    return -1;
  }
  return take_vm_xml(vm, state);
}

}  // namespace

int parse_backup_prep_response(const std::optional<std::string> &text,
                               int child_failed, kdk_backup_state *state,
                               const std::optional<std::string> &istemplate) {
  xml_doc_ptr doc = read_script_answer(text);
  DEBUG("Parsed backup_prep response XML.");
  DEBUG("XML: %s", or_null(text));
  DEBUG("XML length: %zd", text ? static_cast<ssize_t>(strlen(text->c_str())) : 0);
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root) {
    log_error("No XML doc found while parsing backup prep response.");
    log_libxml_error();
    return -1;
  }
  if (parse_messages(root, state) != 0) return -1;
  // After a failed call only the messages are taken, and 1 tells the caller they were read; 0 and
  // -1 apply only to a call that succeeded.
  if (child_failed) return 1;
  return parse_prepared(root, state, istemplate) != 0 ? -1 : 0;
}
