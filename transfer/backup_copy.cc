// One disk as one vdisk member of the backup stream: the whole disk, or its
// changed areas behind a block map that is padded to a 1 MiB boundary.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "archive/ctar.h"
#include "archive/vdisk_hdr.h"
#include "script/globals.h"
#include "misc/misc.h"
#include "script/backup_state.h"
#include "transfer/backup_retry.h"
#include "transfer/vddk_ops.h"

namespace {

constexpr uint64_t kSector = VIXDISKLIB_SECTOR_SIZE;
// These bytes for the vdisk header are counted both in the member size and in the 1 MiB pad.
constexpr uint64_t kHeaderSize = 512;
constexpr uint32_t kWholeDiskChunk = 1024;  // sectors per read: 512 KiB
constexpr uint64_t kDataAlignment = 1048576;  // data of a block-map member starts on 1 MiB
constexpr int kMemberMode = 0644;

// Example: disk key 2000 gives the member name "disk-2000".
std::string member_name(uint64_t key) { return "disk-" + std::to_string(key); }

// strnlen stops at len, so a field that fills its whole width with no NUL is cut there.
std::string header_field(const ctar_header *hdr, size_t off, size_t len) {
  return std::string(hdr->block + off, strnlen(hdr->block + off, len));
}

void log_member_header(const ctar_header *hdr) {
  log_debug("header: file: %s mode: %s mtime: %s efsize: %s",
            header_field(hdr, CTAR_NAME1_OFF, CTAR_NAME1_LEN).c_str(),
            header_field(hdr, CTAR_MODE_OFF, CTAR_MODE_LEN).c_str(),
            header_field(hdr, CTAR_MTIME_OFF, CTAR_MTIME_LEN).c_str(),
            header_field(hdr, CTAR_EFSIZE_OFF, CTAR_EFSIZE_LEN).c_str());
}

// A member counts only once the stream has taken it: the flush and the
// stream's error flag tell whether the bytes left us. fdatasync on a pipe
// or a character device fails with EINVAL, which only says there is no
// storage to sync.
int finish_member(FILE *stream, const char *fileName) {
  if (fflush(stream) != 0 || ferror(stream)) {
    log_error("Failed to flush the member of disk %s to the backup stream: %s", fileName,
              strerror(errno));
    return 1;
  }
  if (fdatasync(fileno(stream)) != 0 && errno != EINVAL) {
    log_error("Failed to sync the member of disk %s to storage: %s", fileName, strerror(errno));
    return 1;
  }
  return 0;
}

// Member size is 512 plus the disk bytes. Example: capacity 8192 sectors gives 4194304 data bytes
// and a size of 4194816. The vdisk header records no block map, and both its data length and disk
// size are the whole disk.
int backup_whole_disk(VixDiskLibHandle *handle, uint64_t capacity, const disk_info *disk,
                      FILE *stream, const char *fileName, const kdk_backup_state *state,
                      const VixDiskLibConnectParams *params) {
  log_info("Backing up whole disk.");
  const std::string name = member_name(disk->key);
  const uint64_t disk_bytes = capacity * kSector;
  const uint64_t size = kHeaderSize + disk_bytes;
  const ctar_header *hdr = create_vdisk_file_header(name, static_cast<int64_t>(size),
                                                    kMemberMode, time(nullptr));
  log_debug("writing file header, disk_size: %ld, vdisk header size: %zd, total_size: %ld",
            static_cast<long>(disk_bytes), static_cast<ssize_t>(kHeaderSize),
            static_cast<long>(size));
  if (hdr == nullptr || fwrite(hdr->block, sizeof hdr->block, 1, stream) != 1) {
    log_error("fwrite for ctar header failed, errno: %s.", strerror(errno));
    return 1;
  }
  log_member_header(hdr);
  vdisk_header_ptr vhdr = create_vdisk_header(0, disk_bytes, disk_bytes);
  vhdr->block_map_start = 0;
  vhdr->disk_data_start = 0;
  if (fwrite(vhdr.get(), sizeof *vhdr, 1, stream) != 1) {
    log_error("fwrite for vdisk header failed, errno: %s.", strerror(errno));
    return 1;
  }

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kWholeDiskChunk * kSector]);
  if (!buffer) {
    log_error("out of memory");
    return 1;
  }
  // c is the smaller of capacity and 1024. A capacity of 0 skips the loop and writes only the two
  // headers.
  uint32_t c = capacity < kWholeDiskChunk ? static_cast<uint32_t>(capacity) : kWholeDiskChunk;
  uint64_t s = 0, w = 0;
  int reconnects = 0;
  while (c != 0) {
    VixError err = VixDiskLib_Read(*handle, s, c, buffer.get());
    if (err != VIX_OK) {
      if (is_connection_lost(err)) {
        retry_request req{retry_site::whole_disk, handle, fileName, state, params,
                          buffer.get(), c, s, err, &reconnects};
        if (reconnect_for_retry(req) != 0) return -1;
        continue;
      }
      log_debug("Breaking out of the retry logic when change tracking is off.");
      log_error("VixDiskLib_Read error: %s", translate_vix_error(err));
      log_error("cursor: %llu, sectors_at_once: %u", static_cast<unsigned long long>(s), c);
      log_debug("wrote %lu bytes of data", static_cast<unsigned long>(w));
      // On a read error, what was written is flushed, but 1 is returned whatever the flush gives.
      finish_member(stream, fileName);
      return 1;
    }
    reconnects = 0;
    if (fwrite(buffer.get(), static_cast<size_t>(c) * kSector, 1, stream) != 1) {
      log_error("fwrite for disk data failed, errno: %s", strerror(errno));
      return 1;
    }
    s += c;
    log_debug("VixDiskLib_Read(%llu, %u) succeeded", static_cast<unsigned long long>(s), c);
    w += static_cast<uint64_t>(c) * kSector;
    // Tail example: capacity 2500 reads 1024, 1024, then 452 sectors, after which c becomes 0 and
    // the loop ends.
    if (capacity - s < c) {
      c = static_cast<uint32_t>(capacity - s);
      log_debug("nearing end, adjusting sectors_at_once to %llu",
                static_cast<unsigned long long>(c));
    }
    // The signal is checked only while sectors remain, and the function returns without finishing
    // the member.
    if (c != 0 && terminate) {
      log_error("Terminated by signal. (kdk_do_backup)");
      return -1;
    }
  }
  log_debug("Breaking out of the retry logic when change tracking is off.");
  log_debug("VixDiskLib_Read succeeded.");
  log_debug("wrote %lu bytes of data", static_cast<unsigned long>(w));
  return finish_member(stream, fileName);
}

// Header fields are kept in network byte order, so each one is converted before printing.
void log_vdisk_header(const vdisk_archive_header &h) {
  log_debug("%s", std::string(51, '*').c_str());
  log_debug("Vdisk archive header information:");
  log_debug("\t Version          =  %u", ntohl(h.version));
  log_debug("\t block_map_length =  %lu", static_cast<unsigned long>(ntohll(h.block_map_length)));
  log_debug("\t block_map_start  =  %lu", static_cast<unsigned long>(ntohll(h.block_map_start)));
  log_debug("\t disk_data_length =  %lu", static_cast<unsigned long>(ntohll(h.disk_data_length)));
  log_debug("\t disk_data_start  =  %lu", static_cast<unsigned long>(ntohll(h.disk_data_start)));
  log_debug("\t disk_size        =  %lu", static_cast<unsigned long>(ntohll(h.disk_size)));
  log_debug("%s", std::string(51, '*').c_str());
}

}  // namespace

namespace {

// Zero bytes that bring the disk header and the block map to a 1 MiB
// boundary, counted from the start of the disk header.
uint64_t block_map_pad(uint64_t map_length) {
  if (map_length == 0) return 0;
  // Example: a map_length of 1000 gives (1000 + 512) % 1048576 = 1512, so the pad is 1047064, and
  // header, map and pad together are exactly 1 MiB. With no map, data follows the header directly.
  uint64_t r = (map_length + kHeaderSize) % kDataAlignment;
  return r == 0 ? 0 : kDataAlignment - r;
}

// The member is laid out as: tar header, vdisk header, block map, zero pad to 1 MiB, the data of
// each area in map order, then zeros up to a sector multiple.
int backup_changed_blocks(VixDiskLibHandle *handle, uint64_t capacity, const disk_info *disk,
                          FILE *stream, const char *fileName, const kdk_backup_state *state,
                          const VixDiskLibConnectParams *params) {
  log_info("Backing up using changed block list.");
  dump_block_areas(disk);
  const uint64_t n = disk->block_areas.size();
  // The block map is written byte for byte from block_areas, whose fields are already in network
  // order, as the ntohll calls below show.
  const uint64_t map_length = n * sizeof(changed_area);
  const uint64_t pad = block_map_pad(map_length);
  const uint64_t data_length = disk->total_changed_bytes;
  const uint64_t size = kHeaderSize + map_length + pad + data_length;
  log_debug("Block map extra bytes = %lu", static_cast<unsigned long>(pad));
  log_debug("total_changed_bytes: %lu", static_cast<unsigned long>(data_length));
  log_debug("Size of block map: %zd", static_cast<ssize_t>(map_length));
  log_info("Total size of blocks: %llu", static_cast<unsigned long long>(size));
  log_debug("writing file header, disk_size: %lu, vdisk header size: %zd, total_size: %lu",
            static_cast<unsigned long>(data_length), static_cast<ssize_t>(kHeaderSize),
            static_cast<unsigned long>(size));
  const std::string name = member_name(disk->key);
  const ctar_header *hdr = create_vdisk_file_header(name, static_cast<int64_t>(size),
                                                    kMemberMode, time(nullptr));
  if (hdr == nullptr || fwrite(hdr->block, sizeof hdr->block, 1, stream) != 1) {
    log_error("fwrite for vdisk file header failed, errno: %s", strerror(errno));
    return 1;
  }
  log_member_header(hdr);
  // Offsets count from the end of the vdisk header: the map sits at 0 and the data at map_length +
  // pad.
  vdisk_header_ptr vhdr = create_vdisk_header(map_length, data_length, capacity * kSector);
  vhdr->block_map_start = 0;
  vhdr->disk_data_start = htonll(map_length + pad);
  if (fwrite(vhdr.get(), sizeof *vhdr, 1, stream) != 1) {
    log_error("fwrite for vdisk header failed, errno: %s", strerror(errno));
    return 1;
  }
  log_vdisk_header(*vhdr);
  // With no map, nothing is written here, which matches block_map_pad returning 0.
  if (map_length != 0) {
    log_debug("writing block map of length %zu", static_cast<size_t>(map_length));
    size_t items = fwrite(disk->block_areas.data(), map_length, 1, stream);
    if (items != 1) {
      log_error("fwrite for block map failed, returned: %d errno: %s", static_cast<int>(items),
                strerror(errno));
      return 1;
    }
    log_debug("writing %lu extra bytes to pad block map", static_cast<unsigned long>(pad));
    if (write_extra_bytes(static_cast<uint32_t>(pad), stream) != 0) {
      log_error("writing extra bytes failed");
      return 1;
    }
  }

  // Example: data_length 1000 gives 1000 % 512 = 488, so the pad is 24. The outer % makes an
  // aligned length pad by 0 rather than 512.
  const uint32_t data_pad = static_cast<uint32_t>((kSector - data_length % kSector) % kSector);
  log_debug("Starting the for loop to read the changed areas.  Changed areas count is %ld",
            static_cast<long>(n));
  log_debug("extra_data_bytes = %u", data_pad);
  int r = 0;
  uint64_t w = 0;
  // The signal is checked before each area, and the function returns -1 without finishing the
  // member.
  for (const changed_area &area : disk->block_areas) {
    if (terminate) {
      log_error("Terminated by signal. (kdk_do_backup)");
      return -1;
    }
    const uint64_t start = ntohll(area.start);
    const uint64_t length = ntohll(area.length);
    // Both ends are checked here, before get_chunk re-checks start and length in bytes.
    if (start % kSector != 0) {
      log_error("block starting at %lu is not on a sector boundary",
                static_cast<unsigned long>(start));
      r = 1;
      break;
    }
    if ((start + length) % kSector != 0) {
      log_error("block starting at %lu of length %lu does not end on a sector boundary",
                static_cast<unsigned long>(start), static_cast<unsigned long>(length));
      r = 1;
      break;
    }
    log_debug("about to dispatch get_chunk for start: %llu, length: %llu",
              static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
    r = kdk_backup_get_chunk(handle, static_cast<int64_t>(start), static_cast<int64_t>(length),
                             stream, fileName, state, params);
    // Either failure code from get_chunk stops the loop, and r carries that code.
    if (r != 0) break;
    w += length;
  }
  log_debug("Finished the loop reading the changed areas.");
  log_debug("wrote %lu bytes of data", static_cast<unsigned long>(w));
  log_debug("writing %u extra bytes to pad data", data_pad);
  // The data pad and the flush still run after a failed area. An area error takes precedence over
  // the flush result.
  if (write_extra_bytes(data_pad, stream) != 0) {
    log_error("writing extra bytes failed.");
    return 1;
  }
  int finished = finish_member(stream, fileName);
  return r != 0 ? r : finished;
}

}  // namespace

int kdk_do_backup(VixDiskLibHandle *handle, uint64_t capacity, const disk_info *disk,
                  FILE *stream, const char *fileName, const kdk_backup_state *state,
                  const VixDiskLibConnectParams *params) {
  dump_disk_info(disk);
  // Changed-area backup is used only when tracking is enabled and changeTrackingSkipped is
  // anything other than 1; every other case copies the whole disk.
  if (disk->changeTrackingEnabled != 0 && disk->changeTrackingSkipped != 1) {
    return backup_changed_blocks(handle, capacity, disk, stream, fileName, state, params);
  }
  return backup_whole_disk(handle, capacity, disk, stream, fileName, state, params);
}

int write_extra_bytes(uint32_t n, FILE *stream) {
  if (n == 0) return 0;
  // calloc supplies the zero bytes; a count of 0 returns early without allocating.
  std::unique_ptr<uint8_t, decltype(&free)> zeros(static_cast<uint8_t *>(calloc(n, 1)), &free);
  if (!zeros) {
    log_error("Error allocating extra_bytes_buffer.  Error is:  %s", strerror(errno));
    return -1;
  }
  if (fwrite(zeros.get(), 1, n, stream) < n) {
    log_error("Error writing extra_bytes: %s", strerror(errno));
    return -1;
  }
  log_debug("Wrote %d extra bytes", static_cast<int>(n));
  return 0;
}

void dump_disk_info(const disk_info *disk) {
  log_debug(
      "Dumping disk info...\n  key: %lu\n  capacityInKB: %lu\n  fileName: %s\n  label: %s\n"
      "  total_changed_bytes: %lu\n  changed_areas: %lu\n  changeId: %s\n"
      "  changeTrackingEnabled: %d\n  changeTrackingSkipped: %d\n",
      static_cast<unsigned long>(disk->key), static_cast<unsigned long>(disk->capacityInKB),
      disk->fileName.c_str(), disk->label ? disk->label->c_str() : "(null)",
      static_cast<unsigned long>(disk->total_changed_bytes),
      static_cast<unsigned long>(disk->changed_areas),
      disk->changeId ? disk->changeId->c_str() : "(null)", disk->changeTrackingEnabled,
      disk->changeTrackingSkipped);
}

void dump_block_areas(const disk_info *disk) {
  for (const changed_area &area : disk->block_areas) {
    // Area fields are stored in network order, so each one is converted before logging.
    log_debug("changed_area: start: %ld length: %ld", static_cast<long>(ntohll(area.start)),
              static_cast<long>(ntohll(area.length)));
  }
}
