// Test helpers for the header codecs: bytes of a header, damaged copies,
// and streams to read them from.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

struct file_close {
  void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

inline std::string bytes_of(const void *p, size_t n) {
  return std::string(static_cast<const char *>(p), n);
}

// A copy of BLOCK with the byte at OFFSET changed (all bits flipped).
inline std::string flip_byte(std::string block, size_t offset) {
  block[offset] = (char)~block[offset];
  return block;
}

// A copy of BLOCK without its last N bytes.
inline std::string shorten(const std::string &block, size_t n) {
  return block.substr(0, block.size() > n ? block.size() - n : 0);
}

// A stream positioned at the start of BYTES (a real file, so that a short
// and an empty input behave like a pipe at its end).
inline file_ptr stream_of(const std::string &bytes) {
  file_ptr f(tmpfile());
  if (f && !bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f.get());
  if (f) rewind(f.get());
  return f;
}

// Signed sum of a 512-byte header with its checksum field taken as spaces,
// computed apart from the codec.
inline int reference_checksum(const std::string &block) {
  int sum = 0;
  for (size_t i = 0; i < block.size(); i++)
    sum += (i >= 148 && i < 156) ? ' ' : (int)(signed char)block[i];
  return sum;
}
