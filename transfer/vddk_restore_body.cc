// The body of one disk member behind its vdisk header: the whole disk from
// offset 0, or a block map, its pad and the data of each mapped area. The
// data is read from the stream in exactly the pieces it is written in.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/format.h"
#include "misc/misc.h"
#include "transfer/vddk_ops.h"
#include "transfer/vddk_restore.h"

namespace {

// Every disk offset and length handled here must be a multiple of this sector size, or the block
// and chunk writers refuse it.
constexpr uint64_t kSector = VIXDISKLIB_SECTOR_SIZE;
// The block map is read in slices of this many entries, so that a header
// that claims a huge map costs memory only for what the stream really holds.
constexpr size_t kMapSlice = 65536;

// Lets unique_ptr own malloc'ed buffers, so each early return below releases the pad and data
// buffers without an explicit free.
struct free_deleter {
  void operator()(void *p) const { free(p); }
};

// Reads COUNT block-map entries (two big-endian u64 each) into MAP. The
// number of whole entries read.
size_t read_block_map(FILE *stream, uint64_t count, std::vector<uint64_t> *map) {
  // The buffer grows one slice at a time, only once the previous slice has fully arrived. For
  // example, 150000 entries are read as 65536, 65536 and 18928.
  size_t done = 0;
  while (done < count) {
    size_t want = count - done < kMapSlice ? static_cast<size_t>(count - done) : kMapSlice;
    // The vector is sized before the fread so that data() has room for this slice; each entry
    // takes two uint64_t, start then length.
    map->resize(2 * (done + want));
    // fread counts whole entries only, so a partly arrived last entry is not counted and ends the
    // loop.
    size_t got = fread(map->data() + 2 * done, VDISK_BLOCK_MAP_ENTRY_SIZE, want, stream);
    done += got;
    if (got != want) break;
  }
  // Trims the vector to the entries actually read, so after a short stream it holds no unread
  // slots.
  map->resize(2 * done);
  return done;
}

}  // namespace

// Picks one of three layouts from the two lengths: nothing to read, the whole disk from offset 0,
// or a block map. Body failures return 1; an invalid or unreadable pad returns -1.
int kdk_vddk_restore_vdisk(FILE *stream, VixDiskLibHandle handle, uint64_t block_map_length,
                           uint64_t disk_data_length, uint64_t block_map_start,
                           uint64_t disk_data_start) {
  log_info("Restoring vdisk: block_map_length: %lu, disk_data_length: %lu, block_map_start: %lu, "
           "disk_data_start: %lu",
           static_cast<unsigned long>(block_map_length),
           static_cast<unsigned long>(disk_data_length),
           static_cast<unsigned long>(block_map_start),
           static_cast<unsigned long>(disk_data_start));

  // Nothing follows the vdisk header in this case, so nothing is read from the stream and the disk
  // is opened but left unchanged.
  if (block_map_length == 0 && disk_data_length == 0) {
    log_debug("No block map or disk data present, skipping restore of this disk.");
    log_debug(" (Presumed full backup of an unused/empty disk, or differential/incremental with "
              "no changes.)");
    return 0;
  }
  // With no map, disk_data_length bytes are written contiguously from disk offset 0.
  if (block_map_length == 0) {
    log_debug("No block map present, restoring %llu bytes of data (whole disk).",
              static_cast<unsigned long long>(disk_data_length));
    if (kdk_vddk_restore_wholedisk(stream, handle, disk_data_length) != 0) {
      log_error("kdk_vddk_restore_wholedisk failed");
      log_error("kdk_vddk_restore_vdisk: error");
      return 1;
    }
    return 0;
  }

  // Integer division drops any partial trailing entry.
  uint64_t n = block_map_length / VDISK_BLOCK_MAP_ENTRY_SIZE;
  log_info("Expecting to read %llu blocks from the block map", static_cast<unsigned long long>(n));
  std::vector<uint64_t> map;
  size_t got = read_block_map(stream, n, &map);
  // A count short of n means the stream ended or failed. ferror separates a read error from a
  // plain end of stream; both fail the disk.
  if (got != n || ferror(stream)) {
    log_error("fread for block map failed, expected: %lu, returned: %zu errno: %s",
              static_cast<unsigned long>(n), got, strerror(errno));
    log_error("kdk_vddk_restore_vdisk: error");
    return 1;
  }
  log_debug("fread for block map returned the expected number of items (%llu) (%llu bytes)",
            static_cast<unsigned long long>(n), static_cast<unsigned long long>(16 * n));

  // Both offsets count from the end of the vdisk header; block_map_start
  // is only informative. The caller has checked that the data does not
  // start inside the map and that the pad is within its bound.
  if (disk_data_start < block_map_length ||
      disk_data_start - block_map_length > kdk_restore_map_pad_max) {
    log_error("Blockmap Pad is unexpectedly large (%llu bytes versus %d max) -- block map is "
              "invalid.",
              static_cast<unsigned long long>(disk_data_start - block_map_length),
              static_cast<int>(kdk_restore_map_pad_max));
    return -1;
  }
  // The check above bounds the pad by kdk_restore_map_pad_max, so it fits in 32 bits. For example,
  // a map of 16 with data start 16 + 1 MiB gives a pad of exactly 1 MiB and is accepted, while one
  // byte more is refused.
  uint32_t pad = static_cast<uint32_t>(disk_data_start - block_map_length);
  log_debug("Reading %u pad bytes between the block map and the data.", pad);
  if (pad > 0) {
    // The pad bytes are read and thrown away, only to move the stream to the first data byte.
    std::unique_ptr<char, free_deleter> padbuf(static_cast<char *>(malloc(pad)));
    if (!padbuf) {
      log_error("out of memory reading %u pad bytes", pad);
      return -1;
    }
    // One item of pad bytes: the result is 1 only when the whole pad arrived.
    if (fread(padbuf.get(), pad, 1, stream) != 1) {
      log_error("fread for pad bytes failed, errno: %s", strerror(errno));
      return -1;
    }
    if (ferror(stream)) {
      log_error("fread for pad bytes failed, errno: %s (ferror)", strerror(errno));
      return -1;
    }
  }

  // The areas must account for exactly the data the header announces, or
  // we would take bytes of the next member for this disk's data.
  uint64_t total = 0;
  // Compares each length with what is still unaccounted for instead of adding first, so the sum
  // cannot wrap. An excess forces total past disk_data_length. For example, data 4096 with areas
  // 4096 and 512: after the first area 0 remains, 512 > 0, and total becomes 4097.
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t length = ntohll(map[2 * i + 1]);
    if (length > disk_data_length - total) {
      total = disk_data_length + 1;
      break;
    }
    total += length;
  }
  // A sum that falls short also fails, because fewer bytes would be read than the member holds.
  if (total != disk_data_length) {
    log_error("The block map's areas do not add up to the disk data length %llu.",
              static_cast<unsigned long long>(disk_data_length));
    log_error("kdk_vddk_restore_vdisk: error");
    return 1;
  }

  // Areas are restored in map order, each taking the next length bytes of stream data.
  if (kdk_vddk_restore_with_blockmap(stream, handle, n, map.data()) != 0) {
    log_error("kdk_vddk_restore_with_blockmap failed");
    log_error("kdk_vddk_restore_vdisk: error");
    return 1;
  }
  return 0;
}

// Writes bytes from offset 0 in blocks of kdk_restore_wholedisk_block, with the last block holding
// the remainder. For example, 8 MiB + 512 gives 8388608 bytes at 0, then 512 at 8388608.
int kdk_vddk_restore_wholedisk(FILE *stream, VixDiskLibHandle handle, uint64_t bytes) {
  log_info("Restoring whole disk of size %llu", static_cast<unsigned long long>(bytes));
  uint64_t cursor = 0;
  while (cursor < bytes) {
    uint64_t left = bytes - cursor;
    // block is at most 8 MiB, so it fits in 32 bits.
    uint32_t block = static_cast<uint32_t>(
        left < kdk_restore_wholedisk_block ? left : kdk_restore_wholedisk_block);
    log_debug("Restoring chunk at start %llu of length %u",
              static_cast<unsigned long long>(cursor), block);
    if (kdk_vddk_restore_block(stream, handle, cursor, block) != 0) {
      log_error("kdk_vddk_restore_block failed.");
      return -1;
    }
    cursor += block;
    log_debug("Restored chunk: cursor: %lu, bytes_left: %lu", static_cast<unsigned long>(cursor),
              static_cast<unsigned long>(bytes - cursor));
  }
  return 0;
}

// Entries are still big-endian as read, so each is converted here. The first failing area stops
// the loop, and earlier areas stay written. restored only feeds the log.
int kdk_vddk_restore_with_blockmap(FILE *stream, VixDiskLibHandle handle, uint64_t count,
                                   const uint64_t *entries) {
  uint64_t restored = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t start = ntohll(entries[2 * i]);
    uint64_t length = ntohll(entries[2 * i + 1]);
    log_debug("Restoring block at start %llu of length %llu",
              static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
    if (kdk_vddk_restore_block(stream, handle, start, length) != 0) {
      log_error("kdk_vddk_restore_block failed.");
      return -1;
    }
    restored += length;
  }
  log_debug("Restored %llu bytes of data", static_cast<unsigned long long>(restored));
  return 0;
}

// Reads the area from the stream and writes it in pieces of at most kdk_restore_sectors_per_write
// sectors (4 MiB). The buffer is sized for the first piece, the largest one. For example, 5 MiB is
// 10240 sectors: a piece of 8192, then 2048, then the loop stops.
int kdk_vddk_restore_block(FILE *stream, VixDiskLibHandle handle, uint64_t start,
                           uint64_t length) {
  if (start % kSector != 0) {
    log_error("Block being restored must start on a sector boundary.");
    return -1;
  }
  if (length % kSector != 0) {
    log_error("Block being restored must end on a sector boundary.");
    return -1;
  }
  // A zero-length area reads and writes nothing, and returns before any allocation.
  if (length == 0) return 0;

  uint64_t total = length / kSector;
  // An area shorter than one full piece is read and written in a single piece.
  uint64_t at_once =
      length < kdk_restore_sectors_per_write * kSector ? total : kdk_restore_sectors_per_write;
  std::unique_ptr<uint8_t, free_deleter> buf(
      static_cast<uint8_t *>(malloc(static_cast<size_t>(at_once * kSector))));
  if (!buf) {
    log_error("out of memory restoring a block");
    return -1;
  }

  uint64_t cursor = start;
  uint64_t done = 0;
  for (;;) {
    size_t bytes = static_cast<size_t>(at_once * kSector);
    // One item of bytes: fread returns 1 only if the whole piece arrived, so a cut-short stream
    // fails before that piece is written.
    if (fread(buf.get(), bytes, 1, stream) != 1) {
      log_error("fread for restore failed, return %d items, errno: %s", 0, strerror(errno));
      return -1;
    }
    if (ferror(stream)) {
      log_error("kdk_vddk_restore_chunk: failed to read data (ferror).");
      return -1;
    }
    // Each piece is written before the next is read, so consecutive stream bytes land at
    // consecutive disk offsets starting at start.
    if (kdk_vddk_restore_chunk(handle, cursor, bytes, buf.get()) != 0) {
      log_error("kdk_vddk_restore_chunk failed");
      return -1;
    }
    done += at_once;
    cursor += bytes;
    uint64_t left = total - done;
    // Only the last piece shrinks. at_once never grows, so the buffer allocated for the first
    // piece stays big enough.
    if (left < at_once) {
      log_debug("nearing end, adjusting sectors at once to %llu",
                static_cast<unsigned long long>(left));
      if (left == 0) break;
      at_once = left;
    }
  }
  log_debug("wrote %lu bytes for chunk at %lu of length %lu",
            static_cast<unsigned long>(done * kSector), static_cast<unsigned long>(start),
            static_cast<unsigned long>(length));
  return 0;
}

// Converts byte offsets to sector numbers for VixDiskLib_Write. For example, start 1 MiB and
// length 4 MiB give first 2048 and count 8192.
int kdk_vddk_restore_chunk(VixDiskLibHandle handle, uint64_t start, uint64_t length,
                           const uint8_t *buffer) {
  if (start % kSector != 0) {
    log_error("block_start: %llu is not on a sector boundary",
              static_cast<unsigned long long>(start));
    return -1;
  }
  if (length % kSector != 0) {
    log_error("block_length: %llu is not on a sector boundary",
              static_cast<unsigned long long>(length));
    return -1;
  }
  uint64_t first = start / kSector;
  uint64_t count = length / kSector;
  // A non-VIX_OK result is logged with translate_vix_error's text and fails the chunk.
  VixError err = VixDiskLib_Write(handle, first, count, buffer);
  if (err != VIX_OK) {
    log_error("VixDiskLib_Write(%llu, %llu) failed: %s", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(count), translate_vix_error(err));
    return -1;
  }
  log_debug("VixDiskLib_Write(%llu, %llu) succeeded", static_cast<unsigned long long>(first),
            static_cast<unsigned long long>(count));
  return 0;
}
