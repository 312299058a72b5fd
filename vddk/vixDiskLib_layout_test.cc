// The declarations against the library's x86-64 interface: a record read
// at other offsets than the library writes it hands the password to the
// wrong member or a pointer back as the capacity, and nothing at run time
// would show it. The staged stand-in must export every call under the
// version the real library uses.
#include <dlfcn.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "vddk/vixDiskLib.h"

namespace {

using P = VixDiskLibConnectParams;
// Compile-time checks pin the layout of the connection and disk-info records, and the exact types
// of the calls whose argument widths or ownership matter, to the library's x86-64 interface. A
// runtime test then opens the staged shared library and checks that it exports each listed call
// under its version tag.
static_assert(sizeof(Bool) == 1);
// The record ends with 4-byte specType at 120, so 124 bytes are padded to 128 for 8-byte
// alignment.
static_assert(sizeof(P) == 128);
static_assert(offsetof(P, vmxSpec) == 0);
static_assert(offsetof(P, serverName) == 8);
static_assert(offsetof(P, thumbPrint) == 16);
static_assert(offsetof(P, privateUse) == 24);
static_assert(offsetof(P, credType) == 32 && sizeof(P::credType) == 4);
// The 4-byte credType ends at 36, so 4 padding bytes put the pointer-aligned union at 40. Its size
// of 24 is the three-pointer sessionId member.
static_assert(offsetof(P, creds) == 40 && sizeof(P::creds) == 24);
static_assert(offsetof(P, creds.uid.userName) == 40);
static_assert(offsetof(P, creds.uid.password) == 48);
static_assert(offsetof(P, creds.sessionId.cookie) == 40);
static_assert(offsetof(P, creds.sessionId.userName) == 48);
static_assert(offsetof(P, creds.sessionId.key) == 56);
static_assert(offsetof(P, port) == 64 && sizeof(P::port) == 4);
// nfcHostPort sits right after the 4-byte port and fills 68 to 72, so vimApiVer needs no padding.
static_assert(offsetof(P, nfcHostPort) == 68);
static_assert(offsetof(P, vimApiVer) == 72);
static_assert(offsetof(P, reserved) == 80 && sizeof(P::reserved) == 8);
static_assert(offsetof(P, reserved2) == 88);
// spec spans 96 to 120, three 8-byte members in order.
static_assert(offsetof(P, spec) == 96 && sizeof(P::spec) == 24);
static_assert(offsetof(P, spec.vStorageObjSpec.id) == 96);
static_assert(offsetof(P, spec.vStorageObjSpec.datastoreMoRef) == 104);
static_assert(offsetof(P, spec.vStorageObjSpec.ssId) == 112);
static_assert(offsetof(P, specType) == 120 && sizeof(P::specType) == 4);

using I = VixDiskLibInfo;
static_assert(sizeof(VixDiskLibGeometry) == 12);
// Two 12-byte geometries fill 0 to 24, capacity takes 24 to 32, and the 4-byte adapterType and
// numLinks fill 32 to 40. Two 8-byte members then end the record at 56.
static_assert(sizeof(I) == 56);
static_assert(offsetof(I, biosGeo) == 0);
static_assert(offsetof(I, physGeo) == 12);
// sectors is 8 bytes into the 12-byte physGeo, which begins at 12.
static_assert(offsetof(I, physGeo.sectors) == 20);
static_assert(offsetof(I, capacity) == 24 && sizeof(I::capacity) == 8);
static_assert(offsetof(I, adapterType) == 32 && sizeof(I::adapterType) == 4);
static_assert(offsetof(I, numLinks) == 36);
static_assert(offsetof(I, parentFileNameHint) == 40);
static_assert(offsetof(I, uuid) == 48);

// The signatures whose argument widths or ownership once differed.
template <typename F, typename G>
constexpr bool same = std::is_same_v<F, G>;
static_assert(same<decltype(&VixDiskLib_ConnectEx),
                   VixError (*)(const P *, Bool, const char *, const char *,
                                VixDiskLibConnection *)>);
static_assert(same<decltype(&VixDiskLib_GetInfo), VixError (*)(VixDiskLibHandle, I **)>);
static_assert(same<decltype(&VixDiskLib_FreeInfo), void (*)(I *)>);
// The text comes back as a mutable char *, which matches FreeErrorText's parameter, so it can be
// handed back without a cast.
static_assert(same<decltype(&VixDiskLib_GetErrorText), char *(*)(VixError, const char *)>);
static_assert(same<decltype(&VixDiskLib_FreeErrorText), void (*)(char *)>);
static_assert(same<decltype(&VixDiskLib_Read),
                   VixError (*)(VixDiskLibHandle, uint64_t, uint64_t, uint8_t *)>);
static_assert(same<decltype(&VixDiskLib_Write),
                   VixError (*)(VixDiskLibHandle, uint64_t, uint64_t, const uint8_t *)>);
static_assert(same<decltype(&VixDiskLib_GetMetadataKeys),
                   VixError (*)(VixDiskLibHandle, char *, size_t, size_t *)>);
static_assert(same<decltype(&VixDiskLib_Cleanup),
                   VixError (*)(const P *, uint32_t *, uint32_t *)>);
static_assert(same<decltype(&VixDiskLib_InitEx),
                   VixError (*)(uint32_t, uint32_t, VixDiskLibGenericLogFunc *,
                                VixDiskLibGenericLogFunc *, VixDiskLibGenericLogFunc *,
                                const char *, const char *)>);
// This is a function type, not a pointer, so InitEx's three log parameters are plain function
// pointers.
static_assert(same<VixDiskLibGenericLogFunc, void(const char *, va_list)>);

TEST(VixDiskLibInterface, StandInExportsEveryCallUnderItsVersion) {
  struct { const char *name, *version; } calls[] = {
      {"VixDiskLib_Init", "VIXDISKLIB_1.0"},
      {"VixDiskLib_Connect", "VIXDISKLIB_1.0"},
      {"VixDiskLib_Open", "VIXDISKLIB_1.0"},
      {"VixDiskLib_GetInfo", "VIXDISKLIB_1.0"},
      {"VixDiskLib_FreeInfo", "VIXDISKLIB_1.0"},
      {"VixDiskLib_Read", "VIXDISKLIB_1.0"},
      {"VixDiskLib_Write", "VIXDISKLIB_1.0"},
      {"VixDiskLib_GetMetadataKeys", "VIXDISKLIB_1.0"},
      {"VixDiskLib_GetErrorText", "VIXDISKLIB_1.0"},
      {"VixDiskLib_FreeErrorText", "VIXDISKLIB_1.0"},
      {"VixDiskLib_Close", "VIXDISKLIB_1.0"},
      {"VixDiskLib_Disconnect", "VIXDISKLIB_1.0"},
      {"VixDiskLib_Exit", "VIXDISKLIB_1.0"},
      {"VixDiskLib_InitEx", "VIXDISKLIB_1.1"},
      {"VixDiskLib_ConnectEx", "VIXDISKLIB_1.1"},
      {"VixDiskLib_GetTransportMode", "VIXDISKLIB_1.1"},
      {"VixDiskLib_Cleanup", "VIXDISKLIB_1.1"},
  };
  std::string path = std::string(KDK_STAGE_DIR) + "/libs/libvixDiskLib.so.5";
  // RTLD_NOW binds every undefined symbol at load time, so an unresolved dependency fails here
  // with dlerror's message.
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // EXPECT rather than ASSERT lets the loop report every missing name@version pair before the
  // library is closed.
  for (const auto &c : calls)
    EXPECT_NE(dlvsym(lib, c.name, c.version), nullptr) << c.name << "@" << c.version;
  dlclose(lib);
}

}  // namespace
