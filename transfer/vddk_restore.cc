// The disk side of a data restore: connect to the new VM, then read each
// disk member of the stream and write it into its disk file. The stream may
// be a pipe, so it is only ever read forward; the first failure ends the
// restore and nothing is retried.
#include "transfer/vddk_restore.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "archive/ctar.h"
#include "archive/vdisk_hdr.h"
#include "transfer/result.h"
#include "misc/misc.h"
#include "transfer/vddk_ops.h"

namespace {

// The library keeps pointers into these until the disconnect.
std::string conn_server;
std::string conn_user;
std::string conn_password;
std::string conn_vmxspec;
// Reset in full at each connect and then pointed at the strings above.
VixDiskLibConnectParams conn_params;

// The disk key from a member name of the form "disk-<key>"; false when the
// name carries none that fits a signed 32-bit key.
bool disk_key_from_name(const std::string &name, int32_t *key) {
  // Example: "disk-2000" gives 2000, and "disk-12x" gives 12 because strtol stops at the first
  // non-digit. "disk-", "dsk-1" and "disk-3000000000" are refused.
  if (name.compare(0, 5, "disk-") != 0) return false;
  const char *digits = name.c_str() + 5;
  char *end = nullptr;
  // errno is cleared first because strtol reports overflow only by setting ERANGE.
  errno = 0;
  long value = strtol(digits, &end, 10);
  if (end == digits || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  *key = static_cast<int32_t>(value);
  return true;
}

// Reads and drops N bytes. 0, or -1 (with errno's story) on a short read.
int skip_bytes(FILE *stream, uint64_t n) {
  // Drops the bytes through a 64 KiB buffer. For n = 70000 it reads 65536 and then 4464 bytes; n =
  // 0 reads nothing.
  char buf[65536];
  while (n > 0) {
    size_t want = n < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf);
    if (fread(buf, want, 1, stream) != 1) return -1;
    n -= want;
  }
  return 0;
}

}  // namespace

// Sets up the library the same way the backup does, then connects with the plain Connect and no
// snapshot. Either failure returns -1 with only a log line. On success the connection sits in
// srcConnection for the disk opens that follow.
int kdk_vddk_restore_connect(const char *server, const char *username,
                             const char *password, const char *vmxSpec) {
  log_info("kdk_vddk_restore_connect: %s, user:%s", server, username);
  vddk_setup_paths paths = kdk_vddk_paths();
  log_debug("kdk_vddk_restore_connect: using libpath %s", paths.libdir.c_str());
  log_debug("using configpath %s", paths.config ? paths.config->c_str() : "(null)");

  conn_server = server;
  conn_user = username;
  conn_password = password;
  conn_vmxspec = vmxSpec;
  // Value-initialised, so no field from an earlier connect remains.
  conn_params = VixDiskLibConnectParams{};
  conn_params.vmxSpec = conn_vmxspec.data();
  conn_params.serverName = conn_server.data();
  conn_params.credType = VIXDISKLIB_CRED_UID;
  conn_params.creds.uid.userName = conn_user.data();
  conn_params.creds.uid.password = conn_password.data();
  conn_params.port = 902;

  VixError err = VixDiskLib_InitEx(VIXDISKLIB_VERSION_MAJOR, VIXDISKLIB_VERSION_MINOR,
                                   my_log_debug_func, my_log_warn_func, my_log_error_func,
                                   paths.libdir.c_str(),
                                   paths.config ? paths.config->c_str() : nullptr);
  if (err != VIX_OK) {
    log_error("restore init error: %s", translate_vix_error(err));
    return -1;
  }
  log_debug("VixDiskLib_InitEx succeeded, proceeding with connection.");

  err = VixDiskLib_Connect(&conn_params, &srcConnection);
  if (err != VIX_OK) {
    log_error("restore connect error: %s", translate_vix_error(err));
    return -1;
  }
  log_debug("VixDiskLib_Connect succeeded, proceeding with restore.");
  return 0;
}

int kdk_vddk_restore_disconnect(void) {
  // A Disconnect failure is only logged. The global is cleared and Exit is called in every case,
  // and the result is always 0.
  VixError err = VixDiskLib_Disconnect(srcConnection);
  if (err != VIX_OK) {
    log_error("Vix Disconnect failed (%s)... continuing", translate_vix_error(err));
  } else {
    log_debug("Vix Disconnect succeeded.");
  }
  srcConnection = nullptr;
  VixDiskLib_Exit();
  log_debug("Vix Exit called.");
  return 0;
}

std::optional<std::string> kdk_vddk_restore_get_filename(const trans_table *table,
                                                         int32_t key) {
  // The result is empty when the table is null or has no entry with the key. An entry whose
  // fileName is empty yields a present empty string, which the data loop rejects separately.
  std::optional<std::string> found;
  if (table != nullptr) {
    for (const trans_entry &e : table->entries) {
      if (e.key != key) continue;
      // No early exit: the last entry with the key is the one used.
      found = e.fileName;
      log_debug_lineno("kdk_vddk_restore_get_filename", __LINE__, "found filename %s for key %u",
                       e.fileName.c_str(), static_cast<unsigned>(key));
    }
  }
  if (!found) {
    log_debug_lineno("kdk_vddk_restore_get_filename", __LINE__, "returning NULL for key %u",
                     static_cast<unsigned>(key));
  }
  return found;
}

int kdk_vddk_restore_data(const trans_table *table, FILE *stream, kdk_result_info *result) {
  // Each pass handles one member: read its header, then skip the member or restore it as a disk,
  // then consume its pad, so the next pass starts at a header. A header result of 0 is the normal
  // end.
  for (;;) {
    std::string name;
    uint64_t size = 0, mtime = 0;
    uint32_t mode = 0, pad = 0;
    int r = read_file_header(stream, &name, &size, &mode, &mtime, &pad);
    if (r < 0) {
      log_error("Error reading header from archive stream.");
      return -1;
    }
    if (r == 0) {
      log_info("End of archive file detected.");
      return 0;
    }
    log_debug("Read filename: %s, size: %llu, permissions: %o, timestamp: %lu", name.c_str(),
              static_cast<unsigned long long>(size), mode, static_cast<unsigned long>(mtime));

    int32_t key = 0;
    if (!disk_key_from_name(name, &key)) {
      // Not a disk member: step over its body and pad to the next header.
      log_error("Could not read disk device key for file %s", name.c_str());
      // The same pad limit applies as for disk members; a larger pad means the headers cannot be
      // trusted.
      if (pad > kdk_restore_member_pad_max) {
        log_error("Pad is unexpectedly large (%u bytes versus 1024 max) -- CTAR headers are "
                  "invalid.", pad);
        return -1;
      }
      // The body is skipped in chunks rather than loaded. A short read of either the body or the
      // pad ends the whole restore.
      if (skip_bytes(stream, size) != 0 || skip_bytes(stream, pad) != 0 || ferror(stream)) {
        log_error("Error skipping member %s, errno: %s", name.c_str(), strerror(errno));
        return -1;
      }
      continue;
    }

    // A disk key with no table entry, or one whose file name is empty, ends the whole restore
    // rather than skipping the member.
    std::optional<std::string> fileName = kdk_vddk_restore_get_filename(table, key);
    if (!fileName) {
      log_error("Could not look up filename for disk with key %d", key);
      return -1;
    }
    if (fileName->empty()) {
      log_error("Found filename of length 0 for disk with key %d", key);
      return -1;
    }
    log_info("Restoring disk with device key %d and filename %s", key, fileName->c_str());

    // The member size is passed on so that the disk restore can check the vdisk header against it
    // before writing anything.
    if (kdk_vddk_restore_disk(stream, fileName->c_str(), size, result) != 0) {
      log_error("Could not restore disk %d (size %llu)!", key,
                static_cast<unsigned long long>(size));
      return -1;
    }

    // This check comes before the read because padbuf holds at most kdk_restore_member_pad_max
    // bytes. A pad of 0 reads nothing.
    if (pad > kdk_restore_member_pad_max) {
      log_error("Pad is unexpectedly large (%u bytes versus 1024 max) -- CTAR headers are invalid.",
                pad);
      return -1;
    }
    log_debug("skipping %u bytes of padding for CTAR data.", pad);
    if (pad > 0) {
      char padbuf[kdk_restore_member_pad_max];
      if (fread(padbuf, pad, 1, stream) != 1) {
        log_error("Error skipping %u pad bytes, errno: %s", pad, strerror(errno));
        return -1;
      }
      if (ferror(stream)) {
        log_error("Error skipping %u pad bytes, errno: %s (ferror)", pad, strerror(errno));
        return -1;
      }
    }
  }
}

const char *kdk_vdisk_layout_error(uint64_t member_size, uint64_t block_map_length,
                                   uint64_t disk_data_length, uint64_t disk_data_start) {
  // Worked example, with H for VDISK_HDR_SIZE: a whole disk with 4096 data bytes needs a member
  // size of exactly H + 4096.
  if (block_map_length == 0) {
    // A whole disk: the data follows the vdisk header directly.
    if (disk_data_length > UINT64_MAX - VDISK_HDR_SIZE ||
        member_size != VDISK_HDR_SIZE + disk_data_length) {
      return "the member size does not match the disk data length";
    }
    return nullptr;
  }
  // Example with a map: block_map_length 32 and disk_data_start 4096 leave a pad of 4064 behind
  // the map, which is within the limit. The member size must then be H + 4096 + disk_data_length.
  if (block_map_length % VDISK_BLOCK_MAP_ENTRY_SIZE != 0) {
    return "the block map length is not a multiple of 16";
  }
  // This comes first so that the subtraction below cannot wrap.
  if (disk_data_start < block_map_length) return "the disk data starts inside the block map";
  if (disk_data_start - block_map_length > kdk_restore_map_pad_max) {
    return "the pad behind the block map is larger than 1048576 bytes";
  }
  // disk_data_start is at most block_map_length + 1 MiB here; the sums below
  // are tested for overflow before they are compared.
  if (disk_data_start > UINT64_MAX - VDISK_HDR_SIZE ||
      disk_data_length > UINT64_MAX - VDISK_HDR_SIZE - disk_data_start ||
      member_size != VDISK_HDR_SIZE + disk_data_start + disk_data_length) {
    return "the member size does not match the block map, its pad and the disk data";
  }
  return nullptr;
}

int kdk_vddk_restore_disk(FILE *stream, const char *fileName, uint64_t size,
                          kdk_result_info *result) {
  // Null and empty names are refused before any read, so the stream is still at the vdisk header
  // when these return.
  if (fileName == nullptr) {
    log_error("kdk_vddk_restore_disk was called with a NULL filename.");
    return -1;
  }
  if (fileName[0] == '\0') {
    log_error("kdk_vddk_restore_disk was called with an empty filename.");
    return -1;
  }
  log_debug("Restoring disk: filename: %s", fileName);
  log_debug(" size: %llu", static_cast<unsigned long long>(size));

  // Reading the header moves the stream into the member. From here on, every failure ends the
  // whole restore rather than skipping this disk.
  vdisk_header_ptr hdr = read_vdisk_header(stream);
  if (!hdr) {
    record_error(result, "read_vdisk_header failed.");
    return -1;
  }
  // The header fields are stored in network byte order and converted here.
  uint32_t version = ntohl(hdr->version);
  uint64_t block_map_length = ntohll(hdr->block_map_length);
  uint64_t disk_data_length = ntohll(hdr->disk_data_length);
  uint64_t block_map_start = ntohll(hdr->block_map_start);
  uint64_t disk_data_start = ntohll(hdr->disk_data_start);
  log_debug("Read vdisk header: version: %d, block_map_length: %lu, disk_data_length: %lu, "
            "block_map_start: %lu, disk_data_start: %lu",
            static_cast<int>(version), static_cast<unsigned long>(block_map_length),
            static_cast<unsigned long>(disk_data_length),
            static_cast<unsigned long>(block_map_start),
            static_cast<unsigned long>(disk_data_start));
  log_debug("Will restore to filename: %s", fileName);

  // Only versions 1 and 2 are accepted, and the version is checked before the layout.
  if (version != 1 && version != 2) {
    record_error(result,
                 "vdisk archive version %d detected, this is not supported by this version of "
                 "the software.",
                 static_cast<int>(version));
    return -1;
  }
  // A header that does not describe its member would make us write bytes
  // of the following member into this disk: refuse it before opening.
  if (const char *why = kdk_vdisk_layout_error(size, block_map_length, disk_data_length,
                                               disk_data_start)) {
    record_error(result, "Invalid vdisk header for disk %s: %s (member size %llu).", fileName,
                 why, static_cast<unsigned long long>(size));
    return -1;
  }

  VixDiskLibHandle handle = nullptr;
  // The flags are 0, unlike the backup's read-only open, so the disk can be written.
  VixError err = VixDiskLib_Open(srcConnection, fileName, 0, &handle);
  // A missing permission gets its own advice about the vCenter license privilege. Any other open
  // error reports its text and its numeric value.
  if (err == VIX_E_HOST_USER_PERMISSIONS) {
    record_error(result, "Could not open disk %s for restore: %s. %s\n", fileName,
                 translate_vix_error(err),
                 "If restoring using a vCenter server, ensure that your account has privileges "
                 "to access \"Global - Licenses\".");
    return -1;
  }
  if (err != VIX_OK) {
    record_error(result, "Could not open disk %s for restore: %s. (%lu)", fileName,
                 translate_vix_error(err), static_cast<unsigned long>(err));
    return -1;
  }
  log_info("Opened disk %s", fileName);

  int rc = 0;
  // A failed data copy only sets rc, so the handle is still closed below.
  if (kdk_vddk_restore_vdisk(stream, handle, block_map_length, disk_data_length,
                             block_map_start, disk_data_start) != 0) {
    log_error("kdk_vddk_restore_vdisk failed");
    rc = 1;
  }
  // The library may still hold written data until the close: a failed close
  // means the disk cannot be trusted.
  err = VixDiskLib_Close(handle);
  // A failed close returns 1 even when the copy itself succeeded.
  if (err != VIX_OK) {
    record_error(result, "Could not close disk %s after restore: %s", fileName,
                 translate_vix_error(err));
    return 1;
  }
  log_info("Closed disk %s", fileName);
  return rc;
}
