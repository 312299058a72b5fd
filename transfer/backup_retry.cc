// Reconnect and retry after a lost connection during a backup read.
#include "transfer/backup_retry.h"

#include "script/globals.h"
#include "misc/misc.h"
#include "script/backup_state.h"
#include "transfer/vddk_ops.h"

namespace {

// The words each copy loop uses for the steps of its reconnect.
struct retry_messages {
  // Fields with %s take the datastore path or the translated error; open_failed takes the path
  // first and then the error, and disconnected and cleaned_up take no argument.
  const char *close_failed;
  const char *closed;
  const char *disconnect_failed;
  const char *disconnected;
  const char *cleaned_up;
  const char *reconnect_failed;
  const char *reconnected;
  const char *open_failed;
  const char *opened;
};

// The initializers are positional, so their order must follow the fields of retry_messages
// exactly.
constexpr retry_messages kWholeDisk = {
    "close error when attempting a retry:  %s",
    "close disk, attempting to retry %s",
    "Failed to disconnect from the disk transport system in the retry logic with error:  %s",
    "Successfully disconnected from the sub system.  In the retry logic",
    "Successfully cleaned up the system in the retry logic.",
    "Failed to reconnect to the disk transport system in the retry logic with error:  %s",
    "Successfully reconnected to the sub system in the retry logic.",
    "Failed to open file %s during a retry of a failed read.  Error:  %s",
    "Successfully opened file %s during a retry of a failed read.",
};

constexpr retry_messages kAreaCopy = {
    "close error when attempting a retry in kdk_backup_get_chunk:  %s",
    "close disk, attempting to retry in kdk_backup_get_chunk: %s",
    "Failed to disconnect from the disk transport system in the kdk_backup_get_chunk retry "
    "logic with error:  %s",
    "Successfully disconnected from the sub system in the kdk_backup_get_chunk retry logic.",
    "Successfully cleaned up the system in the kdk_backup_get_chunk retry logic.",
    "Failed to reconnect to the disk transport system in the kdk_backup_get_chunk retry logic "
    "with error:  %s",
    "Successfully reconnected to the sub system in the kdk_backup_get_chunk retry logic.",
    "Failed to open file %s during a retry of a failed read in kdk_backup_get_chunk.  Error:  %s",
    "Successfully opened file %s during a retry of a failed read .",
};

// The messages come from the tables above, never from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void say_error(const char *fmt, const char *a) { log_error(fmt, a); }
void say_error(const char *fmt, const char *a, const char *b) { log_error(fmt, a, b); }
// __LINE__ expands to this helper's own line, so every debug step logs the same location whichever
// caller it came from.
void say_debug(const char *fmt) { log_debug_lineno("reconnect_for_retry", __LINE__, fmt, ""); }
void say_debug(const char *fmt, const char *a) {
  log_debug_lineno("reconnect_for_retry", __LINE__, fmt, a);
}
#pragma GCC diagnostic pop

// Reads from sector 0 in steps of COUNT up to the failed spot; what it
// reads is thrown away and its failures do not count.
void reread_up_to(VixDiskLibHandle handle, const retry_request &req) {
  // Stops at the first failing read, or after the read that starts at or past failed_sector.
  // Example: count 1024, failed 2500: reads at 0, 1024, 2048 and 3072, then returns.
  for (uint64_t s = 0;; s += req.count) {
    VixError err = VixDiskLib_Read(handle, s, req.count, req.buffer);
    if (err != VIX_OK || s >= req.failed_sector) return;
  }
}

}  // namespace

int reconnect_for_retry(const retry_request &req) {
  const retry_messages &m = req.site == retry_site::whole_disk ? kWholeDisk : kAreaCopy;
  // Checked before anything is closed, so on SIGTERM the caller's handle slot still holds the open
  // disk.
  if (terminate) {
    log_error("Terminated by signal while retrying a lost connection to %s.", req.fileName);
    return -1;
  }
  // The count is tested before it is raised: starting from 0, ten reconnects run and the eleventh
  // call gives up. No handle, connection or params are touched on this path.
  if (*req.reconnects >= kMaxReconnectsPerRead) {
    log_error("Giving up on %s after %d reconnects, the read at sector %llu still fails: %s",
              req.fileName, *req.reconnects, static_cast<unsigned long long>(req.failed_sector),
              translate_vix_error(req.read_error));
    return -1;
  }
  ++*req.reconnects;

  VixError err = VixDiskLib_Close(*req.handle);
  if (err != VIX_OK) {
    say_error(m.close_failed, translate_vix_error(err));
    return -1;
  }
  // The slot never holds a closed handle, so the disk loop knows whether
  // there is still one to close when the retry fails further on.
  *req.handle = nullptr;
  say_debug(m.closed, req.fileName);
  err = VixDiskLib_Disconnect(srcConnection);
  if (err != VIX_OK) {
    say_error(m.disconnect_failed, translate_vix_error(err));
    return -1;
  }
  say_debug(m.disconnected);
  uint32_t cleaned = 0, remaining = 0;
  // A cleanup with nothing to do counts as success. Any other cleanup error is only logged, and
  // the reconnect goes on.
  err = VixDiskLib_Cleanup(req.params, &cleaned, &remaining);
  if (err == VIX_OK || err == VIX_E_CLEANUP_NOTHING) {
    say_debug(m.cleaned_up);
  } else {
    log_error("Cleanup error: %s", translate_vix_error(err));
  }
  // Cleared even after a failed cleanup, so a failed ConnectEx leaves the global null rather than
  // pointing at the dropped connection.
  srcConnection = nullptr;
  if (req.site == retry_site::area_copy) log_debug("Getting ready to call ConnectEx.");
  const char *snap = req.state->snap_moref ? req.state->snap_moref->c_str() : nullptr;
  // The connection is always remade over "nbd", whatever transport the first connect used, and
  // with the same snapshot moref.
  err = VixDiskLib_ConnectEx(req.params, 1, snap, "nbd", &srcConnection);
  if (err != VIX_OK) {
    say_error(m.reconnect_failed, translate_vix_error(err));
    return -1;
  }
  say_debug(m.reconnected);
  VixDiskLibHandle reopened = nullptr;
  // The disk is opened into a local first, so the slot gets a handle only once the open has
  // succeeded.
  err = VixDiskLib_Open(srcConnection, req.fileName, VIXDISKLIB_FLAG_OPEN_READ_ONLY, &reopened);
  if (err != VIX_OK) {
    say_error(m.open_failed, req.fileName, translate_vix_error(err));
    return -1;
  }
  *req.handle = reopened;
  say_debug(m.opened, req.fileName);
  // The result of the re-read is ignored. After a successful reopen this returns 0, and the caller
  // repeats its failed read.
  reread_up_to(*req.handle, req);
  if (req.site == retry_site::area_copy) {
    log_error("VixDiskLib_Read error in retry loop:  %s", translate_vix_error(req.read_error));
  }
  return 0;
}
