// Test support: reads a backup stream back with the archive code, member
// by member, and checks disk members against the disk files they copy.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive/ctar.h"
#include "archive/vdisk_hdr.h"
#include "misc/misc.h"

namespace backup_testing {

struct disk_member {
  std::string name;        // "disk-KEY"
  uint64_t size = 0;       // member size from its ctar header
  uint32_t pad = 0;        // zero bytes after the body
  uint32_t version = 0;    // vdisk header fields, host order
  uint64_t block_map_length = 0, disk_data_length = 0, block_map_start = 0,
           disk_data_start = 0, disk_size = 0;
  std::string raw_block_map;                         // the map's bytes as written
  std::vector<std::pair<uint64_t, uint64_t>> areas;  // (start, length), host order
  std::string map_pad;                               // bytes between map and data
  std::string data;                                  // the disk data
};

struct backup_stream {
  std::string token;     // "SIZE_ESTIMATE=...END" when one was expected
  std::string metadata;  // body of "metadata.xml"
  std::vector<disk_member> disks;
  bool ended = false;    // the end-of-archive header closed the stream
  std::string problem;   // why reading stopped early, empty when it did not
};

inline bool read_exact(FILE *f, std::string *out, uint64_t n) {
  out->assign(n, '\0');
  return n == 0 || fread(out->data(), 1, n, f) == n;
}

inline uint64_t be64(const std::string &s, size_t off) {
  uint64_t v;
  memcpy(&v, s.data() + off, 8);
  return ntohll(v);
}

// Body of a disk member, already read whole, split into its parts.
inline bool split_disk_member(const std::string &body, disk_member *m, std::string *problem) {
  if (body.size() < 512) {
    *problem = m->name + ": body shorter than its disk header";
    return false;
  }
  uint32_t version;
  memcpy(&version, body.data(), 4);
  m->version = ntohl(version);
  m->block_map_length = be64(body, 4);
  m->disk_data_length = be64(body, 12);
  m->block_map_start = be64(body, 20);
  m->disk_data_start = be64(body, 28);
  m->disk_size = be64(body, 36);
  const std::string rest = body.substr(512);
  if (m->block_map_length > rest.size() || m->disk_data_start > rest.size() ||
      m->disk_data_start < m->block_map_length ||
      m->disk_data_start + m->disk_data_length != rest.size()) {
    *problem = m->name + ": disk header does not match the member size";
    return false;
  }
  m->raw_block_map = rest.substr(0, m->block_map_length);
  for (size_t off = 0; off + 16 <= m->raw_block_map.size(); off += 16) {
    m->areas.emplace_back(be64(m->raw_block_map, off), be64(m->raw_block_map, off + 8));
  }
  m->map_pad = rest.substr(m->block_map_length, m->disk_data_start - m->block_map_length);
  m->data = rest.substr(m->disk_data_start);
  return true;
}

// Reads a whole stream. WITH_TOKEN: it begins with the size token.
inline backup_stream parse_backup_stream(FILE *f, bool with_token) {
  backup_stream s;
  if (with_token) {
    int c;
    while ((c = fgetc(f)) != EOF) {
      s.token.push_back(static_cast<char>(c));
      if (s.token.size() >= 3 && s.token.compare(s.token.size() - 3, 3, "END") == 0) break;
    }
  }
  for (;;) {
    std::string name;
    uint64_t size = 0, mtime = 0;
    uint32_t mode = 0, pad = 0;
    int r = read_file_header(f, &name, &size, &mode, &mtime, &pad);
    if (r == 0) {
      s.ended = true;
      if (fgetc(f) != EOF) s.problem = "bytes after the end-of-archive header";
      return s;
    }
    if (r < 0) {
      s.problem = "no valid member header after " + std::to_string(s.disks.size()) + " disks";
      return s;
    }
    std::string body, padding;
    if (!read_exact(f, &body, size) || !read_exact(f, &padding, pad)) {
      s.problem = name + ": truncated";
      return s;
    }
    if (padding != std::string(pad, '\0')) {
      s.problem = name + ": member pad is not zero";
      return s;
    }
    if (name == "metadata.xml") {
      s.metadata = body;
      continue;
    }
    disk_member m;
    m.name = name;
    m.size = size;
    m.pad = pad;
    if (!split_disk_member(body, &m, &s.problem)) return s;
    s.disks.push_back(std::move(m));
  }
}

inline backup_stream parse_backup_file(const std::string &path, bool with_token) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    backup_stream s;
    s.problem = "cannot open " + path;
    return s;
  }
  backup_stream s = parse_backup_stream(f, with_token);
  fclose(f);
  return s;
}

// A whole-disk member must hold DISK byte for byte.
inline ::testing::AssertionResult holds_whole_disk(const disk_member &m, const std::string &disk) {
  if (m.block_map_length != 0 || !m.areas.empty())
    return ::testing::AssertionFailure() << m.name << " has a block map";
  if (m.disk_size != disk.size() || m.disk_data_length != disk.size())
    return ::testing::AssertionFailure()
           << m.name << " sizes " << m.disk_size << "/" << m.disk_data_length << " vs disk "
           << disk.size();
  if (m.data != disk) return ::testing::AssertionFailure() << m.name << " data differs";
  return ::testing::AssertionSuccess();
}

// A changed-block member must hold, behind its map, each area's bytes of
// DISK, and its map must be padded with zeros to a 1 MiB boundary.
inline ::testing::AssertionResult holds_areas(const disk_member &m, const std::string &disk) {
  if (m.disk_size != disk.size())
    return ::testing::AssertionFailure() << m.name << " disk_size " << m.disk_size;
  if (!m.areas.empty() && (512 + m.block_map_length + m.map_pad.size()) % 1048576 != 0)
    return ::testing::AssertionFailure() << m.name << " data not on a 1 MiB boundary";
  if (m.map_pad != std::string(m.map_pad.size(), '\0'))
    return ::testing::AssertionFailure() << m.name << " map pad is not zero";
  std::string expected;
  for (const auto &[start, length] : m.areas) {
    if (start + length > disk.size())
      return ::testing::AssertionFailure() << m.name << " area past the disk end";
    expected += disk.substr(start, length);
  }
  if (m.data != expected) return ::testing::AssertionFailure() << m.name << " area data differs";
  return ::testing::AssertionSuccess();
}

}  // namespace backup_testing
