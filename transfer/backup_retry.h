// Reconnect after a read that lost its connection (code 16000): close the
// disk, drop the connection, connect again over "nbd", reopen the disk and
// read up to the failed spot again, so the library has settled before the
// failed read is repeated. Shared by the whole-disk loop and the area copy.
#pragma once

#include <cstdint>

#include "vddk/vixDiskLib.h"

struct kdk_backup_state;

// Which copy loop is retrying; the two log their steps in their own words.
enum class retry_site { whole_disk, area_copy };

// A lost connection is retried at most this often for one read, so a
// server that keeps dropping us cannot hold the backup forever.
inline constexpr int kMaxReconnectsPerRead = 10;

// What one failed read hands to the reconnect.
struct retry_request {
  retry_site site;                       // whose messages to log
  VixDiskLibHandle *handle;              // slot: closed, then holds the reopened disk
  const char *fileName;                  // datastore path to reopen
  const kdk_backup_state *state;         // its snap_moref names the snapshot
  const VixDiskLibConnectParams *params; // as the first connect had them
  uint8_t *buffer;                       // copy buffer, count sectors long
  uint32_t count;                        // sectors per read of the loop
  uint64_t failed_sector;                // where the failed read started
  VixError read_error;                   // what the failed read returned
  int *reconnects;                       // reconnects so far for this read
};

// True when ERR is the lost-connection code that warrants a reconnect.
inline bool is_connection_lost(VixError err) {
  return VIX_ERROR_CODE(err) == VIX_E_CONNECTION_LOST;
}

// Reconnects once. 0: repeat the failed read. -1: a step failed, SIGTERM
// was seen, or the reconnects for this read are used up (each logged).
int reconnect_for_retry(const retry_request &req);
