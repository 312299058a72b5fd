// The backup connection: one disk-library session over the backup
// snapshot, one vdisk member per disk in the order the preparation gave.
#include "transfer/vddk_ops.h"

#include <memory>
#include <optional>
#include <string>

#include "script/globals.h"
#include "transfer/result.h"
#include "misc/misc.h"
#include "script/backup_state.h"

namespace {

// Port number placed in the connect parameters; the restore connect sets the same number
// literally.
constexpr uint32_t kVddkPort = 902;

std::string format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats like printf through a buffer that vasprintf allocates, copies exactly n bytes out and
// frees the buffer. A formatting failure yields an empty string, so callers always get some
// message, possibly blank.
std::string format_text(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  std::string out(text, static_cast<size_t>(n));
  free(text);
  return out;
}

// info_message starts empty, so after the first disk it begins with a
// line break: the caller's parser expects exactly that.
void append_info(kdk_result_info *result, const std::string &line) {
  result->info_message += "\n";
  result->info_message += line;
}

// The transport mode is returned as an optional so that a null answer from the library stays
// distinct from any mode name. The check for a change after the copy compares only when both
// answers exist.
std::optional<std::string> transport_mode(VixDiskLibHandle handle) {
  const char *mode = VixDiskLib_GetTransportMode(handle);
  if (mode == nullptr) return std::nullopt;
  return std::string(mode);
}

// Gives "(null)" for an absent text, so a %s in a log or result format never receives a null
// pointer.
const char *or_null(const std::optional<std::string> &text) {
  return text ? text->c_str() : "(null)";
}

// After a failed disk the handle, if the copy left one, is closed all the
// same: an open handle would outlive the connection it belongs to.
void close_after_failure(VixDiskLibHandle handle, const char *fileName) {
  if (handle == nullptr) return;
  VixError err = VixDiskLib_Close(handle);
  if (err != VIX_OK) {
    log_error("Close error after the failure of disk %s: %s", fileName, translate_vix_error(err));
  }
}

// Opens, copies and closes one disk. 0, or the disk's failure result with
// error_message set.
int backup_one_disk(const char *server, kdk_backup_state *state, const disk_info &disk,
                    FILE *stream, kdk_result_info *result,
                    const VixDiskLibConnectParams *params) {
  const char *fileName = disk.fileName.c_str();
  if (terminate) {
    log_error("Terminated by signal. (kdk_vddk_connect)");
    result->error_message = "Terminated by signal.";
  }
  log_info("About to start backup for disk [key=%u capacityInKB=%u fileName=%s label=%s "
           "changed_bytes=%ld]",
           static_cast<unsigned>(disk.key), static_cast<unsigned>(disk.capacityInKB), fileName,
           or_null(disk.label), static_cast<long>(disk.total_changed_bytes));

  VixDiskLibHandle handle = nullptr;
  // This is a read-only open through the connection that kdk_vddk_connect has just made. On
  // failure nothing has been written for this disk, and the -1 stops the disk loop.
  VixError err = VixDiskLib_Open(srcConnection, fileName, VIXDISKLIB_FLAG_OPEN_READ_ONLY, &handle);
  if (err != VIX_OK) {
    const char *text = translate_vix_error(err);
    log_error("Open error for disk %s: %s", fileName, text);
    log_error(" error code %llu", static_cast<unsigned long long>(VIX_ERROR_CODE(err)));
    // The advice about a consolidate helper snapshot is added only when the state reports one.
    // Without it, the text ends with a line break.
    if (state->consolidate_helper_present == 0) {
      result->error_message = format_text("VixDiskLib_Open failed for disk %s: %s.\n", fileName, text);
    } else {
      result->error_message = format_text(
          "VixDiskLib_Open failed for disk %s: %s.\nIf a \"Consolidate Helper\" snapshot exists "
          "for this VM, please remove it and start another backup.",
          fileName, text);
    }
    return -1;
  }
  // The mode is taken once, before the copy. A reconnect inside kdk_do_backup can reopen the disk
  // with another transport, and this is the value the check after the copy compares against.
  const std::optional<std::string> mode_at_open = transport_mode(handle);
  log_info("Opened disk %s, using transport method %s, <%s>.", fileName,
           or_null(transport_mode(handle)), or_null(mode_at_open));
  append_info(result, format_text("Opened disk %s, using transport method %s.", fileName,
                                  or_null(mode_at_open)));

  VixDiskLibInfo *info = nullptr;
  // Only the capacity is kept from the record, in sectors as the log line below shows. It is
  // copied out before the record is freed.
  err = VixDiskLib_GetInfo(handle, &info);
  if (err != VIX_OK) {
    const char *text = translate_vix_error(err);
    log_error("Failed to get information about disk %s: %s", fileName, text);
    result->error_message =
        format_text("Failed while retrieving information about disk %s: %s", fileName, text);
    close_after_failure(handle, fileName);
    return -1;
  }
  // The record belongs to the library: only its own call may release it.
  const uint64_t capacity = info->capacity;
  VixDiskLib_FreeInfo(info);
  log_info("Retrieved disk info. Sector size: %d bytes.", VIXDISKLIB_SECTOR_SIZE);
  log_info("Disk size: %lu sectors.", static_cast<unsigned long>(capacity));

  // The handle is passed by address because a reconnect may replace it. Afterwards, handle holds
  // whatever is open at that point, possibly null, and both the failure path and the success path
  // close that value.
  int r = kdk_do_backup(&handle, capacity, &disk, stream, fileName, state, params);
  if (r != 0) {
    log_error("kdk_do_backup for disk %s failed.", fileName);
    // A set terminate flag means the copy stopped for the signal, so no traceroute is run. Any
    // other copy failure also logs the route to the server.
    if (terminate) {
      result->error_message = "Terminated by signal.";
    } else {
      result->error_message = format_text("Failed while reading data for disk %s", fileName);
      dump_traceroute(server);
    }
    close_after_failure(handle, fileName);
    return r;
  }
  log_info("kdk_do_backup for disk %s succeeded", fileName);
  const std::optional<std::string> mode_now = transport_mode(handle);
  // A change is reported only when both modes are known and differ. For example, hotadd at open
  // and nbd after a reconnect add one line naming the disk and both modes.
  if (mode_at_open && mode_now && *mode_at_open != *mode_now) {
    log_info("Transport method to the disk was changed from %s to %s", mode_at_open->c_str(),
             mode_now->c_str());
    append_info(result, format_text("Transport method to %s was changed from %s to %s.", fileName,
                                    mode_at_open->c_str(), mode_now->c_str()));
  }
  // A close failure after a complete copy still counts as this disk's failure and ends the loop.
  err = VixDiskLib_Close(handle);
  if (err != VIX_OK) {
    log_error("Close error: %s", translate_vix_error(err));
    result->error_message = format_text("Failed while closing disk %s", fileName);
    return -1;
  }
  log_debug("Closed disk %s", fileName);
  return 0;
}

}  // namespace

// The order is InitEx, then a connect, then each disk in turn, then Disconnect, Cleanup and Exit.
// The last three also run after a disk fails. A failed InitEx or connect returns -1 at once with
// only a log line and leaves result untouched.
int kdk_vddk_connect(const char *server, const char *username, const char *password,
                     kdk_backup_state *state, FILE *stream, kdk_result_info *result) {
  log_info("kdk_vddk_connect: %s, user:%s, vm_moref: %d, snap_moref: %s", server, username,
           state->vm_moref, or_null(state->snap_moref));
  log_debug("number of disks: %u", static_cast<unsigned>(state->disks.size()));
  // The mode decides the form of the reference: vm_moref 42 gives "moref=vm-42" in vCenter mode
  // and "moref=42" otherwise.
  std::string vmxSpec = format_text(state->vcenter_mode ? "moref=vm-%d" : "moref=%d",
                                    state->vm_moref);
  log_debug("vmxSpec is %s", vmxSpec.c_str());
  const vddk_setup_paths paths = kdk_vddk_paths();
  log_debug("using libpath %s", paths.libdir.c_str());
  log_debug("using configpath %s", or_null(paths.config));

  // The connect parameters take writable char pointers, so the arguments are copied into locals.
  // These live until the return, past the Cleanup that still reads params.
  std::string server_copy = server, user_copy = username, password_copy = password;
  VixDiskLibConnectParams params{};
  params.vmxSpec = vmxSpec.data();
  params.serverName = server_copy.data();
  params.credType = VIXDISKLIB_CRED_UID;
  params.creds.uid.userName = user_copy.data();
  params.creds.uid.password = password_copy.data();
  params.port = kVddkPort;

  VixError err = VixDiskLib_InitEx(VIXDISKLIB_VERSION_MAJOR, VIXDISKLIB_VERSION_MINOR,
                                   my_log_debug_func, my_log_warn_func, my_log_error_func,
                                   paths.libdir.c_str(),
                                   paths.config ? paths.config->c_str() : nullptr);
  if (err != VIX_OK) {
    log_error("InitEx error: %s", translate_vix_error(err));
    return -1;
  }
  // With a snapshot reference, ConnectEx opens the connection read-only on that snapshot, and its
  // mode list decides the transport.
  if (state->snap_moref) {
    log_info("Connecting with VixDiskLib_ConnectEx, snap_moref is %s", state->snap_moref->c_str());
    log_info("Use best transport mode for Backup - %s", or_null(state->best_transport_mode));
    if (!state->best_transport_mode) {
      log_debug("best_transport_mode was not set.");
      // The default is written back into the state, so the caller sees "true" afterwards.
      state->best_transport_mode = "true";
    }
    // "true" leaves the choice to the library; any other advice means the
    // network transport.
    const char *modes = *state->best_transport_mode == "true" ? nullptr : "nbd";
    // Only the exact text "true" passes nullptr. "True", "true " and the empty string all restrict
    // the connection to nbd.
    err = VixDiskLib_ConnectEx(&params, 1, state->snap_moref->c_str(), modes, &srcConnection);
  } else {
    log_info("Connecting with VixDiskLib_Connect");
    log_info("This should not happen -- should use VixDiskLib_ConnectEx");
    err = VixDiskLib_Connect(&params, &srcConnection);
  }
  if (err != VIX_OK) {
    log_error("Connect error: %s", translate_vix_error(err));
    return -1;
  }

  int r = 0;
  // The loop stops at the first disk that fails, and r keeps that disk's result. An empty disk
  // list leaves r at 0 and writes nothing.
  for (const disk_info &disk : state->disks) {
    r = backup_one_disk(server, state, disk, stream, result, &params);
    if (r != 0) break;
  }

  // Disconnect errors are only logged. srcConnection is cleared either way, so no later reader of
  // the global sees the closed connection.
  err = VixDiskLib_Disconnect(srcConnection);
  if (err != VIX_OK) log_error("Disconnect error: %s", translate_vix_error(err));
  srcConnection = nullptr;
  uint32_t cleaned = 0, remaining = 0;
  // Cleanup gets the same params. A result saying there was nothing to clean up is not logged as
  // an error.
  err = VixDiskLib_Cleanup(&params, &cleaned, &remaining);
  if (err != VIX_OK && err != VIX_E_CLEANUP_NOTHING) {
    log_error("Cleanup error: %s", translate_vix_error(err));
  }
  log_info("Cleanup: number: %u, remaining: %u", cleaned, remaining);
  VixDiskLib_Exit();
  return r;
}
