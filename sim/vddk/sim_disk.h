// Disk data of the simulation: live flat files, snapshots kept by
// copy-on-write, and the change journal that change tracking reads.
//
// A snapshot directory ROOT/vms/MOREF/snapshots/SNAP holds, per disk key,
// KEY.map (one byte per 64 KiB block, 1 once the block's old contents are
// kept) and KEY.cow (sparse, the kept blocks at their own offsets). Every
// writer of a live disk keeps the old block first, so a snapshot costs
// nothing to take and a backup of a large disk starts at once.
// The journal ROOT/vms/MOREF/journal-KEY gets one line "FIRST LAST" (64 KiB
// block numbers) per write; its line count is the disk's change sequence.
#pragma once

#include <cstdint>
#include <string>

struct sim_fd {
  int fd = -1;  // owned descriptor, closed by the destructor
  sim_fd() = default;
  explicit sim_fd(int f) : fd(f) {}
  sim_fd(const sim_fd &) = delete;
  sim_fd &operator=(const sim_fd &) = delete;
  ~sim_fd();
};

struct sim_open_disk {
  sim_fd live;              // the live flat file
  sim_fd cow;               // snapshot reads: the kept blocks
  sim_fd map;               // snapshot reads: which blocks are kept
  uint64_t capacity = 0;    // bytes
  uint64_t key = 0;         // device key
  std::string vm_dir;       // ROOT/vms/MOREF, for the journal and the snapshots
  bool snapshot = false;    // reads come from the snapshot
  bool writable = false;    // opened for writing on a writable connection
};

// Opens the live file (and, with SNAP_DIR non-empty, that snapshot's copy
// of the disk). -1 with errno set when a file is missing.
int sim_disk_open(const std::string &file, const std::string &vm_dir, uint64_t key,
                  const std::string &snap_dir, bool writable, sim_open_disk *out);

// Whole-range I/O; the caller has checked the bounds. -1 with errno set.
int sim_disk_read(const sim_open_disk &d, uint64_t offset, uint64_t length, uint8_t *buf);
int sim_disk_write(const sim_open_disk &d, uint64_t offset, uint64_t length, const uint8_t *buf);
