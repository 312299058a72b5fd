// The disk library calls this system makes, declared once with the record
// layouts and signatures of the library's public interface (x86-64): the
// product and the probe are compiled against these declarations and run
// against the real library, and the stand-in library of the simulation is
// built from them, so none of them can drift apart. vixDiskLib_layout_test.cc
// pins every size and offset.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {

typedef char Bool;           // the library's one-byte truth value
typedef uint64_t VixError;   // 0 for success; the low 16 bits are the code
typedef uint64_t VixDiskLibSectorType;

#define VIX_OK ((VixError)0)
#define VIX_ERROR_CODE(err) ((err) & 0xFFFF)

#define VIXDISKLIB_VERSION_MAJOR 1
#define VIXDISKLIB_VERSION_MINOR 1
#define VIXDISKLIB_SECTOR_SIZE 512
#define VIXDISKLIB_FLAG_OPEN_READ_ONLY 4

// Error values the system itself tells apart.
#define VIX_E_CONNECTION_LOST 16000     // a read that lost its connection
#define VIX_E_HOST_USER_PERMISSIONS 16064  // no licence privilege to open
#define VIX_E_CLEANUP_NOTHING 6          // cleanup found nothing: success too

enum VixDiskLibCredType {
  VIXDISKLIB_CRED_UID = 1,  // user name and password
};

// What the connection record names: a VM (through vmxSpec) or a storage
// object (through spec). A zeroed record names a VM.
enum VixDiskLibSpecType {
  VIXDISKLIB_SPEC_VMX = 0,
};

enum VixDiskLibAdapterType {
  VIXDISKLIB_ADAPTER_SCSI_LSILOGIC = 3,  // what the stand-in's disks report
};

struct VixDiskLibUidPasswdCreds {
  char *userName;  // user name on the server
  char *password;  // decoded password
};

struct VixDiskLibSessionIdCreds {
  char *cookie;    // session cookie
  char *userName;  // user the session belongs to
  char *key;       // session key
};

struct VixDiskLibVStorageObjectSpec {
  char *id;              // storage object id
  char *datastoreMoRef;  // datastore holding it
  char *ssId;            // its snapshot id
};

// The product zeroes the whole record and sets only vmxSpec, serverName,
// credType, creds.uid and port; the library reads the rest as "not given".
struct VixDiskLibConnectParams {
  char *vmxSpec;                      // "moref=vm-N" or "moref=N"
  char *serverName;                   // vCenter or ESX server
  char *thumbPrint;                   // server certificate thumbprint, unused
  long privateUse;                    // reserved for the library
  VixDiskLibCredType credType;        // always VIXDISKLIB_CRED_UID
  union {
    VixDiskLibUidPasswdCreds uid;     // credType VIXDISKLIB_CRED_UID
    VixDiskLibSessionIdCreds sessionId;
    void *reserved;
  } creds;
  uint32_t port;                      // 902
  uint32_t nfcHostPort;               // 0: the library's default
  char *vimApiVer;                    // unused
  char reserved[8];                   // reserved for the library
  void *reserved2;                    // reserved for the library
  union {
    VixDiskLibVStorageObjectSpec vStorageObjSpec;
  } spec;                             // unused for a VM
  VixDiskLibSpecType specType;        // VIXDISKLIB_SPEC_VMX
};

struct VixDiskLibGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

// Allocated by VixDiskLib_GetInfo and released with VixDiskLib_FreeInfo.
struct VixDiskLibInfo {
  VixDiskLibGeometry biosGeo;         // geometry the BIOS sees
  VixDiskLibGeometry physGeo;         // physical geometry
  VixDiskLibSectorType capacity;      // disk size in 512-byte sectors
  VixDiskLibAdapterType adapterType;  // controller the disk hangs on
  int numLinks;                       // 1 + the number of parent disks
  char *parentFileNameHint;           // parent disk, or null
  char *uuid;                         // the disk's UUID, or null
};

typedef struct VixDiskLibConnectionImpl *VixDiskLibConnection;
typedef struct VixDiskLibHandleImpl *VixDiskLibHandle;

typedef void VixDiskLibGenericLogFunc(const char *fmt, va_list args);

VixError VixDiskLib_InitEx(uint32_t majorVersion, uint32_t minorVersion,
                           VixDiskLibGenericLogFunc *log,
                           VixDiskLibGenericLogFunc *warn,
                           VixDiskLibGenericLogFunc *panic, const char *libDir,
                           const char *configFile);
VixError VixDiskLib_Init(uint32_t majorVersion, uint32_t minorVersion,
                         VixDiskLibGenericLogFunc *log,
                         VixDiskLibGenericLogFunc *warn,
                         VixDiskLibGenericLogFunc *panic, const char *libDir);
VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams *connectParams,
                              Bool readOnly, const char *snapshotRef,
                              const char *transportModes,
                              VixDiskLibConnection *connection);
VixError VixDiskLib_Connect(const VixDiskLibConnectParams *connectParams,
                            VixDiskLibConnection *connection);
VixError VixDiskLib_Open(const VixDiskLibConnection connection, const char *path,
                         uint32_t flags, VixDiskLibHandle *handle);
// *info is a new record that the caller releases with VixDiskLib_FreeInfo.
VixError VixDiskLib_GetInfo(VixDiskLibHandle handle, VixDiskLibInfo **info);
void VixDiskLib_FreeInfo(VixDiskLibInfo *info);
// The mode's name; the text belongs to the library.
const char *VixDiskLib_GetTransportMode(VixDiskLibHandle handle);
VixError VixDiskLib_Read(VixDiskLibHandle handle, VixDiskLibSectorType startSector,
                         VixDiskLibSectorType numSectors, uint8_t *readBuffer);
VixError VixDiskLib_Write(VixDiskLibHandle handle, VixDiskLibSectorType startSector,
                          VixDiskLibSectorType numSectors, const uint8_t *writeBuffer);
// Key names, each ended by a zero byte; requiredLen may be null.
VixError VixDiskLib_GetMetadataKeys(VixDiskLibHandle handle, char *keys,
                                    size_t maxLen, size_t *requiredLen);
// A new text that the caller releases with VixDiskLib_FreeErrorText: the
// library's allocator need not be ours.
char *VixDiskLib_GetErrorText(VixError err, const char *locale);
void VixDiskLib_FreeErrorText(char *errMsg);
VixError VixDiskLib_Close(VixDiskLibHandle handle);
VixError VixDiskLib_Disconnect(VixDiskLibConnection connection);
VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams *connectParams,
                            uint32_t *numCleanedUp, uint32_t *numRemaining);
void VixDiskLib_Exit(void);

}  // extern "C"
