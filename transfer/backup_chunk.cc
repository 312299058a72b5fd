// Copy of one changed area of a disk into the backup stream, in pieces of
// at most 4 MiB.
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "script/globals.h"
#include "misc/misc.h"
#include "transfer/backup_retry.h"
#include "transfer/vddk_ops.h"

namespace {

constexpr int64_t kSector = VIXDISKLIB_SECTOR_SIZE;
// An area of exactly 4194304 bytes takes the piece path, with c = 8192 and a single pass.
constexpr int64_t kWholePieceLimit = 4194304;  // shorter areas go in one piece
// With 512-byte sectors, 8192 sectors fill exactly kWholePieceLimit bytes, which is the buffer
// size for long areas.
constexpr uint32_t kPieceSectors = 8192;       // 4 MiB pieces of longer areas
constexpr uint32_t kMaxSectorsPerRead = 100000;

}  // namespace

// Passes the VixError through unchanged. The sector cap is checked only by assert, so it is not
// enforced when NDEBUG is set.
VixError kdk_backup_get_sectors(VixDiskLibHandle handle, uint64_t first, uint32_t count,
                                uint8_t *buffer) {
  assert(count <= kMaxSectorsPerRead && "num_sectors <= 100000");
  log_debug("Calling VixDiskLib_Read(%llu, %u)", static_cast<unsigned long long>(first), count);
  return VixDiskLib_Read(handle, first, count, buffer);
}

// start and length are byte offsets that must be sector multiples. Returns -1 on misalignment,
// allocation failure, a failed reconnect or a termination signal; 1 on a read error other than a
// lost connection, or on a short write; 0 once all length bytes are written.
int kdk_backup_get_chunk(VixDiskLibHandle *handle, int64_t start, int64_t length,
                         FILE *output_file, const char *fileName,
                         const kdk_backup_state *state,
                         const VixDiskLibConnectParams *params) {
  assert(output_file != nullptr && "output_file != ((void *)0)");
  if (start % kSector != 0) {
    log_error("must start on a sector boundary");
    return -1;
  }
  if (length % kSector != 0) {
    log_error("must end on a sector boundary");
    return -1;
  }
  const uint64_t total = static_cast<uint64_t>(length / kSector);
  // Example: a length of 4096 gives c = 8 sectors and a 4096-byte buffer, read in one call. A
  // length of 10 MiB gives c = 8192 sectors with a 4 MiB buffer.
  uint32_t c = length < kWholePieceLimit ? static_cast<uint32_t>(total) : kPieceSectors;
  const size_t buffer_size = length < kWholePieceLimit ? static_cast<size_t>(length)
                                                       : static_cast<size_t>(kWholePieceLimit);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[buffer_size]);
  if (!buffer) {
    log_error("out of memory");
    return -1;
  }
  // A zero-length area reads nothing and counts as success.
  if (c == 0) {
    log_debug("VixDiskLib_Read succeeded.");
    log_debug("wrote %ld bytes for chunk at %ld of length %ld", 0L, static_cast<long>(start),
              static_cast<long>(length));
    return 0;
  }

  uint64_t s = static_cast<uint64_t>(start / kSector);
  // cursor is a byte position that is used only in the error log.
  size_t cursor = static_cast<size_t>(start);
  uint64_t done = 0;
  int64_t total_written = 0;
  int reconnects = 0;
  bool short_write = false;
  for (;;) {
    VixError err = kdk_backup_get_sectors(*handle, s, c, buffer.get());
    if (err != VIX_OK) {
      // After a successful reconnect, continue skips the advance, so the same s and c are read
      // again. reconnects is shared by pointer with reconnect_for_retry.
      if (is_connection_lost(err)) {
        retry_request req{retry_site::area_copy, handle, fileName, state, params,
                          buffer.get(), c, s, err, &reconnects};
        if (reconnect_for_retry(req) != 0) return -1;
        continue;
      }
      log_error("VixDiskLib_Read error: %s", translate_vix_error(err));
      log_error("  cursor: %zu, sectors_at_once: %d", cursor, static_cast<int>(c));
      log_debug("wrote %ld bytes for chunk at %ld of length %ld",
                static_cast<long>(total_written), static_cast<long>(start),
                static_cast<long>(length));
      return 1;
    }
    // A good read resets the reconnect count, so only failures in a row on one piece accumulate.
    reconnects = 0;
    const size_t bytes = static_cast<size_t>(c) * kSector;
    total_written += static_cast<int64_t>(bytes);
    size_t items = fwrite(buffer.get(), bytes, 1, output_file);
    if (items != 1) {
      log_error("short write, wrote %d instead of %d item(s): %s", static_cast<int>(items), 1,
                strerror(errno));
      short_write = true;
      break;
    }
    cursor += bytes;
    done += c;
    const uint32_t this_pass = c;
    // Trace for 10 MiB (20480 sectors): after the 2nd pass done is 16384, and 4096 left is less
    // than 8192, so c becomes 4096. After the 3rd pass nothing is left, c becomes 0, and the loop
    // breaks.
    if (total - done < c) {
      c = static_cast<uint32_t>(total - done);
      log_debug("nearing end, adjusting sectors_at_once to %llu",
                static_cast<unsigned long long>(c));
    }
    if (c == 0) break;
    // The signal is checked only between pieces, after a piece has already been written.
    if (terminate) {
      log_error("Terminated by signal. (kdk_backup_get_chunk)");
      return -1;
    }
    // s advances by the sectors just read, not by the shortened c for the next pass.
    s += this_pass;
  }
  log_debug("VixDiskLib_Read succeeded.");
  log_debug("wrote %ld bytes for chunk at %ld of length %ld", static_cast<long>(total_written),
            static_cast<long>(start), static_cast<long>(length));
  // A short write still logs the totals above before returning 1.
  if (short_write) return 1;
  assert(total_written == length && "total_written == length");
  return 0;
}
