// The snapshot that a backup preparation answer names, read on its own.
#pragma once

#include <optional>
#include <string>

struct kdk_backup_state;

// Takes the snap_moref of TEXT's snapshot element into STATE->snap_moref,
// whatever else the answer holds or lacks: after a failed call or an answer
// that cannot be used otherwise, a snapshot the script took must still be
// found so that it can be removed. 0 when one was found, -1 otherwise
// (STATE unchanged).
int parse_backup_prep_snapshot(const std::optional<std::string> &text,
                               kdk_backup_state *state);
