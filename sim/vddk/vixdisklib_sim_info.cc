// The stand-in library's calls that describe a disk or an error: the info
// record, the metadata keys and the error texts. Every record and text it
// hands out is booked until the caller gives it back through its own
// release call, so that a caller using free() or releasing twice shows up
// in the sim root's usage log.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/vddk/sim_errors.h"
#include "sim/vddk/sim_handouts.h"
#include "sim/vddk/sim_impl.h"

namespace {

// new[], not malloc: under the address sanitizer a caller's free() of it
// is reported on the spot as well.
char *new_text(const std::string &s) {
  char *p = new char[s.size() + 1];
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A geometry of 255 heads and 63 sectors a track, as disks of this size
// usually report; the cylinders are capped at what 16 bits hold.
VixDiskLibGeometry geometry_for(uint64_t sectors) {
  VixDiskLibGeometry g{0, 255, 63};
  uint64_t cylinders = sectors / (255 * 63);
  g.cylinders = static_cast<uint32_t>(cylinders > 65535 ? 65535 : cylinders);
  return g;
}

}  // namespace

extern "C" {

VixError VixDiskLib_GetInfo(VixDiskLibHandle handle, VixDiskLibInfo **info) {
  if (info) *info = nullptr;
  if (!handle || !info) return SIM_E_INVALID_ARG;
  auto rec = new VixDiskLibInfo{};
  rec->capacity = handle->disk.capacity / VIXDISKLIB_SECTOR_SIZE;
  rec->biosGeo = rec->physGeo = geometry_for(rec->capacity);
  rec->adapterType = VIXDISKLIB_ADAPTER_SCSI_LSILOGIC;
  rec->numLinks = 1;
  rec->uuid = new_text(handle->uuid);
  sim_handout_add(rec, sim_handout::info);
  *info = rec;
  return VIX_OK;
}

void VixDiskLib_FreeInfo(VixDiskLibInfo *info) {
  if (!sim_handout_release(info, sim_handout::info)) return;
  delete[] info->parentFileNameHint;
  delete[] info->uuid;
  delete info;
}

VixError VixDiskLib_GetMetadataKeys(VixDiskLibHandle handle, char *keys, size_t maxLen,
                                    size_t *requiredLen) {
  // Each key ends with a zero byte; an empty key ends the list.
  static const char kKeys[] = "adapterType\0geometry.cylinders\0geometry.heads\0"
                              "geometry.sectors\0uuid\0";
  if (!handle) return SIM_E_INVALID_ARG;
  if (requiredLen) *requiredLen = sizeof kKeys;
  if (!keys || maxLen < sizeof kKeys) return SIM_E_BUFFER_SMALL;
  memcpy(keys, kKeys, sizeof kKeys);
  return VIX_OK;
}

char *VixDiskLib_GetErrorText(VixError err, const char *) {
  std::string text;
  if (const char *known = sim_error_text(err)) {
    text = known;
  } else {
    char buf[64];
    snprintf(buf, sizeof buf, "Unknown error %llu", static_cast<unsigned long long>(err & 0xFFFF));
    text = buf;
  }
  char *p = new_text(text);
  sim_handout_add(p, sim_handout::error_text);
  return p;
}

void VixDiskLib_FreeErrorText(char *errMsg) {
  if (sim_handout_release(errMsg, sim_handout::error_text)) delete[] errMsg;
}

}  // extern "C"
