// The pieces of one backup run that go_backup (jobs/operations.h) strings
// together: the preparation call of the management script and the parts
// of the backup stream that are not disk members.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct kdk_backup_state;

// A fresh state: everything zero or absent, change tracking -1. Null after
// logging "out of memory".
std::unique_ptr<kdk_backup_state> create_kdk_backup_state(void);

// The preparation call's arguments after the script path, built from the
// option values: the first form with CHANGEIDS (the hardware hash only
// then), the second without. The entries borrow their texts from
// SCRIPT_PATH, CHANGEIDS and the option values. An absent option value is a null entry, and
// the script receives nothing after it.
std::vector<const char *> backup_prep_argv(const std::string &script_path,
                                           const std::optional<std::string> &changeids);

// Has the script take the snapshot and fills STATE from its answer. 0 when
// the answer was parsed, -1 otherwise (logged; STATE keeps the error and
// promotion texts that the answer carried, and the snapshot it names).
// When the runner gives up on the call (SIGTERM, a local failure), the
// script is let finish for up to a minute and its answer read all the same.
int go_backup_prep(const std::optional<std::string> &changeids, kdk_backup_state *state);

// The "metadata.xml" member: header, VM_XML and the zero pad up to the next
// 512 bytes. 0, or -1 after a failed write (logged).
int output_metadata(const std::string &vm_xml, FILE *stream);

// The end-of-archive header. 1 when written, -1 otherwise (logged).
int finalize_tar(FILE *stream);

// "SIZE_ESTIMATE=%luEND" ahead of the archive. 0, or -1 after a short write
// (logged); a token that does not fit is logged and left out.
int send_size_estimate(uint64_t backup_size_mb, FILE *stream);

// The --fd value as a number: leading white space and a sign are accepted,
// text after the digits is ignored. Absent: 1. None when no number can be
// read. The number is not checked: it may lie outside the range of
// descriptor numbers (one too large for the type comes back clamped).
std::optional<long long> backup_output_fd(const std::optional<std::string> &fd_text);
