// Backup side of the disk transfer: the connection to a backup snapshot, one
// vdisk member per disk, the reconnect after a lost connection, and the
// pieces the restore side shares (the current connection, error texts, the
// library's log callbacks and where the library and its configuration live).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "vddk/vixDiskLib.h"

struct kdk_backup_state;
struct kdk_result_info;
struct disk_info;

// The process's one disk-library connection. The backup and restore
// connects store into it; a reconnect in the middle of a backup replaces it,
// so every user reads it afresh at the moment of the call.
extern VixDiskLibConnection srcConnection;

// Text of a disk-library error value, at most 254 characters. Points to a
// buffer of its own that the next call overwrites.
const char *translate_vix_error(VixError error);

// Where the disk library is set up from, both formed under keldrake_dir.
struct vddk_setup_paths {
  std::string libdir;                 // "%s/libs/"
  std::optional<std::string> config;  // "%s/vddk.config", only when readable
};
vddk_setup_paths kdk_vddk_paths(void);

// The library's debug, warning and panic log callbacks, handed to
// VixDiskLib_InitEx by both the backup and the restore connect.
void my_log_debug_func(const char *fmt, va_list args);
void my_log_warn_func(const char *fmt, va_list args);
void my_log_error_func(const char *fmt, va_list args);

// Backs up every disk of STATE, in list order, as one vdisk member each on
// STREAM. 0 when every disk was written (also with no disks); -1 when the
// set-up, the connect, an open, the disk information or a close failed; the
// non-zero result of kdk_do_backup when a copy failed. Failures land in
// result->error_message, opened disks and transport changes in
// result->info_message. STATE's best_transport_mode becomes "true" when
// absent.
int kdk_vddk_connect(const char *server, const char *username,
                     const char *password, kdk_backup_state *state,
                     FILE *stream, kdk_result_info *result);

// Writes one disk, open read-only in *handle, as one vdisk member: the whole
// disk, or its changed areas behind a block map. A reconnect closes *handle
// and stores the reopened one there, null while none is open; the caller
// closes whatever non-null handle *handle holds afterwards. 0 when the member is complete and the stream took it; -1 after
// SIGTERM or a failed reconnect; 1 for any other failure.
int kdk_do_backup(VixDiskLibHandle *handle, uint64_t capacity,
                  const disk_info *disk, FILE *stream, const char *fileName,
                  const kdk_backup_state *state,
                  const VixDiskLibConnectParams *params);

// Copies one changed area [start, start + length) to the stream. 0 complete;
// 1 read error (other than a lost connection) or short write; -1 misaligned
// area, no memory, SIGTERM or a failed reconnect.
int kdk_backup_get_chunk(VixDiskLibHandle *handle, int64_t start,
                         int64_t length, FILE *output_file,
                         const char *fileName, const kdk_backup_state *state,
                         const VixDiskLibConnectParams *params);

// One VixDiskLib_Read of at most 100000 sectors.
VixError kdk_backup_get_sectors(VixDiskLibHandle handle, uint64_t first,
                                uint32_t count, uint8_t *buffer);

// Writes N zero bytes. 0, or -1 (logged).
int write_extra_bytes(uint32_t n, FILE *stream);

// Logs the route to SERVER on ports 443 and 902 when /bin/tcptraceroute is
// executable; its failures are only logged.
void dump_traceroute(const char *server);

void dump_disk_info(const disk_info *disk);
void dump_block_areas(const disk_info *disk);
