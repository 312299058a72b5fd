// The disk member header: built by the backup's disk member writer, read
// back by the restore.
#include "archive/vdisk_hdr.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "misc/misc.h"

namespace {

// A null record is a programming error. assert() would vanish in release
// builds, which are the ones that run, so the failure is raised by hand
// with the text an assertion would print.
[[noreturn]] void null_header_failure(const char *file, unsigned line) {
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
          file, line, "init_vdisk_header", "hdr != ((void *)0)");
  abort();
}

}  // namespace

int init_vdisk_header(vdisk_archive_header *hdr) {
  if (hdr == nullptr) null_header_failure(__FILE__, __LINE__);
  memset(hdr, 0, sizeof *hdr);
  hdr->version = htonl(VDISK_HDR_VERSION);
  return 0;
}

vdisk_header_ptr create_vdisk_header(uint64_t block_map_length, uint64_t disk_data_length,
                                     uint64_t disk_size) {
  vdisk_header_ptr hdr(
      static_cast<vdisk_archive_header *>(malloc_or_die(sizeof(vdisk_archive_header))));
  init_vdisk_header(hdr.get());
  hdr->block_map_length = htonll(block_map_length);
  hdr->disk_data_length = htonll(disk_data_length);
  hdr->disk_size = htonll(disk_size);
  return hdr;
}

vdisk_header_ptr read_vdisk_header(FILE *in) {
  vdisk_header_ptr hdr(
      static_cast<vdisk_archive_header *>(calloc_or_die(1, sizeof(vdisk_archive_header))));
  if (fread(hdr.get(), sizeof(vdisk_archive_header), 1, in) != 1) {
    log_error("Couldn't read vdisk_archive_header from stream, errno: %s", strerror(errno));
    return nullptr;
  }
  if (ferror(in)) {
    log_error("Couldn't read vdisk_archive_header from stream, ferror occurred.");
    return nullptr;
  }
  return hdr;
}
