// Allocators for the places where running on without memory is pointless:
// they report once and stop the process instead of returning null.
#include <cstdlib>

#include "misc/misc.h"

namespace {

[[noreturn]] void out_of_memory(const char *call, size_t size) {
  log_error("%s: out of memory (%zu bytes)", call, size);
  abort();
}

}  // namespace

void *malloc_or_die(size_t size) {
  void *p = malloc(size != 0 ? size : 1);
  if (p == nullptr) out_of_memory("malloc_or_die", size);
  return p;
}

void *calloc_or_die(size_t count, size_t size) {
  void *p = calloc(count != 0 ? count : 1, size != 0 ? size : 1);
  if (p == nullptr) out_of_memory("calloc_or_die", count * size);
  return p;
}

void *realloc_or_die(void *ptr, size_t size) {
  void *p = realloc(ptr, size != 0 ? size : 1);
  if (p == nullptr) out_of_memory("realloc_or_die", size);
  return p;
}
