// The disk side of a data restore: one connection to the new VM, the disk
// members of the archive stream read in order and written into the disk
// files that the translation table names, then the disconnect.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "transfer/trans_table.h"
#include "vddk/vixDiskLib.h"

struct kdk_result_info;

// The largest pads the stream may carry: between block map and data, and
// behind a member. Larger values mean a damaged stream.
constexpr uint32_t kdk_restore_map_pad_max = 1048576;
constexpr uint32_t kdk_restore_member_pad_max = 1024;
// Whole disks are written in blocks of this size, and every VDDK write
// moves at most this many sectors.
constexpr uint64_t kdk_restore_wholedisk_block = 8388608;
constexpr uint64_t kdk_restore_sectors_per_write = 8192;

// Initialises the library and connects srcConnection to the VM that
// vmxSpec names. 0, or -1 after logging. The texts are copied.
int kdk_vddk_restore_connect(const char *server, const char *username,
                             const char *password, const char *vmxSpec);
// Reads disk members from stream until the end-of-archive header. 0 at the
// end, -1 at the first failure (nothing further is read then). The failures
// that the caller must see are recorded in result's error_message.
int kdk_vddk_restore_data(const trans_table *table, FILE *stream,
                          kdk_result_info *result);
// Closes srcConnection and ends the library; always 0.
int kdk_vddk_restore_disconnect(void);

// File name of the last entry with that key, or none.
std::optional<std::string> kdk_vddk_restore_get_filename(const trans_table *table,
                                                         int32_t key);
// One disk member from its vdisk header on. 0 restored; 1 the body (or the
// close) failed after the disk was opened; -1 any other failure.
int kdk_vddk_restore_disk(FILE *stream, const char *fileName, uint64_t size,
                          kdk_result_info *result);
// The body behind the vdisk header. 0 restored; 1 or -1 failure.
int kdk_vddk_restore_vdisk(FILE *stream, VixDiskLibHandle handle,
                           uint64_t block_map_length, uint64_t disk_data_length,
                           uint64_t block_map_start, uint64_t disk_data_start);
int kdk_vddk_restore_wholedisk(FILE *stream, VixDiskLibHandle handle, uint64_t bytes);
// entries: count big-endian (start, length) pairs as they stand in the map.
int kdk_vddk_restore_with_blockmap(FILE *stream, VixDiskLibHandle handle,
                                   uint64_t count, const uint64_t *entries);
int kdk_vddk_restore_block(FILE *stream, VixDiskLibHandle handle, uint64_t start,
                           uint64_t length);
int kdk_vddk_restore_chunk(VixDiskLibHandle handle, uint64_t start, uint64_t length,
                           const uint8_t *buffer);

// Checks a vdisk header against the member that carries it: map entries
// whole, data behind the map, the map pad within its bound and the member
// size equal to what the header describes. nullptr when it holds, else the
// reason, for the caller's message.
const char *kdk_vdisk_layout_error(uint64_t member_size, uint64_t block_map_length,
                                   uint64_t disk_data_length, uint64_t disk_data_start);
