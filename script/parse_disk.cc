#include "script/parse_disk.h"

#include <algorithm>
#include <vector>

#include "misc/misc.h"
#include "script/xml_doc.h"

#define DEBUG(...) \
  log_debug_lineno("parse_backup_prep_response", __LINE__, __VA_ARGS__)

void init_disk_info(disk_info *info) { *info = disk_info(); }

int compare_changed_areas(const changed_disk_area &a,
                          const changed_disk_area &b) {
  if (a.start > b.start) return -1;
  if (a.start < b.start) return 1;
  return 0;
}

namespace {

bool is_element(xmlNodePtr node, const char *name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Orders AREAS as inserting each with list_add_sorted and
// compare_changed_areas would: ascending by start, equal starts in the
// answer's order. Inserting one by one is quadratic in the number of areas;
// the answer usually lists them ascending already, so the caller only asks
// for this when one came out of order, and a stable sort keeps the whole
// map O(n log n) either way.
void sort_areas(std::vector<changed_disk_area> *areas) {
  std::stable_sort(areas->begin(), areas->end(),
                   [](const changed_disk_area &a, const changed_disk_area &b) {
                     return compare_changed_areas(a, b) > 0;
                   });
}

int parse_block_map(xmlNodePtr areas_node, disk_info *disk) {
  DEBUG("found changed_disk_areas node");
  unsigned long num_areas = 0;
  if (oxml_get_ulong(areas_node, "num_areas", &num_areas) != 0) {
    log_error("oxml_get_ulong num_areas failed.");
    return -1;
  }
  // Only logged: the map holds the areas that are actually listed.
  DEBUG("num_areas is %lu", num_areas);

  std::vector<changed_disk_area> areas;
  bool in_order = true;
  for (xmlNodePtr n = areas_node->children; n; n = n->next) {
    if (!is_element(n, "changed_disk_area")) continue;
    DEBUG("found changed_disk_area node");
    unsigned long long length = 0, start = 0;
    if (oxml_get_ull(n, "length", &length) != 0) {
      log_error("oxml_get_ull ca length failed.");
      return -1;
    }
    if (oxml_get_ull(n, "start", &start) != 0) {
      log_error("oxml_get_ull ca start failed.");
      return -1;
    }
    const changed_disk_area area{length, start};
    // An area that does not sort before the last one goes at the end, as
    // an insert behind every area of an equal or lower start would put it.
    if (!areas.empty() && compare_changed_areas(area, areas.back()) > 0) in_order = false;
    areas.push_back(area);
  }
  if (!in_order) sort_areas(&areas);

  // Exactly as long as the map: it stays through the whole backup.
  disk->block_areas = std::vector<changed_area>();
  disk->block_areas.reserve(areas.size());
  disk->total_changed_bytes = 0;
  for (const changed_disk_area &a : areas) {
    disk->block_areas.push_back(changed_area{htonll(a.start), htonll(a.length)});
    disk->total_changed_bytes += a.length;
  }
  disk->changed_areas = areas.size();
  return 0;
}

void append_change_id(kdk_backup_state *state, const disk_info &disk) {
  std::string part = std::to_string(disk.key) + ":" + *disk.changeId;
  if (state->change_id)
    *state->change_id += ":" + part;
  else
    state->change_id = part;
  DEBUG("change_id is now %s", state->change_id->c_str());
}

}  // namespace

int parse_disk(xmlNodePtr node, kdk_backup_state *state, disk_info *disk) {
  init_disk_info(disk);
  unsigned long value = 0;
  if (oxml_get_ulong(node, "key", &value) != 0) {
    log_error("oxml_get_ulong failed.");
    return -1;
  }
  disk->key = value;
  if (oxml_get_ulong(node, "capacityInKB", &value) != 0) {
    log_error("oxml_get_ulong failed.");
    return -1;
  }
  disk->capacityInKB = value;
  std::optional<std::string> file_name;
  if (oxml_take_string(node, "fileName", &file_name) != 0) {
    log_error("oxml_get_string failed.");
    return -1;
  }
  disk->fileName = *file_name;
  if (oxml_take_string(node, "label", &disk->label) != 0)
    log_error("oxml_get_string failed.");
  int flag = 0;
  if (oxml_get_bool(node, "changeTrackingEnabled", &flag) < 0) {
    log_error("oxml_get_bool failed.");
    return -1;
  }
  disk->changeTrackingEnabled = flag;
  if (disk->changeTrackingEnabled) {
    if (oxml_get_bool(node, "changeTrackingSkipped", &flag) < 0) {
      DEBUG("changeTrackingSkipped field not present or valid.");
      return -1;
    }
    disk->changeTrackingSkipped = flag;
  }
  if (oxml_take_string(node, "changeId", &disk->changeId) != 0)
    log_error("oxml_get_string for changeId failed.");
  else if (!disk->changeId->empty())
    append_change_id(state, *disk);

  for (xmlNodePtr n = node->children; n; n = n->next)
    if (is_element(n, "changed_disk_areas") && parse_block_map(n, disk) != 0)
      return -1;
  return 0;
}

