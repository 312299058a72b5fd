// The stand-in disk library: the session and data calls of
// vddk/vixDiskLib.h, backed by the sim root's flat files (the calls that
// hand out records and texts are in vixdisklib_sim_info.cc). It reaches its
// sim root only through a configuration file (never the environment), so
// the product runs against it exactly as it would against the platform's
// library.
#include "vddk/vixDiskLib.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "sim/vddk/sim_errors.h"
#include "sim/vddk/sim_handouts.h"
#include "sim/vddk/sim_impl.h"

namespace {

bool g_initialized = false;            // between Init/InitEx and Exit
std::string g_config_file;             // what InitEx named, empty for the default
VixDiskLibGenericLogFunc *g_log = nullptr;
VixDiskLibGenericLogFunc *g_warn = nullptr;
// Both read counters are shared by every handle in the process and are never reset, not even by
// Exit; the read fault compares them with vddk.read.after and vddk.read.times.
uint64_t g_good_reads = 0;             // successful reads in this process
uint64_t g_failed_reads = 0;           // reads failed by the read fault
// Set by any successful connect and never cleared.
bool g_connected_once = false;         // what Cleanup reports on

void say(VixDiskLibGenericLogFunc *fn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The va_list goes to the callback unformatted; the callback does the formatting.
void say(VixDiskLibGenericLogFunc *fn, const char *fmt, ...) {
  if (!fn) return;
  va_list ap;
  va_start(ap, fmt);
  fn(fmt, ap);
  va_end(ap);
}

// The product zeroes the record and sets only what a login by user name
// and password needs; anything else set would make the real library try a
// thumbprint, another port or a storage object instead of the VM.
bool only_login_members_set(const VixDiskLibConnectParams *p) {
  static const char kZero[sizeof p->reserved] = {};
  return !p->thumbPrint && p->privateUse == 0 && p->nfcHostPort == 0 && !p->vimApiVer &&
         memcmp(p->reserved, kZero, sizeof kZero) == 0 && !p->reserved2 &&
         !p->spec.vStorageObjSpec.id && !p->spec.vStorageObjSpec.datastoreMoRef &&
         !p->spec.vStorageObjSpec.ssId && p->specType == VIXDISKLIB_SPEC_VMX;
}

bool login_ok(const sim_server &s, const VixDiskLibConnectParams *p) {
  // A null name or password never matches, even when the server state holds an empty value.
  auto same = [](const std::string &want, const char *got) { return got && want == got; };
  return p->credType == VIXDISKLIB_CRED_UID && same(s.server, p->serverName) &&
         same(s.user, p->creds.uid.userName) && same(s.password, p->creds.uid.password);
}

// Loads the server and checks the login of P; a connect first waits out
// an injected delay.
VixError check_login(const VixDiskLibConnectParams *p, sim_server *server, bool connecting) {
  if (!g_initialized) return SIM_E_NOT_INITIALIZED;
  if (!p) return SIM_E_INVALID_ARG;
  if (!only_login_members_set(p)) {
    say(g_warn, "sim: connection parameters carry members a password login does not use\n");
    return SIM_E_INVALID_ARG;
  }
  std::string why;
  // The root is looked up again on each call, so an edit to the configuration after InitEx takes
  // effect; an empty g_config_file means the default file beside the library.
  std::string root = sim_find_root(g_config_file.empty() ? nullptr : g_config_file.c_str(), &why);
  if (root.empty()) {
    say(g_warn, "sim: %s\n", why.c_str());
    return SIM_E_NOT_CONFIGURED;
  }
  if (sim_load_server(root, server) != 0) {
    say(g_warn, "sim: no server state in %s\n", root.c_str());
    return SIM_E_NOT_CONFIGURED;
  }
  // Records the root for the usage log even when Init used the default configuration.
  sim_handout_set_root(root);
  // The delay comes before the password check, so a wrong login waits too. Only ConnectEx passes
  // connecting; Cleanup checks the login without waiting.
  uint64_t delay = connecting ? sim_current_faults(root).connect_sleep : 0;
  if (delay > 0) sleep(static_cast<unsigned>(delay));
  if (!login_ok(*server, p)) {
    say(g_warn, "sim: login refused for user %s on %s\n",
        p->creds.uid.userName ? p->creds.uid.userName : "(null)",
        p->serverName ? p->serverName : "(null)");
    return SIM_E_LOGIN;
  }
  return VIX_OK;
}

// The first mode of a colon-separated list that the simulation offers.
std::string pick_transport(const char *modes) {
  // A null list offers hotadd. Example: "san:nbd:hotadd" gives "nbd", the first mode that is
  // offered, in the caller's order. An empty list or one with only unknown modes gives "", which
  // ConnectEx reports as no transport.
  if (!modes) return "hotadd";
  std::string list = modes;
  for (size_t pos = 0; pos <= list.size();) {
    size_t next = list.find(':', pos);
    if (next == std::string::npos) next = list.size();
    std::string m = list.substr(pos, next - pos);
    if (m == "hotadd" || m == "nbd" || m == "nbdssl") return m;
    pos = next + 1;
  }
  return "";
}

}  // namespace

extern "C" {

VixError VixDiskLib_InitEx(uint32_t majorVersion, uint32_t, VixDiskLibGenericLogFunc *log,
                           VixDiskLibGenericLogFunc *warn, VixDiskLibGenericLogFunc *,
                           const char *, const char *configFile) {
  // Only the major version is checked; the minor version is ignored.
  if (majorVersion != VIXDISKLIB_VERSION_MAJOR) return SIM_E_INVALID_ARG;
  g_log = log;
  g_warn = warn;
  g_config_file = configFile ? configFile : "";
  std::string why;
  // Only a named configuration is checked here. With null, a missing default configuration is
  // reported at connect time as SIM_E_NOT_CONFIGURED.
  if (configFile && sim_find_root(configFile, &why).empty()) {
    say(g_warn, "sim: %s\n", why.c_str());
    return SIM_E_NOT_CONFIGURED;
  }
  if (configFile) sim_handout_set_root(sim_find_root(configFile, &why));
  g_initialized = true;
  say(g_log, "sim: initialized, configuration %s\n", configFile ? configFile : "(default)");
  return VIX_OK;
}

VixError VixDiskLib_Init(uint32_t majorVersion, uint32_t minorVersion,
                         VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                         VixDiskLibGenericLogFunc *panic, const char *libDir) {
  return VixDiskLib_InitEx(majorVersion, minorVersion, log, warn, panic, libDir, nullptr);
}

VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams *connectParams, Bool readOnly,
                              const char *snapshotRef, const char *transportModes,
                              VixDiskLibConnection *connection) {
  // The output is cleared first, so every failure leaves it null.
  if (!connection) return SIM_E_INVALID_ARG;
  *connection = nullptr;
  sim_server server;
  if (VixError e = check_login(connectParams, &server, true)) return e;
  // The connect fault is checked after the login, so it fires only for a valid login, and the
  // configured code itself becomes the returned error.
  if (uint64_t code = sim_current_faults(server.root).connect_code) {
    say(g_warn, "sim: injected connect failure %llu\n", static_cast<unsigned long long>(code));
    return code;
  }
  auto conn = new VixDiskLibConnectionImpl;
  conn->server = server;
  conn->read_only = readOnly != 0;
  conn->transport = pick_transport(transportModes);
  VixError err = VIX_OK;
  if (conn->transport.empty()) {
    err = SIM_E_NO_TRANSPORT;
  } else if (!connectParams->vmxSpec ||
             sim_load_vm(server.root, connectParams->vmxSpec, &conn->vm) != 0) {
    err = SIM_E_VM_NOT_FOUND;
  } else if (snapshotRef) {
    std::string ref = snapshotRef;
    conn->snap_dir = conn->vm.dir + "/snapshots/" + ref;
    if (ref.empty() || ref.find('/') != std::string::npos || ref[0] == '.' ||
        access((conn->snap_dir + "/snap.conf").c_str(), R_OK) != 0)
      err = SIM_E_SNAPSHOT_NOT_FOUND;
  }
  // Every failure after the allocation comes through here, which frees the record. On success the
  // caller owns it until Disconnect.
  if (err != VIX_OK) {
    say(g_warn, "sim: connect to %s failed: %s\n",
        connectParams->vmxSpec ? connectParams->vmxSpec : "(null)", sim_error_text(err));
    delete conn;
    return err;
  }
  say(g_log, "sim: connected to %s snapshot %s transport %s\n", connectParams->vmxSpec,
      snapshotRef ? snapshotRef : "(none)", conn->transport.c_str());
  g_connected_once = true;
  *connection = conn;
  return VIX_OK;
}

VixError VixDiskLib_Connect(const VixDiskLibConnectParams *connectParams,
                            VixDiskLibConnection *connection) {
  return VixDiskLib_ConnectEx(connectParams, 0, nullptr, nullptr, connection);
}

VixError VixDiskLib_Open(const VixDiskLibConnection connection, const char *path, uint32_t flags,
                         VixDiskLibHandle *handle) {
  // The handle is cleared before the argument checks, so a caller that passed a handle never sees
  // a stale value.
  if (handle) *handle = nullptr;
  if (!connection || !path || !handle) return SIM_E_INVALID_ARG;
  // Tests tell a read-only open from a writable one by this record.
  sim_append_line(connection->server.root + "/vddk-opens.log",
                  "flags=" + std::to_string(flags) + " " + path + "\n");
  // The open fault comes before the disk lookup, so even a path the VM lacks fails with the
  // injected code.
  if (uint64_t code = sim_current_faults(connection->server.root).open_code) {
    say(g_warn, "sim: injected open failure %llu\n", static_cast<unsigned long long>(code));
    return code;
  }
  const sim_disk *disk = nullptr;
  for (const auto &d : connection->vm.disks)
    if (d.path == path) disk = &d;
  if (!disk) return SIM_E_DISK_NOT_IN_VM;
  auto file = sim_datastore_file(connection->server.root, disk->path);
  if (!file) return SIM_E_INVALID_ARG;
  bool writable = !(flags & VIXDISKLIB_FLAG_OPEN_READ_ONLY);
  // A disk opens writable only on a read-write live connection; a snapshot connection always
  // refuses writes.
  if (writable && (connection->read_only || !connection->snap_dir.empty()))
    return SIM_E_READ_ONLY;
  auto h = new VixDiskLibHandleImpl;
  h->uuid = disk->uuid;
  h->transport = connection->transport;
  h->root = connection->server.root;
  if (sim_disk_open(*file, connection->vm.dir, disk->key, connection->snap_dir, writable,
                    &h->disk) != 0) {
    int saved = errno;
    say(g_warn, "sim: cannot open %s: %s\n", file->c_str(), strerror(saved));
    delete h;
    // errno is saved before say runs the callback, which may change it.
    return saved == ENOENT ? SIM_E_FILE_NOT_FOUND : SIM_E_IO;
  }
  say(g_log, "sim: opened %s (%s)\n", path, writable ? "read-write" : "read-only");
  *handle = h;
  return VIX_OK;
}

const char *VixDiskLib_GetTransportMode(VixDiskLibHandle handle) {
  return handle ? handle->transport.c_str() : nullptr;
}

VixError VixDiskLib_Read(VixDiskLibHandle handle, VixDiskLibSectorType startSector,
                         VixDiskLibSectorType numSectors, uint8_t *readBuffer) {
  if (!handle || !readBuffer) return SIM_E_INVALID_ARG;
  uint64_t sectors = handle->disk.capacity / VIXDISKLIB_SECTOR_SIZE;
  // The check is written so that nothing can overflow. Example: a 1 MiB disk has 2048 sectors;
  // start 2040 with 8 sectors passes, but 9 sectors fails. A size that is not a multiple of the
  // sector size rounds down.
  if (startSector > sectors || numSectors > sectors - startSector) return SIM_E_OUT_OF_RANGE;
  sim_faults f = sim_current_faults(handle->root);
  // After read_after good reads, the next read_times reads fail with read_code, and later reads
  // pass. Example with after=10 and times=2: reads 1 to 10 succeed, reads 11 and 12 fail, and read
  // 13 succeeds.
  if (f.read_code && g_good_reads >= f.read_after && g_failed_reads < f.read_times) {
    g_failed_reads++;
    say(g_warn, "sim: injected read failure %llu\n", static_cast<unsigned long long>(f.read_code));
    return f.read_code;
  }
  // The byte conversion cannot overflow, because start plus count is at most capacity divided by
  // the sector size.
  if (sim_disk_read(handle->disk, startSector * VIXDISKLIB_SECTOR_SIZE,
                    numSectors * VIXDISKLIB_SECTOR_SIZE, readBuffer) != 0)
    return SIM_E_IO;
  // Only successful reads count toward read_after.
  g_good_reads++;
  return VIX_OK;
}

VixError VixDiskLib_Write(VixDiskLibHandle handle, VixDiskLibSectorType startSector,
                          VixDiskLibSectorType numSectors, const uint8_t *writeBuffer) {
  if (!handle || !writeBuffer) return SIM_E_INVALID_ARG;
  // The write fault comes before the read-only and range checks, so it also fails writes through a
  // read-only handle.
  if (uint64_t code = sim_current_faults(handle->root).write_code) {
    say(g_warn, "sim: injected write failure %llu\n", static_cast<unsigned long long>(code));
    return code;
  }
  if (!handle->disk.writable) return SIM_E_READ_ONLY;
  uint64_t sectors = handle->disk.capacity / VIXDISKLIB_SECTOR_SIZE;
  if (startSector > sectors || numSectors > sectors - startSector) return SIM_E_OUT_OF_RANGE;
  if (sim_disk_write(handle->disk, startSector * VIXDISKLIB_SECTOR_SIZE,
                     numSectors * VIXDISKLIB_SECTOR_SIZE, writeBuffer) != 0)
    return SIM_E_IO;
  return VIX_OK;
}

VixError VixDiskLib_Close(VixDiskLibHandle handle) {
  if (!handle) return SIM_E_INVALID_ARG;
  // Deleting the record closes its files through the sim_fd destructors.
  delete handle;
  return VIX_OK;
}

VixError VixDiskLib_Disconnect(VixDiskLibConnection connection) {
  if (!connection) return SIM_E_INVALID_ARG;
  // Handles opened through this connection keep their own copies of what they need, so they remain
  // usable after it is deleted.
  delete connection;
  return VIX_OK;
}

VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams *connectParams,
                            uint32_t *numCleanedUp, uint32_t *numRemaining) {
  if (numCleanedUp) *numCleanedUp = 0;
  if (numRemaining) *numRemaining = 0;
  sim_server server;
  if (VixError e = check_login(connectParams, &server, false)) return e;
  // Nothing is ever left behind; after a session that is plain success.
  return g_connected_once ? VIX_OK : SIM_E_CLEANUP_NOTHING;
}

void VixDiskLib_Exit(void) {
  // The usage line is written even without Init; sim_handout_write returns early when no root is
  // known. It also clears the activity flag, so the unload line appears only after later activity.
  sim_handout_write("exit");
  // The configuration file name and the read counters are kept across Exit.
  g_initialized = false;
  g_log = nullptr;
  g_warn = nullptr;
}

}  // extern "C"
