// The disk library calls this system makes, declared once: the product is
// compiled against these declarations and the stand-in library of the
// simulation is built from them, so the two cannot drift apart.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint64_t VixError;  // 0 for success; the low 16 bits are the code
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

struct VixDiskLibUidPasswdCreds {
  char *userName;  // user name on the server
  char *password;  // decoded password
};

struct VixDiskLibConnectParams {
  char *vmxSpec;                      // "moref=vm-N" or "moref=N"
  char *serverName;                   // vCenter or ESX server
  VixDiskLibCredType credType;        // always VIXDISKLIB_CRED_UID
  struct {
    VixDiskLibUidPasswdCreds uid;
  } creds;
  uint32_t port;                      // 902
};

struct VixDiskLibInfo {
  VixDiskLibSectorType capacity;  // disk size in 512-byte sectors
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
                              int readOnly, const char *snapshotRef,
                              const char *transportModes,
                              VixDiskLibConnection *connection);
VixError VixDiskLib_Connect(const VixDiskLibConnectParams *connectParams,
                            VixDiskLibConnection *connection);
VixError VixDiskLib_Open(VixDiskLibConnection connection, const char *path,
                         uint32_t flags, VixDiskLibHandle *handle);
VixError VixDiskLib_GetInfo(VixDiskLibHandle handle, VixDiskLibInfo *info);
// The mode's name; the text belongs to the library.
const char *VixDiskLib_GetTransportMode(VixDiskLibHandle handle);
VixError VixDiskLib_Read(VixDiskLibHandle handle, VixDiskLibSectorType startSector,
                         VixDiskLibSectorType numSectors, uint8_t *readBuffer);
VixError VixDiskLib_Write(VixDiskLibHandle handle, VixDiskLibSectorType startSector,
                          VixDiskLibSectorType numSectors, const uint8_t *writeBuffer);
// Key names, each ended by a zero byte; requiredLen may be null.
VixError VixDiskLib_GetMetadataKeys(VixDiskLibHandle handle, char *keys,
                                    size_t maxLen, size_t *requiredLen);
// A new text that the caller releases with free().
char *VixDiskLib_GetErrorText(VixError err, const char *locale);
VixError VixDiskLib_Close(VixDiskLibHandle handle);
VixError VixDiskLib_Disconnect(VixDiskLibConnection connection);
VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams *connectParams,
                            uint32_t *numCleanedUp, uint32_t *numRemaining);
void VixDiskLib_Exit(void);

}  // extern "C"
