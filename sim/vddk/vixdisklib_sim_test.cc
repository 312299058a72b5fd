// The stand-in disk library against a private sim root: login, VM and
// snapshot lookup, bounds, snapshot isolation, the change journal and the
// injected faults.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/testkit/sim_test_util.h"
#include "vddk/vixDiskLib.h"

namespace {

using testkit::SimServer;

// One mebibyte. The admin tool's --disk counts in these units, so the 4 disk made in SetUp holds 4
// * kMiB / 512 = 8192 sectors.
constexpr uint64_t kMiB = 1 << 20;

// Log, warning and panic callback for InitEx that drops every message, so the library's own
// logging stays out of the test output.
void quiet(const char *, va_list) {}

// Holder that disconnects when the scope ends. A refused connect leaves the handle null, as the
// login test checks, and then nothing is disconnected.
struct Conn {
  VixDiskLibConnection c = nullptr;
  ~Conn() {
    if (c) VixDiskLib_Disconnect(c);
  }
};
// Holder that closes the handle when the scope ends. Tests declare it after its Conn, so it is
// destroyed first and the disk closes before its connection goes away.
struct Disk {
  VixDiskLibHandle h = nullptr;
  ~Disk() {
    if (h) VixDiskLib_Close(h);
  }
};

class VixSim : public ::testing::Test {
 protected:
  // Each test gets its own sim root with one VM named lib and two disks of 4 and 1 MiB, keyed 2000
  // and 2001. The libs directory passed to InitEx does not exist, so the explicit config path is
  // what points the library at this root.
  void SetUp() override {
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
    uuid_ = testkit::sim_admin(sim_, "create-vm", {"--name", "lib", "--disk", "4", "--disk", "1"});
    std::string config = sim_.install + "/vddk.config";
    ASSERT_EQ(VixDiskLib_InitEx(1, 1, quiet, quiet, quiet, "/nowhere/libs", config.c_str()),
              VIX_OK);
    vmx_ = "moref=vm-1";  // the first VM of a fresh vCenter sim
    // params_ is value-initialised, so every member not set here stays zero. Connect refuses a
    // record with other members set, as ParametersBeyondThePasswordLoginAreRefused shows.
    params_.vmxSpec = vmx_.data();
    params_.serverName = sim_.server.data();
    params_.credType = VIXDISKLIB_CRED_UID;
    params_.creds.uid.userName = sim_.user.data();
    params_.creds.uid.password = sim_.password.data();
    params_.port = 902;
  }
  // Runs after the test body's Conn and Disk locals are destroyed, so their disconnects and closes
  // happen while the library is still initialised.
  void TearDown() override { VixDiskLib_Exit(); }

  // Changes a live disk through the admin tool rather than the library, filling the range with
  // data derived from seed. Key 2000 is the 4 MiB disk.
  void write_pattern(uint64_t off, uint64_t len, int seed, const char *key = "2000") {
    testkit::sim_admin(sim_, "write", {"--vm", uuid_, "--disk", key, "--offset",
                                       std::to_string(off), "--length", std::to_string(len),
                                       "--seed", std::to_string(seed)});
  }
  // Reads the whole backing file that the admin tool names and slices it, so off + len must lie
  // within the file.
  std::string live_bytes(uint64_t off, uint64_t len, const char *key = "2000") {
    std::string f = testkit::sim_admin(sim_, "disk-file", {"--vm", uuid_, "--disk", key});
    return testkit::read_file(f).substr(off, len);
  }
  // Runs the management script's backup exactly as the product does, which creates a snapshot. It
  // cuts the moref out by plain text search; 12 is the length of "<snap_moref>". It returns ""
  // when either tag is missing, and callers assert against that.
  std::string take_snapshot() {
    testkit::RunSpec spec;
    spec.argv = {sim_.install + "/osk-vsphere.pl", "--server", sim_.server, "--username",
                 sim_.user, "--backup", "--vmuuid", uuid_, "--exclude", "empty", "--appaware",
                 "NO", "--gosusername", "empty", "--istemplate", "NO"};
    spec.env = {"VMPASSWD=" + sim_.password};
    testkit::RunResult r = testkit::run_program(spec);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    size_t a = r.out.find("<snap_moref>"), b = r.out.find("</snap_moref>");
    if (a == std::string::npos || b == std::string::npos) return "";
    return r.out.substr(a + 12, b - a - 12);
  }
  // off and len are bytes and must be multiples of 512, since both are divided into sectors; for
  // example 99840 becomes sector 195. If the read fails, the zero-filled buffer comes back, so the
  // caller's comparison also fails.
  std::string read_through(VixDiskLibHandle h, uint64_t off, uint64_t len) {
    std::string buf(len, '\0');
    EXPECT_EQ(VixDiskLib_Read(h, off / 512, len / 512, reinterpret_cast<uint8_t *>(buf.data())),
              VIX_OK);
    return buf;
  }
  // path(0) is "[datastore1] lib/lib.vmdk" and path(1) is "[datastore1] lib/lib_1.vmdk", following
  // the VM name given in SetUp.
  std::string path(int i) {
    return std::string("[datastore1] lib/lib") + (i ? "_" + std::to_string(i) : "") + ".vmdk";
  }

  // Six reads of one sector: 0 when each gave the expected result.
  int read_sequence() {
    Conn conn;
    // The codes 10 and 11 mark setup failures, and 20 + i marks the read that diverged, so the
    // child's exit status shows which step went wrong.
    if (VixDiskLib_Connect(&params_, &conn.c) != VIX_OK) return 10;
    Disk d;
    if (VixDiskLib_Open(conn.c, path(1).c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &d.h)) return 11;
    std::vector<uint8_t> buf(512);
    // With the fault read.after=2 and read.times=2, the first two reads pass, the next two fail
    // with 16000, and the fault then stops.
    const VixError want[] = {0, 0, 16000, 16000, 0, 0};
    for (int i = 0; i < 6; i++)
      if (VixDiskLib_Read(d.h, 0, 1, buf.data()) != want[i]) return 20 + i;
    return 0;
  }

  SimServer sim_;
  std::string uuid_, vmx_;
  VixDiskLibConnectParams params_{};
};

TEST_F(VixSim, LoginIsCheckedOnConnectAndCleanup) {
  std::string wrong = "wrong";
  // Holds a pointer to each char* member, so the loop can swap one credential for "wrong" and put
  // the saved one back.
  struct { char **field; } cases[] = {{&params_.serverName}, {&params_.creds.uid.userName},
                                      {&params_.creds.uid.password}};
  for (const auto &c : cases) {
    char *saved = *c.field;
    *c.field = wrong.data();
    Conn conn;
    EXPECT_EQ(VixDiskLib_Connect(&params_, &conn.c), 18u);
    EXPECT_EQ(conn.c, nullptr);
    // The counts are preset to 9 so the later checks prove that Cleanup writes zeros into them.
    uint32_t cleaned = 9, remaining = 9;
    EXPECT_EQ(VixDiskLib_Cleanup(&params_, &cleaned, &remaining), 18u);
    *c.field = saved;
  }
  uint32_t cleaned = 9, remaining = 9;
  // Before any connection succeeds there is nothing to clean up. After a successful connect,
  // Cleanup returns VIX_OK with both counts zero.
  EXPECT_EQ(VixDiskLib_Cleanup(&params_, &cleaned, &remaining), VIX_E_CLEANUP_NOTHING);
  Conn conn;
  ASSERT_EQ(VixDiskLib_Connect(&params_, &conn.c), VIX_OK);
  EXPECT_EQ(VixDiskLib_Cleanup(&params_, &cleaned, &remaining), VIX_OK);
  EXPECT_EQ(cleaned, 0u);
  EXPECT_EQ(remaining, 0u);
}

TEST_F(VixSim, VmSnapshotDiskAndTransportLookups) {
  // An unknown VM, and a moref without the "vm-" prefix: both are refused with 4000.
  std::string other = "moref=vm-77", esx_form = "moref=1";
  for (std::string *spec : {&other, &esx_form}) {
    params_.vmxSpec = spec->data();
    Conn conn;
    EXPECT_EQ(VixDiskLib_ConnectEx(&params_, 1, nullptr, nullptr, &conn.c), 4000u) << *spec;
  }
  params_.vmxSpec = vmx_.data();
  // An unknown snapshot, a path-like name and an empty name are all refused with 4001.
  for (const char *snap : {"snapshot-99", "../vm-1", ""}) {
    Conn conn;
    EXPECT_EQ(VixDiskLib_ConnectEx(&params_, 1, snap, nullptr, &conn.c), 4001u) << snap;
  }
  Conn bad;
  EXPECT_EQ(VixDiskLib_ConnectEx(&params_, 1, nullptr, "san", &bad.c), 4006u);
  // Without a request the mode is hotadd. A list "san:nbd" falls back to nbd because san alone is
  // refused with 4006.
  struct { const char *asked, *got; } modes[] = {{nullptr, "hotadd"}, {"nbd", "nbd"},
                                                {"san:nbd", "nbd"}};
  for (const auto &m : modes) {
    Conn conn;
    ASSERT_EQ(VixDiskLib_ConnectEx(&params_, 1, nullptr, m.asked, &conn.c), VIX_OK);
    Disk d;
    ASSERT_EQ(VixDiskLib_Open(conn.c, path(1).c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &d.h), VIX_OK);
    EXPECT_STREQ(VixDiskLib_GetTransportMode(d.h), m.got);
    VixDiskLibInfo *info = nullptr;
    ASSERT_EQ(VixDiskLib_GetInfo(d.h, &info), VIX_OK);
    // Disk 1 is 1 MiB, so 2048 sectors.
    EXPECT_EQ(info->capacity, kMiB / 512);
    VixDiskLib_FreeInfo(info);
  }
  Conn conn;
  ASSERT_EQ(VixDiskLib_Connect(&params_, &conn.c), VIX_OK);
  // A file that is not one of the VM's disks, a path through "..", and a bare name without a
  // datastore are all refused with 4002.
  for (const char *p : {"[datastore1] lib/other.vmdk", "[datastore1] lib/../lib/lib.vmdk", "lib.vmdk"}) {
    Disk d;
    EXPECT_EQ(VixDiskLib_Open(conn.c, p, 0, &d.h), 4002u) << p;
  }
}

TEST_F(VixSim, ReadWriteStayInsideTheDiskAndRespectReadOnly) {
  Conn conn;
  ASSERT_EQ(VixDiskLib_Connect(&params_, &conn.c), VIX_OK);
  Disk d;
  ASSERT_EQ(VixDiskLib_Open(conn.c, path(0).c_str(), 0, &d.h), VIX_OK);
  const uint64_t sectors = 4 * kMiB / 512;
  std::vector<uint8_t> buf(2 * 512, 0xA5);
  EXPECT_EQ(VixDiskLib_Write(d.h, sectors - 2, 2, buf.data()), VIX_OK);
  // Starting at the last sector, two sectors would end one past the disk, so the whole write is
  // refused, not cut short.
  EXPECT_EQ(VixDiskLib_Write(d.h, sectors - 1, 2, buf.data()), 4003u);
  EXPECT_EQ(VixDiskLib_Read(d.h, sectors, 1, buf.data()), 4003u);
  EXPECT_EQ(VixDiskLib_Read(d.h, 1, ~0ull, buf.data()), 4003u);  // no wrap-around
  EXPECT_EQ(VixDiskLib_Read(d.h, sectors - 2, 2, buf.data()), VIX_OK);
  EXPECT_EQ(live_bytes(4 * kMiB - 1024, 1024), std::string(1024, '\xA5'));
  // The byte just before the written range is still zero, so the write reached nothing before its
  // start.
  EXPECT_EQ(live_bytes(4 * kMiB - 1025, 1), std::string(1, '\0'));

  Disk ro;
  ASSERT_EQ(VixDiskLib_Open(conn.c, path(1).c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &ro.h), VIX_OK);
  EXPECT_EQ(VixDiskLib_Write(ro.h, 0, 1, buf.data()), 14u);
  Conn roc;
  // The second argument opens the connection read-only. Opening with flags 0 on it is still
  // refused with 14.
  ASSERT_EQ(VixDiskLib_ConnectEx(&params_, 1, nullptr, nullptr, &roc.c), VIX_OK);
  Disk x;
  EXPECT_EQ(VixDiskLib_Open(roc.c, path(1).c_str(), 0, &x.h), 14u);
  // The log has one line per open attempt with the flags the caller passed, including the refused
  // third open; 4 is the read-only flag.
  EXPECT_EQ(testkit::read_file(sim_.root + "/vddk-opens.log"),
            "flags=0 " + path(0) + "\nflags=4 " + path(1) + "\nflags=0 " + path(1) + "\n");
}

// A record that names anything beyond a password login (a thumbprint, a
// storage object, another port for file copies) is what an unzeroed record
// looks like; the real library would act on it.
TEST_F(VixSim, ParametersBeyondThePasswordLoginAreRefused) {
  std::string text = "x";
  // Each lambda sets one member beyond the password login. Each is applied to a copy of params_,
  // so the final connect with the untouched record must succeed.
  void (*const setters[])(VixDiskLibConnectParams *, char *) = {
      [](VixDiskLibConnectParams *p, char *t) { p->thumbPrint = t; },
      [](VixDiskLibConnectParams *p, char *) { p->privateUse = 1; },
      [](VixDiskLibConnectParams *p, char *) { p->nfcHostPort = 902; },
      [](VixDiskLibConnectParams *p, char *t) { p->vimApiVer = t; },
      [](VixDiskLibConnectParams *p, char *) { p->reserved[7] = 1; },
      [](VixDiskLibConnectParams *p, char *t) { p->reserved2 = t; },
      [](VixDiskLibConnectParams *p, char *t) { p->spec.vStorageObjSpec.ssId = t; },
      [](VixDiskLibConnectParams *p, char *) { p->specType = static_cast<VixDiskLibSpecType>(1); },
  };
  for (size_t i = 0; i < std::size(setters); i++) {
    VixDiskLibConnectParams p = params_;
    setters[i](&p, text.data());
    Conn conn;
    EXPECT_EQ(VixDiskLib_Connect(&p, &conn.c), 3u) << "member " << i;
  }
  Conn conn;
  EXPECT_EQ(VixDiskLib_Connect(&params_, &conn.c), VIX_OK);
}

// Each run in a child process of its own, so that its counts start at zero
// and its shut-down writes one line.
TEST_F(VixSim, InfoRecordsAndErrorTextsAreCountedUntilReleasedByTheirOwnCall) {
  // Runs inside a death-test child. The codes 10 to 13 mark setup failures so the exit status
  // locates them.
  auto run = [this](bool misuse) {
    VixDiskLibConnection conn = nullptr;
    VixDiskLibHandle d = nullptr;
    if (VixDiskLib_Connect(&params_, &conn) != VIX_OK ||
        VixDiskLib_Open(conn, path(0).c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &d) != VIX_OK)
      return 10;
    VixDiskLibInfo *a = nullptr, *b = nullptr;
    if (VixDiskLib_GetInfo(d, &a) != VIX_OK || VixDiskLib_GetInfo(d, &b) != VIX_OK) return 11;
    if (a->capacity != 4 * kMiB / 512 || !a->uuid || !*a->uuid) return 12;
    std::string vm_conf = testkit::read_file(sim_.root + "/vms/vm-1/vm.conf");
    // The info record's uuid must be the one stored for disk 2000 in the VM's configuration.
    if (vm_conf.find("disk = 2000 " + std::string(a->uuid) + " ") == std::string::npos) return 13;
    char *t1 = VixDiskLib_GetErrorText(16000, nullptr);
    char *t2 = VixDiskLib_GetErrorText(3, nullptr);
    VixDiskLib_FreeInfo(a);
    VixDiskLib_FreeErrorText(t1);
    if (misuse) {
      // a is released a second time, and t2 is handed to the info release call. The info call's
      // release fails for t2, so t2 and b both stay outstanding: outstanding=2.
      VixDiskLib_FreeInfo(a);                                   // twice
      VixDiskLib_FreeInfo(reinterpret_cast<VixDiskLibInfo *>(t2));  // the other call
      // b and t2 stay outstanding.
    } else {
      VixDiskLib_FreeInfo(b);
      VixDiskLib_FreeErrorText(t2);
    }
    VixDiskLib_Close(d);
    VixDiskLib_Disconnect(conn);
    // Exit writes the usage line with its at=exit counts. _exit then ends the child without
    // running destructors.
    VixDiskLib_Exit();
    return 0;
  };
  const std::string log = sim_.root + "/vddk-usage.log";
  EXPECT_EXIT(_exit(run(false)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(run(true)), ::testing::ExitedWithCode(0), "");
  std::string lines = testkit::read_file(log);
  size_t first_end = lines.find('\n');
  ASSERT_NE(first_end, std::string::npos) << lines;
  EXPECT_NE(lines.find(" at=exit double_release=0 wrong_release=0 outstanding=0\n"),
            std::string::npos)
      << lines;
  // This search starts after the first line, so the counts of misuse must come from the second
  // run.
  EXPECT_NE(lines.find(" at=exit double_release=1 wrong_release=1 outstanding=2\n", first_end),
            std::string::npos)
      << lines;
}

TEST_F(VixSim, SnapshotReadsNeverSeeLaterWrites) {
  // before holds the whole disk after seed 1 covers its first 3 MiB.
  write_pattern(0, 3 * kMiB, 1);
  std::string before = live_bytes(0, 4 * kMiB);
  std::string snap = take_snapshot();
  ASSERT_FALSE(snap.empty());
  // Later writes from the admin tool and from the library itself.
  write_pattern(100000, 2 * kMiB, 2);
  {
    Conn live;
    ASSERT_EQ(VixDiskLib_Connect(&params_, &live.c), VIX_OK);
    Disk d;
    ASSERT_EQ(VixDiskLib_Open(live.c, path(0).c_str(), 0, &d.h), VIX_OK);
    // That is 129 sectors of 0x11 starting at sector 6145, more than one 64 KiB block. Reading
    // them back through the same handle shows that the library's own writes reach the live disk.
    std::vector<uint8_t> ones(64 * 1024 + 512, 0x11);
    ASSERT_EQ(VixDiskLib_Write(d.h, (3 * kMiB + 512) / 512, ones.size() / 512, ones.data()), VIX_OK);
    EXPECT_EQ(read_through(d.h, 3 * kMiB + 512, 512), std::string(512, '\x11'));
  }
  // The second snapshot comes after both the admin write and the library write, so it must match
  // after_second, not before.
  std::string second = take_snapshot();
  std::string after_second = live_bytes(0, 4 * kMiB);
  write_pattern(0, 4 * kMiB, 3);
  ASSERT_NE(live_bytes(0, 4 * kMiB), before);

  Conn sc;
  ASSERT_EQ(VixDiskLib_ConnectEx(&params_, 1, snap.c_str(), nullptr, &sc.c), VIX_OK);
  Disk sd;
  ASSERT_EQ(VixDiskLib_Open(sc.c, path(0).c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &sd.h), VIX_OK);
  std::vector<uint8_t> one(512);
  EXPECT_EQ(VixDiskLib_Write(sd.h, 0, 1, one.data()), 14u);
  // Unaligned to the copy-on-write blocks, across kept and untouched ones.
  EXPECT_EQ(read_through(sd.h, 0, 4 * kMiB), before);
  // The range runs from sector 195 for 700 sectors, to byte 458240. It starts below offset 100000,
  // where the later write began, so it covers blocks both before and after that write.
  EXPECT_EQ(read_through(sd.h, 99840, 700 * 512), before.substr(99840, 700 * 512));
  Conn sc2;
  ASSERT_EQ(VixDiskLib_ConnectEx(&params_, 1, second.c_str(), "nbd", &sc2.c), VIX_OK);
  Disk sd2;
  ASSERT_EQ(VixDiskLib_Open(sc2.c, path(0).c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &sd2.h), VIX_OK);
  EXPECT_EQ(read_through(sd2.h, 0, 4 * kMiB), after_second);
}

TEST_F(VixSim, InjectedOpenWriteAndConnectFaults) {
  Conn conn;
  ASSERT_EQ(VixDiskLib_Connect(&params_, &conn.c), VIX_OK);
  Disk w;
  ASSERT_EQ(VixDiskLib_Open(conn.c, path(0).c_str(), 0, &w.h), VIX_OK);
  // w was opened before the faults were set, yet its next write fails. The fault settings are
  // therefore read at each call, not fixed when a disk is opened.
  testkit::sim_admin(sim_, "fault", {"vddk.open.code=16064", "vddk.write.code=13"});
  Disk d;
  EXPECT_EQ(VixDiskLib_Open(conn.c, path(0).c_str(), 0, &d.h), 16064u);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(VixDiskLib_Write(w.h, 0, 1, buf.data()), 13u);
  // --clear drops every fault at once. The write on the same handle succeeds again at the end.
  testkit::sim_admin(sim_, "fault", {"--clear"});
  testkit::sim_admin(sim_, "fault", {"vddk.connect.code=3"});
  Conn c2;
  EXPECT_EQ(VixDiskLib_Connect(&params_, &c2.c), 3u);
  testkit::sim_admin(sim_, "fault", {"--clear"});
  EXPECT_EQ(VixDiskLib_Write(w.h, 0, 1, buf.data()), VIX_OK);
}

// A fresh process, so the count of reads starts at zero.
TEST_F(VixSim, ReadFaultAfterKReadsForTReads) {
  // This style re-runs the test binary for the child, so the child makes its own sim and sets the
  // fault itself before calling read_sequence.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::sim_admin(sim_, "fault", {"vddk.read.code=16000", "vddk.read.after=2",
                                     "vddk.read.times=2"});
  EXPECT_EXIT(_exit(read_sequence()), ::testing::ExitedWithCode(0), "");
}

TEST_F(VixSim, ErrorTextsAndMetadataKeys) {
  struct { VixError err; const char *text; } cases[] = {
      {16000, "The connection to the host was lost"},
      {0x500000000ull | 16064, "The user lacks the license privilege to open disks"},
      {12345, "Unknown error 12345"}};
  for (const auto &c : cases) {
    char *t = VixDiskLib_GetErrorText(c.err, nullptr);
    EXPECT_STREQ(t, c.text);
    VixDiskLib_FreeErrorText(t);
  }
  Conn conn;
  ASSERT_EQ(VixDiskLib_Connect(&params_, &conn.c), VIX_OK);
  Disk d;
  ASSERT_EQ(VixDiskLib_Open(conn.c, path(0).c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &d.h), VIX_OK);
  // Eight bytes cannot hold the list, so the call returns 4005 and still reports the size it
  // needs.
  char small[8];
  size_t need = 0;
  EXPECT_EQ(VixDiskLib_GetMetadataKeys(d.h, small, sizeof small, &need), 4005u);
  EXPECT_GT(need, sizeof small);
  // The buffer is pre-filled with 'x' so the checks below prove the zero bytes between keys were
  // copied.
  std::vector<char> keys(1024, 'x');
  ASSERT_EQ(VixDiskLib_GetMetadataKeys(d.h, keys.data(), keys.size(), nullptr), VIX_OK);
  EXPECT_STREQ(keys.data(), "adapterType");
  EXPECT_STREQ(keys.data() + strlen("adapterType") + 1, "geometry.cylinders");
}

TEST(VixSimConfig, MissingConfigurationFailsClearly) {
  EXPECT_NE(VixDiskLib_InitEx(1, 1, nullptr, nullptr, nullptr, nullptr, "/nonexistent/vddk.config"),
            VIX_OK);
  // Without a file the library looks beside its own libs/ directory: the
  // staging directory has no vddk.config, so connects say so.
  ASSERT_EQ(VixDiskLib_Init(1, 1, nullptr, nullptr, nullptr, "/usr/kpx/bin/keldrake/libs/"), VIX_OK);
  std::string s = "x";
  VixDiskLibConnectParams p{};
  // All four strings are "x". The connect fails with 4007 because no configuration was found,
  // before any login is checked.
  p.vmxSpec = p.serverName = p.creds.uid.userName = p.creds.uid.password = s.data();
  p.credType = VIXDISKLIB_CRED_UID;
  VixDiskLibConnection c = nullptr;
  EXPECT_EQ(VixDiskLib_Connect(&p, &c), 4007u);
  VixDiskLib_Exit();
  // Declared after Exit with a null handle, so its destructor closes nothing. The open on a null
  // connection is refused with 3.
  Disk d;
  EXPECT_EQ(VixDiskLib_Open(nullptr, "x", 0, &d.h), 3u);
}

// The platform's probe initialises without a configuration file: the
// library then reads vddk.config in the parent of its own directory. A
// private copy of it, loaded beside this process's own, shows that.
TEST(VixSimConfig, DefaultConfigurationBesideTheLibrary) {
  SimServer sim = testkit::make_sim();
  testkit::sim_admin(sim, "create-vm", {"--name", "p"});
  std::string dir = testkit::make_temp_dir("copy");
  ASSERT_EQ(mkdir((dir + "/libs").c_str(), 0755), 0);
  // The copy of the staged library goes into dir/libs, and its configuration into dir itself, the
  // parent of libs.
  testkit::write_file(dir + "/libs/libvixDiskLib.so.5",
                      testkit::read_file(testkit::stage_path("libs/libvixDiskLib.so.5")));
  testkit::write_file(dir + "/vddk.config", "sim.root = " + sim.root + "\n");
  // RTLD_LOCAL keeps the copy's symbols from replacing the ones this binary already links. The
  // check below that init differs from VixDiskLib_Init shows a second copy was loaded.
  void *lib = dlopen((dir + "/libs/libvixDiskLib.so.5").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<decltype(&VixDiskLib_Init)>(dlsym(lib, "VixDiskLib_Init"));
  auto connect = reinterpret_cast<decltype(&VixDiskLib_Connect)>(dlsym(lib, "VixDiskLib_Connect"));
  auto disconnect =
      reinterpret_cast<decltype(&VixDiskLib_Disconnect)>(dlsym(lib, "VixDiskLib_Disconnect"));
  auto exit_lib = reinterpret_cast<decltype(&VixDiskLib_Exit)>(dlsym(lib, "VixDiskLib_Exit"));
  ASSERT_TRUE(init && connect && disconnect && exit_lib);
  ASSERT_NE(reinterpret_cast<void *>(init), reinterpret_cast<void *>(&VixDiskLib_Init));
  ASSERT_EQ(init(1, 1, nullptr, nullptr, nullptr, "/usr/kpx/bin/keldrake/libs/"), VIX_OK);
  std::string vmx = "moref=vm-1";
  VixDiskLibConnectParams p{};
  p.vmxSpec = vmx.data();
  p.serverName = sim.server.data();
  p.credType = VIXDISKLIB_CRED_UID;
  p.creds.uid.userName = sim.user.data();
  p.creds.uid.password = sim.password.data();
  VixDiskLibConnection c = nullptr;
  // This can only succeed if the copy read dir/vddk.config, because the staging directory passed
  // to init has no vddk.config.
  EXPECT_EQ(connect(&p, &c), VIX_OK);
  if (c) disconnect(c);
  exit_lib();
  dlclose(lib);
}

}  // namespace
