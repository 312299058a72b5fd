// Readers of the management script's answers other than the backup
// preparation: any answer as a document, and the answer of "--restore".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "script/xml_doc.h"

// One disk file of the VM that a restore created.
struct disk_file {
  int32_t key = 0;       // the disk's device key in the new VM
  std::string fileName;  // datastore path, kept whole
};

// Parses TEXT (no value when the script produced none) into *DOC, which
// must be empty on entry (asserted). 0 when the text parsed into a document
// with a root element; -1 otherwise, logged at debug level only, since the
// callers log their own error. *DOC holds whatever parsed, possibly null.
int parse_vsphere_response(const std::optional<std::string> &text,
                           xml_doc_ptr *doc);

// Reads the answer to "--restore": the new VM's reference into *VM_MOREF
// and one record per disk_file element, in document order, appended to
// *DISK_FILES. 0 when the answer was read, -1 otherwise; after a failure
// inside disk_files, the reference and the records read before stay.
int parse_restore_prep_response(const std::optional<std::string> &text,
                                std::optional<std::string> *vm_moref,
                                std::vector<disk_file> *disk_files);
