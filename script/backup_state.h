// What the backup preparation call of the management script reported, and
// the parse that fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One block-map entry, laid out as the archive stream carries it: the
// vector of these is written byte for byte as a disk member's block map.
struct changed_area {
  uint64_t start;   // offset on the disk in bytes, big-endian
  uint64_t length;  // length in bytes, big-endian
};
static_assert(sizeof(changed_area) == 16, "block map entries are 16 bytes");

// One changed area as the answer lists it, before the block map exists.
struct changed_disk_area {
  uint64_t length;  // bytes, host order
  uint64_t start;   // bytes, host order
};

// One disk of the VM, in the order of the answer.
struct disk_info {
  uint64_t key = 0;                  // device key; names the member "disk-%lu"
  uint64_t capacityInKB = 0;         // capacity as the script reports it
  std::string fileName;              // datastore path the transfer opens
  std::optional<std::string> label;  // absent when the answer has none
  uint64_t total_changed_bytes = 0;  // sum of the block map's lengths
  uint64_t changed_areas = 0;        // entries in block_areas
  // Block map, ascending by start; empty when the disk element has no
  // changed_disk_areas child.
  std::vector<changed_area> block_areas;
  std::optional<std::string> changeId;  // the disk's change id as reported
  int32_t changeTrackingEnabled = 0;    // 1 when change tracking is on
  int32_t changeTrackingSkipped = 0;    // 1 when the script skipped it; read
                                        // only when tracking is enabled
};

// A default-constructed record is the fresh state the parse expects.
struct kdk_backup_state {
  int32_t vm_moref = 0;                   // number of the VM's reference
  std::optional<std::string> snap_moref;  // absent for a template backup
  std::vector<disk_info> disks;           // in the order of the answer
  std::optional<std::string> error_message;    // the script's error text
  std::optional<std::string> warning_message;  // the script's warning text
  std::optional<std::string> info_message;     // never filled by the parse
  std::optional<std::string> vm_xml;     // virtual_machine as its own document
  std::optional<std::string> change_id;  // "key:id[:key:id...]" of all disks
  int32_t vcenter_mode = 0;  // 1 for a "vm-" reference: "moref=vm-%d"
  uint8_t consolidate_helper_present = 0;  // a consolidate helper snapshot exists
  int32_t promote_next_backup = 0;         // non-zero: promote the next backup
  std::optional<std::string> promote_next_backup_reason;
  std::optional<std::string> vm_hardware_hash;  // handed back to the caller
  int32_t current_change_tracking_enabled = -1;  // 1, 0, or -1 not reported
  std::optional<std::string> best_transport_mode;  // transfer advice
  uint64_t backup_size_mb = 0;                     // size estimate in MB
};

// Zeroes every field of INFO.
void init_disk_info(disk_info *info);

// -1 when a's start is greater than b's, 1 when smaller, 0 when equal; an
// area is placed before the first one it compares positive against, so the
// block map ascends by start and equal starts keep the answer's order.
int compare_changed_areas(const changed_disk_area &a,
                          const changed_disk_area &b);

// Fills STATE (a fresh record) from TEXT, the standard output of the
// "--backup" call (no value when the script produced none).
// CHILD_FAILED is non-zero (1) when the runner returned non-zero; then only
// the error, warning and promotion fields are taken. ISTEMPLATE is the --istemplate
// value: the snapshot is required unless it is given and does not start
// with "NO".
// Result: 0 the whole answer was taken; 1 child_failed was set; -1 the answer
// cannot be used. Whatever was filled before a failure stays in STATE.
int parse_backup_prep_response(const std::optional<std::string> &text,
                               int child_failed, kdk_backup_state *state,
                               const std::optional<std::string> &istemplate);
