// The stand-in management script, run as the product runs it: argument
// list, VMPASSWD, XML answer on standard output, exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include "sim/testkit/sim_test_util.h"

namespace {

using testkit::RunResult;
using testkit::SimServer;

// Deleter so that doc_ptr frees parsed documents with xmlFreeDoc.
struct doc_free {
  void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using doc_ptr = std::unique_ptr<xmlDoc, doc_free>;

// XML_PARSE_NONET forbids network fetches. Unparsable text gives a null doc_ptr, which tests check
// for directly.
doc_ptr parse(const std::string &text) {
  return doc_ptr(xmlReadMemory(text.data(), static_cast<int>(text.size()), "", nullptr,
                               XML_PARSE_NONET));
}

// Text of every node PATH selects.
std::vector<std::string> all(xmlDoc *doc, const std::string &path) {
  // Returns the nodes' text in document order. A null document gives an empty list, so a failed
  // parse simply yields no matches.
  std::vector<std::string> out;
  if (!doc) return out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST path.c_str(), ctx);
  if (obj && obj->nodesetval) {
    for (int i = 0; i < obj->nodesetval->nodeNr; i++) {
      xmlChar *c = xmlNodeGetContent(obj->nodesetval->nodeTab[i]);
      out.emplace_back(c ? reinterpret_cast<char *>(c) : "");
      xmlFree(c);
    }
  }
  xmlXPathFreeObject(obj);
  xmlXPathFreeContext(ctx);
  return out;
}

std::string one(xmlDoc *doc, const std::string &path) {
  auto v = all(doc, path);
  // Exactly one match gives its text. Otherwise it gives a marker such as "<0 nodes>" or "<2
  // nodes>", so an equality check fails and shows the count.
  return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " nodes>";
}

// --server and --username always lead the argument list. The password travels only in VMPASSWD. An
// empty argument means the sim's own value, so an empty server cannot be tested this way.
RunResult script(const SimServer &sim, std::vector<std::string> args,
                 const std::string &password = "", const std::string &server = "",
                 const std::string &user = "") {
  testkit::RunSpec spec;
  spec.argv = {sim.install + "/osk-vsphere.pl", "--server", server.empty() ? sim.server : server,
               "--username", user.empty() ? sim.user : user};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"VMPASSWD=" + (password.empty() ? sim.password : password)};
  return testkit::run_program(spec);
}

std::vector<std::string> backup_args(const std::string &uuid, const std::string &change_ids = "",
                                     const std::string &exclude = "empty") {
  // --change_ids is added only when given. --istemplate's value is always last, which lets a
  // caller flip it through args.back().
  std::vector<std::string> a = {"--backup", "--vmuuid", uuid, "--exclude", exclude};
  if (!change_ids.empty()) a.insert(a.end(), {"--change_ids", change_ids});
  a.insert(a.end(), {"--appaware", "NO", "--gosusername", "empty", "--istemplate", "NO"});
  return a;
}

RunResult remove_snapshot(const SimServer &sim, const std::string &uuid, const std::string &snap,
                          const std::string &status) {
  return script(sim, {"--removesnap", snap, "--appaware", "NO", "--gosusername", "empty",
                      "--backupstatus", status, "--uuid", uuid});
}

// "start+length" of each changed area of disk KEY.
std::vector<std::string> areas(xmlDoc *doc, const std::string &key) {
  // Starts and lengths are paired by position, so each entry reads like "65536+131072" for a 128
  // KiB area at 64 KiB.
  std::string base = "/*/disks/disk[key='" + key + "']/changed_disk_areas/changed_disk_area/";
  auto starts = all(doc, base + "start"), lengths = all(doc, base + "length");
  std::vector<std::string> out;
  for (size_t i = 0; i < starts.size() && i < lengths.size(); i++)
    out.push_back(starts[i] + "+" + lengths[i]);
  return out;
}

void write(const SimServer &sim, const std::string &uuid, const std::string &key, long long off,
           long long len, int seed = 1) {
  testkit::sim_admin(sim, "write", {"--vm", uuid, "--disk", key, "--offset", std::to_string(off),
                                    "--length", std::to_string(len), "--seed",
                                    std::to_string(seed)});
}

// Each case changes one of server, user or password. All must give the same login error text and
// exit status 1.
TEST(OskVsphereLogin, WrongServerUserOrPasswordIsRefused) {
  SimServer sim = testkit::make_sim();
  struct { const char *server, *user, *password; } cases[] = {
      {"other-vcenter", "", ""}, {"", "root", ""}, {"", "", "wrong"}};
  for (const auto &c : cases) {
    RunResult r = script(sim, {"--disklist", "--vmuuid", "x"}, c.password, c.server, c.user);
    EXPECT_EQ(r.exit_status, 1);
    doc_ptr d = parse(r.out);
    EXPECT_EQ(one(d.get(), "/*/keldrake_error/error_message"),
              "Cannot complete login due to an incorrect user name or password.");
  }
}

TEST(OskVsphereBackup, AnswerDescribesVmSnapshotDisksAndConfiguration) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "db", "--disk", "2", "--disk", "1"});
  // Bytes 100000 to 169999 fall in 64 KiB blocks 1 and 2, which give the area 65536+131072.
  write(sim, uuid, "2000", 100000, 70000);             // blocks 1 and 2
  // The last sector of the 2 MiB disk lies in block 31, so the area is 31 * 65536 = 2031616 for
  // one block.
  write(sim, uuid, "2000", (2 << 20) - 512, 512);      // the last sector
  RunResult r = script(sim, backup_args(uuid));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  doc_ptr d = parse(r.out);
  ASSERT_TRUE(d);
  EXPECT_EQ(one(d.get(), "/*/vm_info/vm_moref").rfind("vm-", 0), 0u);
  std::string snap = one(d.get(), "/*/snapshot/snap_moref");
  // The snapshot the backup reports is the VM's only snapshot on the server.
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", uuid}), snap);
  EXPECT_EQ(all(d.get(), "/*/disks/disk/key"), (std::vector<std::string>{"2000", "2001"}));
  EXPECT_EQ(all(d.get(), "/*/disks/disk/capacityInKB"), (std::vector<std::string>{"2048", "1024"}));
  EXPECT_EQ(one(d.get(), "/*/disks/disk[key='2001']/fileName"), "[datastore1] db/db_1.vmdk");
  EXPECT_EQ(areas(d.get(), "2000"),
            (std::vector<std::string>{"65536+131072", "2031616+65536"}));
  EXPECT_TRUE(areas(d.get(), "2001").empty());
  EXPECT_EQ(one(d.get(), "/*/disks/disk[key='2000']/changeTrackingSkipped"), "false");
  EXPECT_EQ(one(d.get(), "/*/backupSizeMb"), "1");
  EXPECT_FALSE(one(d.get(), "/*/vm_hardware_hash").empty());
  EXPECT_EQ(one(d.get(), "/*/virtual_machine/uuid"), uuid);
  const std::string vd = "/*/virtual_machine/hardware/devices/VirtualDisk";
  EXPECT_EQ(all(d.get(), vd + "/key"), (std::vector<std::string>{"2000", "2001"}));
  EXPECT_EQ(all(d.get(), vd + "/capacityInKB"), (std::vector<std::string>{"2048", "1024"}));
  EXPECT_EQ(all(d.get(), vd + "/backing/fileName"),
            (std::vector<std::string>{"[datastore1] db/db.vmdk", "[datastore1] db/db_1.vmdk"}));
  EXPECT_EQ(all(d.get(), vd + "/backing/uuid").size(), 2u);

  // Excluding key 2000 leaves only disk 2001 in the answer.
  RunResult ex = script(sim, backup_args(uuid, "", "2000"));
  doc_ptr de = parse(ex.out);
  EXPECT_EQ(all(de.get(), "/*/disks/disk/key"), (std::vector<std::string>{"2001"}));
}

// Without a change id the areas are the blocks that hold data: written
// zeros do not count, and data counts wherever in its block it lies.
TEST(OskVsphereBackup, DataAreasAreTheBlocksThatAreNotAllZero) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "scan", "--disk", "1"});
  std::string file = testkit::sim_admin(sim, "disk-file", {"--vm", uuid, "--disk", "2000"});
  // Writes go straight into the backing file with pwrite, past the admin tool, so the areas come
  // from scanning the file's contents.
  int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << file;
  const std::string zeros(65536, '\0');
  struct {
    off_t at;
    std::string data;
  } writes[] = {
      {1 * 65536, zeros},                                // allocated, all zero
      {2 * 65536, zeros},                                // zero first page, data at its end
      {3 * 65536 - 1, "x"},
      {4 * 65536 + 40000, "y"},                          // data behind a hole
      {6 * 65536 + 4095, "zz"},                          // across a page boundary
      {15 * 65536, std::string(65536, '\1')},           // the last block, whole
  };
  for (const auto &w : writes)
    ASSERT_EQ(pwrite(fd, w.data.data(), w.data.size(), w.at), static_cast<ssize_t>(w.data.size()));
  ASSERT_EQ(close(fd), 0);
  doc_ptr d = parse(script(sim, backup_args(uuid)).out);
  ASSERT_TRUE(d);
  // Block 1 holds only zeros and is left out. Block 2 has one byte at its very end, block 4 one
  // byte at offset 40000, and block 6 two bytes at 4095 to 4096; these give starts 131072, 262144
  // and 393216. Block 15 is 983040.
  EXPECT_EQ(areas(d.get(), "2000"),
            (std::vector<std::string>{"131072+65536", "262144+65536", "393216+65536",
                                      "983040+65536"}));
}

TEST(OskVsphereBackup, ChangeIdsGiveExactlyTheAreasWrittenSince) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "cbt", "--disk", "8", "--disk", "4"});
  write(sim, uuid, "2000", 0, 4096);
  doc_ptr first = parse(script(sim, backup_args(uuid)).out);
  // Change ids are passed as "key:changeId" pairs joined by colons, one pair per disk.
  std::string ids1 = "2000:" + one(first.get(), "/*/disks/disk[key='2000']/changeId") +
                     ":2001:" + one(first.get(), "/*/disks/disk[key='2001']/changeId");
  ASSERT_EQ(remove_snapshot(sim, uuid, one(first.get(), "/*/snapshot/snap_moref"), "SUCCESS")
                .exit_status, 0);
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", uuid}), "");

  // These writes come after the first backup. The block 0 write made before it is not among the
  // second backup's areas.
  write(sim, uuid, "2000", 3 * 65536 + 10, 100);        // block 3
  write(sim, uuid, "2000", 5 * 65536, 2 * 65536);       // blocks 5-6
  // Bytes 458751 and 458752 touch blocks 6 and 7, so blocks 5 to 7 merge into the one area
  // 327680+196608.
  write(sim, uuid, "2000", 7 * 65536 - 1, 2);           // blocks 6-7: merges
  write(sim, uuid, "2000", (8 << 20) - 65536, 65536);   // the last block
  RunResult r2 = script(sim, backup_args(uuid, ids1));
  doc_ptr second = parse(r2.out);
  EXPECT_EQ(areas(second.get(), "2000"),
            (std::vector<std::string>{"196608+65536", "327680+196608", "8323072+65536"}));
  EXPECT_TRUE(areas(second.get(), "2001").empty());
  EXPECT_EQ(one(second.get(), "/*/disks/disk[key='2000']/changeTrackingSkipped"), "false");
  std::string ids2 = "2000:" + one(second.get(), "/*/disks/disk[key='2000']/changeId");
  // Removed with FAILURE: its change ids never become a base.
  remove_snapshot(sim, uuid, one(second.get(), "/*/snapshot/snap_moref"), "FAILURE");
  doc_ptr third = parse(script(sim, backup_args(uuid, ids2)).out);
  EXPECT_EQ(one(third.get(), "/*/disks/disk[key='2000']/changeTrackingSkipped"), "true");
  // The first base still holds; "*" and no id give the areas holding data.
  doc_ptr fourth = parse(script(sim, backup_args(uuid, ids1)).out);
  // Nothing has been written since the second backup, so the first base gives the same areas
  // again.
  EXPECT_EQ(areas(fourth.get(), "2000"), areas(second.get(), "2000"));
  doc_ptr star = parse(script(sim, backup_args(uuid, "2000:*:2001:*")).out);
  // "*" gives every block holding data, which adds block 0 from the first write.
  EXPECT_EQ(areas(star.get(), "2000"),
            (std::vector<std::string>{"0+65536", "196608+65536", "327680+196608", "8323072+65536"}));
  // The hash comes back as given; a different one asks for a promotion.
  std::string hash = one(star.get(), "/*/vm_hardware_hash");
  for (const std::string &given : {hash, std::string("0123")}) {
    std::vector<std::string> args = backup_args(uuid, ids1);
    args.insert(args.end(), {"--hardware_hash", given});
    doc_ptr h = parse(script(sim, args).out);
    EXPECT_EQ(one(h.get(), "/*/promote_next_backup"), given == hash ? "false" : "true");
  }
  // A change id that is not known skips tracking only for its own disk. Disk 2001, given no id,
  // keeps tracking.
  doc_ptr bogus = parse(script(sim, backup_args(uuid, "2000:nosuch/1")).out);
  EXPECT_EQ(one(bogus.get(), "/*/disks/disk[key='2000']/changeTrackingSkipped"), "true");
  EXPECT_EQ(one(bogus.get(), "/*/disks/disk[key='2001']/changeTrackingSkipped"), "false");
}

TEST(OskVsphereBackup, TemplateHasNoSnapshotAndNoCbtHasNoAreas) {
  // The --esx sim has no "vm-" prefix on morefs, as the check below shows.
  SimServer sim = testkit::make_sim({"--esx"});
  std::string t = testkit::sim_admin(sim, "create-vm", {"--name", "tpl", "--template", "--no-cbt"});
  RunResult r = script(sim, backup_args(t));
  ASSERT_EQ(r.exit_status, 0);
  doc_ptr d = parse(r.out);
  EXPECT_TRUE(all(d.get(), "/*/snapshot").empty());
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", t}), "");
  EXPECT_EQ(one(d.get(), "/*/vm_info/vm_moref").find("vm-"), std::string::npos);
  EXPECT_EQ(one(d.get(), "/*/disks/disk/changeTrackingEnabled"), "false");
  EXPECT_TRUE(all(d.get(), "/*/disks/disk/changed_disk_areas").empty());
  EXPECT_EQ(one(d.get(), "/*/backupSizeMb"), "64");
  // A VM backed up as a template gets no snapshot either.
  std::string vm = testkit::sim_admin(sim, "create-vm", {"--name", "plain"});
  std::vector<std::string> args = backup_args(vm);
  // The last argument is --istemplate's value, so this asks for a template backup of an ordinary
  // VM.
  args.back() = "YES";
  doc_ptr y = parse(script(sim, args).out);
  EXPECT_TRUE(all(y.get(), "/*/snapshot").empty());
  EXPECT_FALSE(all(y.get(), "/*/disks/disk").empty());
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", vm}), "");
}

TEST(OskVsphereRemoveSnapshot, UnknownSnapshotIsAnError) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "v"});
  // An unknown snapshot, a path-like name and an empty name must each give exit status 1 and an
  // error message.
  for (const char *snap : {"snapshot-99", "../..", ""}) {
    RunResult r = remove_snapshot(sim, uuid, snap, "SUCCESS");
    EXPECT_EQ(r.exit_status, 1) << snap;
    EXPECT_FALSE(one(parse(r.out).get(), "/*/keldrake_error/error_message").empty());
  }
}

TEST(OskVsphereRestore, CreatesZeroFilledVmFromConfiguration) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "src", "--disk", "3", "--disk", "2"});
  write(sim, uuid, "2000", 0, 1 << 20);
  doc_ptr b = parse(script(sim, backup_args(uuid)).out);
  xmlNode *vm = nullptr;
  // Finds the virtual_machine element among the root's children and keeps the last match.
  for (xmlNode *n = xmlDocGetRootElement(b.get())->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char *>(n->name)) == "virtual_machine")
      vm = n;
  ASSERT_NE(vm, nullptr);
  xmlBufferPtr buf = xmlBufferCreate();
  // Writes the subtree out as text with formatting, the same shape the restore's --xml_filename
  // expects.
  xmlNodeDump(buf, b.get(), vm, 0, 1);
  std::string dir = testkit::make_temp_dir("cfg");
  testkit::write_file(dir + "/vm.xml", reinterpret_cast<const char *>(xmlBufferContent(buf)));
  xmlBufferFree(buf);
  std::vector<std::string> args = {"--restore", "--metadata", "NO", "--pool", "empty",
                                   "--xml_filename", dir + "/vm.xml", "--newvmname", "copy",
                                   "--datastore_name", "datastore1", "--hostname", "esx1",
                                   "--astemplate", "NO"};
  RunResult r = script(sim, args);
  ASSERT_EQ(r.exit_status, 0) << r.out;
  doc_ptr d = parse(r.out);
  EXPECT_EQ(one(d.get(), "/*/keldrake_restore/vm_moref").rfind("vm-", 0), 0u);
  EXPECT_EQ(all(d.get(), "/*/keldrake_restore/disk_files/disk_file/key"),
            (std::vector<std::string>{"2000", "2001"}));
  EXPECT_EQ(all(d.get(), "/*/keldrake_restore/disk_files/disk_file/fileName"),
            (std::vector<std::string>{"[datastore1] copy/copy.vmdk", "[datastore1] copy/copy_1.vmdk"}));
  std::string copy = testkit::sim_admin(sim, "find-vm", {"--name", "copy"});
  ASSERT_FALSE(copy.empty());
  // Same keys, capacities and disk UUIDs as the source; data all zero.
  doc_ptr c = parse(script(sim, backup_args(copy)).out);
  const std::string vd = "/*/virtual_machine/hardware/devices/VirtualDisk";
  EXPECT_EQ(all(c.get(), vd + "/capacityInKB"), all(b.get(), vd + "/capacityInKB"));
  EXPECT_EQ(all(c.get(), vd + "/backing/uuid"), all(b.get(), vd + "/backing/uuid"));
  // The source had 1 MiB written, yet the restored disk has no areas because the restore fills it
  // with zeros.
  EXPECT_TRUE(areas(c.get(), "2000").empty());
  struct stat st;
  std::string f = testkit::sim_admin(sim, "disk-file", {"--vm", copy, "--disk", "2000"});
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The backing file has the source disk's full size, 3 MiB.
  EXPECT_EQ(st.st_size, 3 << 20);
  // The same name again is refused with an error answer.
  RunResult again = script(sim, args);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_FALSE(one(parse(again.out).get(), "/*/keldrake_error/error_message").empty());
}

TEST(OskVsphereFaults, OutputExitAndSleepPerOperation) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "f"});
  testkit::sim_admin(sim, "fault", {"script.backup.output=garbage"});
  RunResult g = script(sim, backup_args(uuid));
  EXPECT_EQ(g.exit_status, 0);
  EXPECT_FALSE(g.out.empty());
  // garbage output exits 0 but is not XML, so the parse gives a null document.
  EXPECT_FALSE(parse(g.out));
  testkit::sim_admin(sim, "fault", {"script.backup.output=empty", "script.backup.exit=3"});
  RunResult e = script(sim, backup_args(uuid));
  EXPECT_EQ(e.exit_status, 3);
  EXPECT_EQ(e.out, "");
  // Without --clear, the backup faults would still apply to the backup at 801.
  testkit::sim_admin(sim, "fault", {"--clear"});
  testkit::sim_admin(sim, "fault", {"script.removesnap.exit=2", "script.removesnap.sleep=1"});
  doc_ptr d = parse(script(sim, backup_args(uuid)).out);
  auto t0 = std::chrono::steady_clock::now();
  RunResult rm = remove_snapshot(sim, uuid, one(d.get(), "/*/snapshot/snap_moref"), "SUCCESS");
  // The sleep fault delays the answer by at least its one second.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(rm.exit_status, 2);
  EXPECT_TRUE(parse(rm.out));  // the answer itself is whole
  // The other operations are untouched by these faults.
  EXPECT_EQ(script(sim, backup_args(uuid)).exit_status, 0);
}

TEST(OskVsphereQueries, DiskListAndContainerAnswerFromTheServersVms) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "q", "--disk", "2", "--disk", "3"});
  RunResult dl = script(sim, {"--disklist", "--vmuuid", uuid, "--istemplate", "NO"});
  ASSERT_EQ(dl.exit_status, 0);
  doc_ptr d = parse(dl.out);
  EXPECT_EQ(all(d.get(), "/*/disklist/disk/capacityInKB"), (std::vector<std::string>{"2048", "3072"}));
  // An unknown VM uuid gives exit status 1.
  EXPECT_EQ(script(sim, {"--disklist", "--vmuuid", "nosuch", "--istemplate", "NO"}).exit_status, 1);
  std::string other = testkit::sim_admin(sim, "create-vm", {"--name", "a"});
  doc_ptr c = parse(script(sim, {"--containertype", "Datacenter", "--containername", "Datacenter"}).out);
  EXPECT_EQ(all(c.get(), "/*/container_vms/vm/uuid"), (std::vector<std::string>{other, uuid}));
  // A container name not on the server and an unknown container type are both refused with an
  // error message.
  for (const auto &bad : {std::vector<std::string>{"--containertype", "Datacenter", "--containername", "dc"},
                          std::vector<std::string>{"--containertype", "Shelf", "--containername", "x"}}) {
    RunResult r = script(sim, bad);
    EXPECT_EQ(r.exit_status, 1) << bad[1];
    EXPECT_FALSE(one(parse(r.out).get(), "/*/keldrake_error/error_message").empty());
  }
}

// The VM commands describe the VM of --uuid; the list commands show what
// the server holds, whatever --uuid they are given.
TEST(OskVsphereQueries, ManagementCommandsAnswerFromTheServersState) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "q", "--disk", "2", "--disk", "3"});
  testkit::sim_admin(sim, "create-vm", {"--name", "t", "--template"});
  // Both commands describe the VM named by --uuid in the same vm element.
  for (const char *cmd : {"get_vm_info", "get_vcenter_info"}) {
    RunResult r = script(sim, {"--uuid", uuid, "--kpxcmd", cmd});
    ASSERT_EQ(r.exit_status, 0) << r.out;
    doc_ptr k = parse(r.out);
    EXPECT_EQ(one(k.get(), "/*/vm/name"), "q");
    EXPECT_EQ(one(k.get(), "/*/vm/uuid"), uuid);
    EXPECT_EQ(one(k.get(), "/*/vm/moref").rfind("vm-", 0), 0u);
    EXPECT_EQ(one(k.get(), "/*/vm/powerState"), "poweredOff");
    EXPECT_EQ(one(k.get(), "/*/vm/template"), "false");
    EXPECT_EQ(all(k.get(), "/*/vm/disks/disk/key"), (std::vector<std::string>{"2000", "2001"}));
  }
  // An unknown uuid, a missing --uuid and an unknown command each give exit status 1 and an error
  // message.
  for (const auto &args : {std::vector<std::string>{"--uuid", "nosuch", "--kpxcmd", "get_vm_info"},
                           std::vector<std::string>{"--kpxcmd", "get_vm_info"},
                           std::vector<std::string>{"--kpxcmd", "get_everything"}}) {
    RunResult r = script(sim, args);
    EXPECT_EQ(r.exit_status, 1) << args[1];
    EXPECT_FALSE(one(parse(r.out).get(), "/*/keldrake_error/error_message").empty()) << args[1];
  }
  const struct {
    const char *cmd, *path;
    std::vector<std::string> names;
  } lists[] = {
      {"get_vm_and_disk_info", "/*/vms/vm/name", {"q", "t"}},
      {"get_datastore_info", "/*/datastores/datastore/name", {"datastore1"}},
      {"get_all_datastores", "/*/datastores/datastore/name", {"datastore1"}},
      {"get_network_info", "/*/networks/network/name", {"VM Network"}},
      {"get_all_datacenters", "/*/datacenters/datacenter/name", {"Datacenter"}},
      {"get_all_esx_clusters", "/*/clusters/cluster/name", {"Cluster"}},
      {"get_all_esx_servers", "/*/hosts/host/name", {"esx1.sim.local"}},
      {"get_all_resource_pools", "/*/resource_pools/resource_pool/name", {"Resources"}},
      {"get_all_vapps", "/*/vapps/vapp/name", {}},
      {"get_all_folders", "/*/folders/folder/name", {"vm"}},
  };
  for (const auto &l : lists) {
    // The list commands ignore --uuid, so "nosuch" still gets the server's full lists.
    // get_all_vapps gives an empty one.
    RunResult r = script(sim, {"--uuid", "nosuch", "--kpxcmd", l.cmd});
    EXPECT_EQ(r.exit_status, 0) << l.cmd << r.out;
    EXPECT_EQ(all(parse(r.out).get(), l.path), l.names) << l.cmd;
  }
  // A lone ESX host is its own only host and has no cluster.
  SimServer esx = testkit::make_sim({"--esx", "--server", "esx7"});
  EXPECT_EQ(all(parse(script(esx, {"--kpxcmd", "get_all_esx_servers"}).out).get(), "/*/hosts/host/name"),
            (std::vector<std::string>{"esx7"}));
  EXPECT_EQ(all(parse(script(esx, {"--kpxcmd", "get_all_esx_clusters"}).out).get(), "//cluster"),
            (std::vector<std::string>{}));
}

RunResult sbx(const SimServer &sim, std::vector<std::string> rest) {
  // Every sbx call starts with these two flags, so rest begins with the operation's name.
  std::vector<std::string> a = {"--sbx", "--operation"};
  a.insert(a.end(), rest.begin(), rest.end());
  return script(sim, a);
}

std::vector<std::string> createvm_args(const std::string &name, const std::string &disksize) {
  // --disksize lists whole GB per disk, separated by colons. "1:2" makes disk 2000 of 1 GB and
  // disk 2001 of 2 GB.
  return {"createvm", "--newvmname", name, "--datastore_name", "datastore1", "--hostname",
          "esx1", "--pool", "empty", "--disksize", disksize, "--floppy", "none", "--switchname",
          "VM Network", "--efi", "1", "--os", "otherGuest64", "--cpu", "x86", "--bootdisknumber",
          "0"};
}

TEST(OskVsphereSbx, CreatePowerAndDeleteAVm) {
  SimServer sim = testkit::make_sim();
  RunResult cr = sbx(sim, createvm_args("box", "1:2"));
  ASSERT_EQ(cr.exit_status, 0) << cr.out;
  std::string uuid = one(parse(cr.out).get(), "/*/virtual_machine/uuid");
  EXPECT_EQ(testkit::sim_admin(sim, "find-vm", {"--name", "box"}), uuid);
  std::string disk = testkit::sim_admin(sim, "disk-file", {"--vm", uuid, "--disk", "2001"});
  struct stat st;
  ASSERT_EQ(stat(disk.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2LL << 30);
  // No block is allocated, so creating the disk wrote nothing into it.
  EXPECT_EQ(st.st_blocks, 0);  // sparse: nothing written yet
  const std::string on = "VM " + uuid + " is powered on";
  // The steps depend on each other's power state, so their order matters. Delete is refused while
  // the VM is on. After the delete, both delete and poweron report the VM missing, each with its
  // own text.
  struct { const char *op; int status; std::string error; } steps[] = {
      {"ispoweredon", 1, "VM " + uuid + " is powered off."}, {"poweron", 0, ""},
      {"ispoweredon", 0, ""}, {"ispoweredoff", 1, on + "."},
      {"delete", 1, on + ": power it off before deleting it."}, {"createsnapshot", 0, ""},
      {"verify", 0, ""}, {"nosuchop", 1, "Unknown sbx operation nosuchop."},
      {"poweroff", 0, ""}, {"ispoweredoff", 0, ""}, {"delete", 0, ""},
      {"delete", 1, "VM " + uuid + " was not found while deleting the VM."},
      {"poweron", 1, "Virtual machine with UUID " + uuid + " not found."}};
  for (const auto &s : steps) {
    RunResult r = sbx(sim, {s.op, "--vmuuid", uuid});
    EXPECT_EQ(r.exit_status, s.status) << s.op << r.out;
    doc_ptr d = parse(r.out);
    // A success leaves no error_message at all. A failure has exactly the expected text.
    EXPECT_EQ(all(d.get(), "/*/keldrake_error/error_message"),
              s.status ? std::vector<std::string>{s.error} : std::vector<std::string>{})
        << s.op;
  }
  // The delete removes both the disk file and the VM's folder on the datastore.
  EXPECT_NE(stat(disk.c_str(), &st), 0);
  EXPECT_NE(stat((sim.root + "/datastores/datastore1/box").c_str(), &st), 0);
}

// Memory and CPU count are modelled and show in the configuration; the
// other settings are kept as given.
TEST(OskVsphereSbx, CreateVmKeepsItsSettingsAndRefusesWhatItCannotMake) {
  SimServer sim = testkit::make_sim();
  std::vector<std::string> args = createvm_args("h", "3");
  args.insert(args.end(), {"--memory", "512", "--numcpu", "2"});
  RunResult cr = sbx(sim, args);
  ASSERT_EQ(cr.exit_status, 0) << cr.out;
  std::string uuid = one(parse(cr.out).get(), "/*/virtual_machine/uuid");
  doc_ptr k = parse(script(sim, {"--uuid", uuid, "--kpxcmd", "get_vm_info"}).out);
  // The settings the sim does not model are kept as text in sbx.conf, in the folder of the VM's
  // moref.
  std::string kept = testkit::read_file(sim.root + "/vms/" +
                                        one(k.get(), "/*/vm/moref") + "/sbx.conf");
  EXPECT_NE(kept.find("switchname = VM Network\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("efi = 1\n"), std::string::npos) << kept;
  auto hardware = [&] {
    doc_ptr b = parse(script(sim, backup_args(uuid)).out);
    return one(b.get(), "/*/virtual_machine/hardware/numCPU") + "/" +
           one(b.get(), "/*/virtual_machine/hardware/memoryMB") + "/" +
           one(b.get(), "/*/virtual_machine/hardware/devices/VirtualDisk/capacityInKB");
  };
  // "2/512/3145728": 2 CPUs, 512 MB, and 3 GB = 3 * 1024 * 1024 KB.
  EXPECT_EQ(hardware(), "2/512/3145728");
  // poweron with --memory and --numcpu changes the hardware the next backup reports.
  ASSERT_EQ(sbx(sim, {"poweron", "--memory", "4096", "--numcpu", "8", "--vmuuid", uuid})
                .exit_status, 0);
  EXPECT_EQ(hardware(), "8/4096/3145728");

  // The cases are a name already taken, a size that is not a number, an empty size between colons,
  // an unknown datastore, and a memory value that is not a number.
  struct { std::vector<std::string> args; std::string error; } refused[] = {
      {createvm_args("h", "1"), "A virtual machine named h already exists."},
      {createvm_args("j", "1:x"), "Disk sizes must be whole numbers of GB: 1:x"},
      {createvm_args("j", "1::2"), "Disk sizes must be whole numbers of GB: 1::2"},
      {{"createvm", "--newvmname", "j", "--datastore_name", "nosuch"}, "Datastore nosuch not found."},
      {{"poweron", "--memory", "lots", "--numcpu", "1", "--vmuuid", uuid},
       "--memory must be a whole number: lots"},
  };
  for (const auto &c : refused) {
    RunResult r = sbx(sim, c.args);
    EXPECT_EQ(r.exit_status, 1) << c.error;
    EXPECT_EQ(one(parse(r.out).get(), "/*/keldrake_error/error_message"), c.error);
  }
  // The refused duplicate did not replace the first VM named h.
  EXPECT_EQ(testkit::sim_admin(sim, "find-vm", {"--name", "h"}), uuid);
}

TEST(OskVsphereSbx, SnapshotsScreenshotAndTheDropFault) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "s", "--disk", "2"});
  for (const char *op : {"revertsnapshot", "removesnapshot"}) {
    RunResult r = sbx(sim, {op, "--vmuuid", uuid});
    EXPECT_EQ(r.exit_status, 1) << op;
    EXPECT_EQ(one(parse(r.out).get(), "/*/keldrake_error/error_message"),
              "VM " + uuid + " has no snapshot.");
  }
  RunResult cs = sbx(sim, {"createsnapshot", "--vmuuid", uuid});
  ASSERT_EQ(cs.exit_status, 0);
  std::string snap = one(parse(cs.out).get(), "/*/snapshot");
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", uuid}), snap);
  // A copy-on-write snapshot like a backup's: a later write keeps the old
  // block in it.
  doc_ptr k = parse(script(sim, {"--uuid", uuid, "--kpxcmd", "get_vm_info"}).out);
  std::string map = sim.root + "/vms/" + one(k.get(), "/*/vm/moref") +
                    "/snapshots/" + snap + "/2000.map";
  // The 2 MiB disk has 32 blocks of 64 KiB and one byte per block in the map. All 32 are zero
  // right after the snapshot.
  EXPECT_EQ(testkit::read_file(map), std::string(32, '\0'));
  write(sim, uuid, "2000", 65536, 100);
  // A 100-byte write at 65536 touches block 1 only, so only map byte 1 becomes 1.
  EXPECT_EQ(testkit::read_file(map), std::string(1, '\0') + '\1' + std::string(30, '\0'));
  struct stat st;
  // Revert leaves the snapshot in place; only the removal drops it.
  EXPECT_EQ(sbx(sim, {"revertsnapshot", "--vmuuid", uuid}).exit_status, 0);
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", uuid}), snap);
  EXPECT_EQ(sbx(sim, {"removesnapshot", "--vmuuid", uuid}).exit_status, 0);
  EXPECT_EQ(testkit::sim_admin(sim, "snapshots", {"--vm", uuid}), "");

  std::string shot = testkit::make_temp_dir("shot") + "/screen.png";
  ASSERT_EQ(sbx(sim, {"takescreenshot", "--location", shot, "--vmuuid", uuid}).exit_status, 0);
  std::string png = testkit::read_file(shot);
  // The file must start with the PNG signature.
  EXPECT_EQ(png.rfind("\x89PNG\r\n\x1a\n", 0), 0u);
  // shot is a regular file, so a location beneath it cannot be made. The call fails and creates
  // nothing there.
  RunResult nowhere = sbx(sim, {"takescreenshot", "--location", shot + "/x", "--vmuuid", uuid});
  EXPECT_EQ(nowhere.exit_status, 1);
  EXPECT_EQ(stat((shot + "/x").c_str(), &st), -1);

  // The drop fault leaves the error element without its text.
  testkit::sim_admin(sim, "fault", {"script.sbx.drop=error_message"});
  RunResult bare = sbx(sim, {"ispoweredon", "--vmuuid", uuid});
  EXPECT_EQ(bare.exit_status, 1);
  doc_ptr d = parse(bare.out);
  EXPECT_EQ(all(d.get(), "/*/keldrake_error").size(), 1u);
  EXPECT_TRUE(all(d.get(), "//error_message").empty());
}

// The call record shows exactly what each run got, never a password value;
// an option left without its value is refused before anything is done.
TEST(OskVsphereCalls, RecordEveryRunAndRefuseAMissingValue) {
  SimServer sim = testkit::make_sim();
  std::string uuid = testkit::sim_admin(sim, "create-vm", {"--name", "c"});
  RunResult ok = script(sim, {"--disklist", "--vmuuid", uuid, "--istemplate", "NO"});
  EXPECT_EQ(ok.exit_status, 0);
  // Each case leaves one option without a value: at the end, or followed straight by another
  // option.
  struct Case {
    std::vector<std::string> args;
    std::string missing;
  } cases[] = {
      {{"--disklist", "--vmuuid", uuid, "--istemplate"}, "istemplate"},
      {{"--containertype", "--containername", "x"}, "containertype"},
      {{"--sbx", "--operation", "poweron", "--memory"}, "memory"},
  };
  for (const Case &c : cases) {
    RunResult r = script(sim, c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(one(parse(r.out).get(), "/*/keldrake_error/error_message"),
              "Option --" + c.missing + " requires a value.");
  }
  testkit::RunSpec spec;
  spec.argv = {sim.install + "/osk-vsphere.pl", "--server", sim.server, "--username", sim.user,
               "--kpxcmd", "get_datastores"};
  // The wrong password fails the run, but a guest password is also given, so the record must show
  // both as present.
  spec.env = {"VMPASSWD=wrong \"quoted\"", "VMGOSPASSWD=guest"};
  EXPECT_EQ(testkit::run_program(spec).exit_status, 1);

  std::vector<testkit::ScriptCall> calls = testkit::script_calls(sim);
  // There are five runs: the good disklist, the three refused ones, and the wrong-password one.
  // Runs refused for a missing value are recorded too.
  ASSERT_EQ(calls.size(), 5u);
  std::vector<std::string> first = {"--server", sim.server, "--username", sim.user, "--disklist",
                                    "--vmuuid", uuid, "--istemplate", "NO"};
  // The record starts at --server, without the script's own path.
  EXPECT_EQ(calls[0].args, first);
  EXPECT_TRUE(calls[0].vmpasswd && calls[0].vmpasswd_matches);
  EXPECT_FALSE(calls[0].vmgospasswd);
  EXPECT_EQ(calls[3].args.back(), "--memory");
  EXPECT_TRUE(calls[4].vmpasswd && calls[4].vmgospasswd);
  EXPECT_FALSE(calls[4].vmpasswd_matches);
  std::string record = testkit::sim_admin(sim, "calls");
  // The record shows whether each password was present and whether it matched, but never its
  // value.
  EXPECT_EQ(record.find(sim.password), std::string::npos);
  EXPECT_EQ(record.find("guest"), std::string::npos);
}

}  // namespace
