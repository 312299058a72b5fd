#include "sim/vddk/sim_errors.h"

namespace {

struct error_entry {
  uint64_t code;     // low 16 bits of the error value
  const char *text;  // what GetErrorText answers
};

// Codes are distinct, so the first match is the only match. Value 0 is listed so that success also
// has a text.
constexpr error_entry kErrors[] = {
    {0, "The operation was successful"},
    {SIM_E_FAIL, "Unknown error"},
    {SIM_E_INVALID_ARG, "One of the parameters was invalid"},
    {SIM_E_FILE_NOT_FOUND, "The file was not found"},
    {SIM_E_CLEANUP_NOTHING, "There was nothing to clean up"},
    {SIM_E_NOT_INITIALIZED, "The disk library has not been initialized"},
    {SIM_E_READ_ONLY, "The disk was opened read-only"},
    {SIM_E_LOGIN, "Cannot connect to the host: incorrect server, user name or password"},
    {SIM_E_VM_NOT_FOUND, "The virtual machine was not found"},
    {SIM_E_SNAPSHOT_NOT_FOUND, "The snapshot was not found"},
    {SIM_E_DISK_NOT_IN_VM, "The disk does not belong to the virtual machine"},
    {SIM_E_OUT_OF_RANGE, "The requested sectors lie beyond the end of the disk"},
    {SIM_E_IO, "A disk read or write failed on the host"},
    {SIM_E_BUFFER_SMALL, "The buffer is too small"},
    {SIM_E_NO_TRANSPORT, "None of the requested transport modes is available"},
    {SIM_E_NOT_CONFIGURED, "The disk library is not configured for a server"},
    {SIM_E_CONNECTION_LOST, "The connection to the host was lost"},
    {SIM_E_LICENSE, "The user lacks the license privilege to open disks"},
};

}  // namespace

const char *sim_error_text(uint64_t err) {
  // Example: 0x10000FA0 masks to 0x0FA0, which is 4000, the VM-not-found text.
  uint64_t code = err & 0xFFFF;
  for (const auto &e : kErrors)
    if (e.code == code) return e.text;
  return nullptr;
}
