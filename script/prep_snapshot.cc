/*
 * Takes the snapshot reference from a preparation answer: reads it into a document, finds the
 * root's snapshot child and stores a non-empty snap_moref in the state; anything else returns -1
 * and leaves the state untouched.
 */
#include "script/prep_snapshot.h"

#include "misc/misc.h"
#include "script/backup_state.h"
#include "script/xml_doc.h"

int parse_backup_prep_snapshot(const std::optional<std::string> &text,
                               kdk_backup_state *state) {
  xml_doc_ptr doc = read_script_answer(text);
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  xmlNodePtr snap = root ? oxml_get_child_by_name(root, "snapshot") : nullptr;
  std::optional<std::string> moref;
  if (!snap || oxml_take_string(snap, "snap_moref", &moref) != 0 || moref->empty()) return -1;
  log_info("The preparation answer names snapshot %s.", moref->c_str());
  state->snap_moref = std::move(moref);
  return 0;
}
