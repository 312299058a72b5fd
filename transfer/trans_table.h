// The translation table of a data restore: which disk file of the new VM
// receives which disk member of the archive. The job side builds it from
// the archive's configuration and the restore map; the disk reader only
// looks file names up in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct trans_entry {
  int32_t key;           // disk key in the archive; its member is "disk-<key>"
  int32_t oldkey;        // key of the matching disk in the restore map; only logged
  std::string uuid;      // the disk's UUID as the archive's configuration has it
  std::string fileName;  // datastore path to write; empty until loaded
};

struct trans_table {
  uint32_t count = 0;                // number of entries
  std::vector<trans_entry> entries;  // archive order, then map order
};
