// Copy-on-write snapshots and the change journal. The admin tool's write
// command follows the same rules, so both writers keep snapshots intact.
#include "sim/vddk/sim_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "sim/vddk/sim_state.h"

// Closes the owned descriptor, so an early return elsewhere does not leak it.
sim_fd::~sim_fd() {
  if (fd >= 0) close(fd);
}

namespace {

// A read that hits end of file fills the rest with zeros instead of failing, so a range past the
// file's size reads as zeros.
int pread_all(int fd, uint8_t *buf, uint64_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = pread(fd, buf, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {  // a sparse tail reads as zeros
      for (uint64_t i = 0; i < len; i++) buf[i] = 0;
      return 0;
    }
    buf += n;
    len -= static_cast<uint64_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return 0;
}

// A return of 0 counts as a failure, so a write that makes no progress cannot loop forever.
int pwrite_all(int fd, const uint8_t *buf, uint64_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = pwrite(fd, buf, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    buf += n;
    len -= static_cast<uint64_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return 0;
}

bool all_zero(const uint8_t *p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Keeps the old contents of blocks FIRST..LAST in one snapshot's copy.
int keep_blocks(int live, uint64_t capacity, const std::string &base, uint64_t first,
                uint64_t last) {
  // The .map file has one byte per block, indexed by block number; nonzero means the snapshot
  // already holds that block's old contents, so only the first write after the snapshot copies it.
  // All-zero blocks are marked but not written to .cow, which leaves a hole that reads back as
  // zeros.
  sim_fd map(open((base + ".map").c_str(), O_RDWR | O_CLOEXEC));
  if (map.fd < 0) return errno == ENOENT ? 0 : -1;  // the snapshot has no such disk
  sim_fd cow(open((base + ".cow").c_str(), O_RDWR | O_CLOEXEC));
  if (cow.fd < 0) return -1;
  // The range is one byte per block, read from the map at byte offset FIRST.
  std::vector<uint8_t> flags(last - first + 1);
  if (pread_all(map.fd, flags.data(), flags.size(), first) != 0) return -1;
  std::vector<uint8_t> block(kSimBlock);
  bool changed = false;
  for (uint64_t b = first; b <= last; b++) {
    if (flags[b - first]) continue;
    uint64_t off = b * kSimBlock;
    // The last block may be short: when capacity ends partway through block b, n is capacity - b *
    // kSimBlock.
    uint64_t n = capacity - off < kSimBlock ? capacity - off : kSimBlock;
    if (pread_all(live, block.data(), n, off) != 0) return -1;
    if (!all_zero(block.data(), n) && pwrite_all(cow.fd, block.data(), n, off) != 0) return -1;
    flags[b - first] = 1;
    changed = true;
  }
  // The flags are written only after every copy succeeded. On an earlier failure they stay clear
  // and the caller does not write live, so a later attempt copies the blocks again.
  if (changed && pwrite_all(map.fd, flags.data(), flags.size(), first) != 0) return -1;
  return 0;
}

}  // namespace

// capacity is the live file's size. A snapshot open also opens that snapshot's .map and .cow,
// named after KEY, read-only. On failure, whatever was opened stays in OUT's sim_fd members, which
// close it.
int sim_disk_open(const std::string &file, const std::string &vm_dir, uint64_t key,
                  const std::string &snap_dir, bool writable, sim_open_disk *out) {
  out->live.fd = open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (out->live.fd < 0) return -1;
  struct stat st;
  if (fstat(out->live.fd, &st) != 0) return -1;
  out->capacity = static_cast<uint64_t>(st.st_size);
  out->key = key;
  out->vm_dir = vm_dir;
  out->writable = writable;
  out->snapshot = !snap_dir.empty();
  if (out->snapshot) {
    std::string base = snap_dir + "/" + std::to_string(key);
    out->map.fd = open((base + ".map").c_str(), O_RDONLY | O_CLOEXEC);
    out->cow.fd = open((base + ".cow").c_str(), O_RDONLY | O_CLOEXEC);
    if (out->map.fd < 0 || out->cow.fd < 0) return -1;
  }
  return 0;
}

// The range is split into runs of consecutive blocks with the same source: kept blocks are read
// from .cow at the same offset, the others from live. For example, flags 1,1,0 for blocks 3 to 5
// give one .cow read over blocks 3 and 4, then one live read for block 5.
int sim_disk_read(const sim_open_disk &d, uint64_t offset, uint64_t length, uint8_t *buf) {
  if (!d.snapshot) return pread_all(d.live.fd, buf, length, offset);
  if (length == 0) return 0;
  uint64_t end = offset + length;
  uint64_t first = offset / kSimBlock, last = (end - 1) / kSimBlock;
  std::vector<uint8_t> flags(last - first + 1);
  if (pread_all(d.map.fd, flags.data(), flags.size(), first) != 0) return -1;
  uint64_t pos = offset;
  while (pos < end) {
    uint64_t b = pos / kSimBlock;
    bool kept = flags[b - first] != 0;
    uint64_t run_end = pos;  // extend over following blocks of the same source
    // run_end jumps to the next block boundary at each step and is clamped to end just below.
    while (run_end < end && (flags[run_end / kSimBlock - first] != 0) == kept)
      run_end = (run_end / kSimBlock + 1) * kSimBlock;
    if (run_end > end) run_end = end;
    int fd = kept ? d.cow.fd : d.live.fd;
    if (pread_all(fd, buf + (pos - offset), run_end - pos, pos) != 0) return -1;
    pos = run_end;
  }
  return 0;
}

// Before live is touched, each snapshot under vm_dir/snapshots keeps the old contents of the
// affected blocks; copying after the write would keep new data instead. Every snapshot is tried
// even after one fails. Then a journal line of first and last block numbers is appended: offset 0
// with length kSimBlock + 1 gives "0 1".
int sim_disk_write(const sim_open_disk &d, uint64_t offset, uint64_t length, const uint8_t *buf) {
  if (length == 0) return 0;
  uint64_t first = offset / kSimBlock, last = (offset + length - 1) / kSimBlock;
  std::string snaps = d.vm_dir + "/snapshots";
  // With no snapshots directory, no copies are made.
  if (DIR *dir = opendir(snaps.c_str())) {
    int rc = 0;
    while (struct dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string base = snaps + "/" + e->d_name + "/" + std::to_string(d.key);
      if (keep_blocks(d.live.fd, d.capacity, base, first, last) != 0) rc = -1;
    }
    closedir(dir);
    if (rc != 0) return -1;
  }
  if (pwrite_all(d.live.fd, buf, length, offset) != 0) return -1;
  std::string journal = d.vm_dir + "/journal-" + std::to_string(d.key);
  sim_fd j(open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (j.fd < 0) return -1;
  char line[64];
  int n = snprintf(line, sizeof line, "%llu %llu\n", static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(last));
  // One write call on an O_APPEND descriptor, so lines of two writers never mix.
  return write(j.fd, line, static_cast<size_t>(n)) == n ? 0 : -1;
}
