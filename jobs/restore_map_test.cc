/*
 * Exercises the restore map from both ends: generate_restore_map turns a VM configuration into a
 * per-job map file, and kdk_compare_maps, kdk_get_moref_from_file and kdk_load_filenames read such
 * a file back against an archive's disk list. Fixture-built map files let the readers be tested on
 * layouts the writer would not produce, such as duplicate UUIDs or bad permissions. The readers
 * are called in the order the data run uses: kdk_compare_maps fills the translation table, then
 * kdk_load_filenames adds names keyed by the table's archive keys. Job id checks and the
 * configuration walk's error texts are tested directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "jobs/vrestore.h"
#include "sim/testkit/sim_test_util.h"

namespace {

// Two disks with keys 2000 and 2001 sit beside a controller and an XML comment; the walk must skip
// both of those, so only two disk_id entries appear in kExpectedMap.
const char *kConfig = R"(<virtual_machine>
  <name>src</name>
  <hardware>
    <devices>
      <VirtualController><key>1000</key></VirtualController>
      <VirtualDisk><key>2000</key><backing><uuid>6000C291-aaaa</uuid></backing></VirtualDisk>
      <!-- a comment between the disks -->
      <VirtualDisk><key>2001</key><backing><uuid>6000C292-bbbb</uuid></backing></VirtualDisk>
    </devices>
  </hardware>
</virtual_machine>)";

// The exact bytes the writer produces: two-space indentation from formatted dumping, disk_ids in
// configuration order, and disk_files in the order the caller passed them, 2001 before 2000, not
// sorted.
const char *kExpectedMap = R"(<?xml version="1.0" encoding="UTF-8"?>
<keldrake>
  <vm_moref>
    <vm_moref>vm-42</vm_moref>
  </vm_moref>
  <restore_map>
    <num_ids>2</num_ids>
    <disk_ids>
      <disk_id>
        <key>2000</key>
        <uuid>6000C291-aaaa</uuid>
      </disk_id>
      <disk_id>
        <key>2001</key>
        <uuid>6000C292-bbbb</uuid>
      </disk_id>
    </disk_ids>
    <disk_files>
      <disk_file>
        <key>2001</key>
        <fileName>[ds1] new/new_1.vmdk</fileName>
      </disk_file>
      <disk_file>
        <key>2000</key>
        <fileName>[ds1] new/new.vmdk</fileName>
      </disk_file>
    </disk_files>
  </restore_map>
</keldrake>
)";

// A job id of its own per test, and its map file removed afterwards, since
// the map directory is shared by every test running at the same time.
class RestoreMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name plus the process id keeps the job id, and so the map path, apart from other
    // tests and other test processes.
    jobid_ = std::string("t-") + info->name() + "-" + std::to_string(getpid());
    path_ = kdk_restore_map_path(jobid_);
    // Fixture maps live in a temporary directory of their own, not at the job's map path.
    dir_ = testkit::make_temp_dir("map");
  }
  // Removes the map left by the test's writer calls; on a missing file unlink just fails and
  // nothing else happens.
  void TearDown() override { unlink(path_.c_str()); }

  // A map file with these disk_ids and disk_files bodies.
  std::string fixture(const std::string &name, const std::string &moref, const std::string &ids,
                      const std::string &files) {
    std::string path = dir_ + "/" + name;
    // num_ids is always written as 0 here, yet the tests below get entries from these files, so
    // the readers go by the disk_id elements, not by this count.
    testkit::write_file(path, "<keldrake><vm_moref><vm_moref>" + moref +
                                  "</vm_moref></vm_moref><restore_map><num_ids>0</num_ids>"
                                  "<disk_ids>" + ids + "</disk_ids><disk_files>" + files +
                                  "</disk_files></restore_map></keldrake>");
    // Readers refuse maps that the group or others can write, so every fixture is set to owner
    // read and write only.
    chmod(path.c_str(), 0600);
    return path;
  }

  std::string jobid_, path_, dir_;
};

std::string id(int key, const std::string &uuid) {
  return "<disk_id><key>" + std::to_string(key) + "</key><uuid>" + uuid + "</uuid></disk_id>";
}
std::string file(int key, const std::string &name) {
  return "<disk_file><key>" + std::to_string(key) + "</key><fileName>" + name +
         "</fileName></disk_file>";
}

// Builds the archive side of a comparison, keeping count equal to the number of entries.
disk_map archive_of(const std::vector<disk_id> &disks) {
  disk_map m;
  m.entries = disks;
  m.count = static_cast<uint32_t>(disks.size());
  return m;
}

TEST_F(RestoreMapTest, WritesTheDocumentLineForLine) {
  std::vector<disk_file> files = {{2001, "[ds1] new/new_1.vmdk"}, {2000, "[ds1] new/new.vmdk"}};
  ASSERT_EQ(generate_restore_map(kConfig, jobid_, "vm-42", files), 0);
  // The whole file text is compared, so any change in indentation, element order or the XML
  // declaration fails here.
  EXPECT_EQ(testkit::read_file(path_), kExpectedMap);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The map is created by mkstemp, which makes it readable and writable by the owner only, and the
  // rename keeps that mode.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the map must be private to its user";
  // The map lives under /var/tmp with the kdk-restore- prefix, as kdk_restore_map_path builds it.
  EXPECT_EQ(path_.find("/var/tmp//kdk-restore-"), 0u);
}

TEST_F(RestoreMapTest, RoundTripGivesMorefTableAndFileNames) {
  std::vector<disk_file> files = {{2001, "[ds1] new/new_1.vmdk"}, {2000, "[ds1] new/new.vmdk"}};
  ASSERT_EQ(generate_restore_map(kConfig, jobid_, "vm-42", files), 0);

  // The archive's disks carry other keys; only the UUIDs (any case) pair them.
  disk_map archive = archive_of({{7, "6000c292-BBBB"}, {8, "6000C291-aaaa"}, {9, "nowhere"}});
  trans_table table;
  ASSERT_TRUE(kdk_compare_maps(&archive, path_, &table));
  ASSERT_EQ(table.count, 2u);
  // Entries follow archive order and keep the archive's key and UUID spelling, with the map's key
  // as oldkey.
  EXPECT_EQ(table.entries[0].key, 7);
  EXPECT_EQ(table.entries[0].oldkey, 2001);
  EXPECT_EQ(table.entries[0].uuid, "6000c292-BBBB");
  EXPECT_EQ(table.entries[1].key, 8);
  EXPECT_EQ(table.entries[1].oldkey, 2000);

  int vcenter = 0;
  // vm-42 gives 42, and the vm- prefix sets vcenter to 1.
  EXPECT_EQ(kdk_get_moref_from_file(path_, &vcenter), 42);
  EXPECT_EQ(vcenter, 1);

  // File names are looked up by the archive's key, which here matches no
  // disk_file: the names stay empty.
  ASSERT_EQ(kdk_load_filenames(&table, path_), 0);
  EXPECT_EQ(table.entries[0].fileName, "");
  EXPECT_EQ(table.entries[1].fileName, "");
}

TEST_F(RestoreMapTest, SecondRunReplacesTheFirstMap) {
  // The first run writes an empty disk_files list; the second, with a bare number as moref, must
  // replace the whole file rather than add to it.
  ASSERT_EQ(generate_restore_map(kConfig, jobid_, "vm-1", {}), 0);
  ASSERT_EQ(generate_restore_map(kConfig, jobid_, "77", {{2000, "[ds] x.vmdk"}}), 0);
  int vcenter = 5;
  // 77 has no vm- prefix, so vcenter becomes 0, overwriting the preset 5.
  EXPECT_EQ(kdk_get_moref_from_file(path_, &vcenter), 77);
  EXPECT_EQ(vcenter, 0);
}

TEST_F(RestoreMapTest, WriterReplacesASymlinkWithoutFollowingIt) {
  std::string victim = dir_ + "/victim";
  testkit::write_file(victim, "precious");
  // A link placed at the map path must be replaced by the rename, leaving the file it points to
  // unchanged.
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  ASSERT_EQ(generate_restore_map(kConfig, jobid_, "vm-1", {}), 0);
  EXPECT_EQ(testkit::read_file(victim), "precious");
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(RestoreMapTest, WriterRefusesConfigurationsItCannotRead) {
  // In order: text that is not XML, no hardware element, hardware without devices, a disk without
  // backing, a disk without key, and a backing without uuid.
  const char *bad[] = {
      "not xml at all",
      "<vm><devices/></vm>",
      "<vm><hardware/></vm>",
      "<vm><hardware><devices><VirtualDisk><key>1</key></VirtualDisk></devices></hardware></vm>",
      "<vm><hardware><devices><VirtualDisk><backing><uuid>u</uuid></backing></VirtualDisk>"
      "</devices></hardware></vm>",
      "<vm><hardware><devices><VirtualDisk><key>1</key><backing/></VirtualDisk>"
      "</devices></hardware></vm>",
  };
  for (const char *config : bad) {
    EXPECT_EQ(generate_restore_map(config, jobid_, "vm-1", {}), -1) << config;
    // Each failure comes before any file is created, so the map path must still not exist.
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "no map may be written for " << config;
  }
}

TEST_F(RestoreMapTest, UuidsAndFileNamesAreKeptWhole) {
  // A 300-character UUID and a name of more than 1500 characters must come back unshortened
  // through the writer, kdk_compare_maps and the name lookup.
  std::string uuid(300, 'u');
  std::string name = "[ds1] " + std::string(1500, 'n') + ".vmdk";
  std::string config = "<vm><hardware><devices><VirtualDisk><key>2000</key><backing><uuid>" +
                       uuid + "</uuid></backing></VirtualDisk></devices></hardware></vm>";
  ASSERT_EQ(generate_restore_map(config, jobid_, "5", {{2000, name}}), 0);
  disk_map archive = archive_of({{2000, uuid}});
  trans_table table;
  ASSERT_TRUE(kdk_compare_maps(&archive, path_, &table));
  ASSERT_EQ(table.count, 1u);
  ASSERT_EQ(kdk_load_filenames(&table, path_), 0);
  EXPECT_EQ(table.entries[0].uuid, uuid);
  EXPECT_EQ(table.entries[0].fileName, name);
}

// Only the last match of an archive key is ever looked up, so it is the
// only one kept: a UUID under many map disks, or a key that the archive
// names twice, gives one entry.
TEST_F(RestoreMapTest, DuplicateUuidsGiveOneEntryPerArchiveKey) {
  // Map disks 2000, 2001 and 2004 share one UUID ignoring case. Archive 10 (Same) matches all
  // three and keeps the last, 2004. Archive key 11 appears twice, and its later UUID, third, gives
  // oldkey 2003. Key 12 matches nothing.
  std::string p = fixture("dup", "3",
                          id(2000, "same") + id(2001, "SAME") + id(2002, "other") +
                              id(2003, "third") + id(2004, "same"),
                          file(10, "[ds] a.vmdk") + file(10, "[ds] b.vmdk") +
                              file(2001, "[ds] old-key.vmdk") + file(11, "[ds] c.vmdk"));
  disk_map archive = archive_of({{10, "Same"}, {11, "other"}, {11, "third"}, {12, "none"}});
  trans_table table;
  ASSERT_TRUE(kdk_compare_maps(&archive, p, &table));
  // Two entries, one per matched archive key, with the vector size agreeing with count.
  ASSERT_EQ(table.count, 2u);
  ASSERT_EQ(table.entries.size(), 2u);
  EXPECT_EQ(table.entries[0].key, 10);
  EXPECT_EQ(table.entries[0].oldkey, 2004);
  EXPECT_EQ(table.entries[0].uuid, "Same");
  EXPECT_EQ(table.entries[1].key, 11);
  EXPECT_EQ(table.entries[1].oldkey, 2003);
  EXPECT_EQ(table.entries[1].uuid, "third");
  // The later disk_file of a key wins; a disk_file naming an oldkey sets nothing.
  ASSERT_EQ(kdk_load_filenames(&table, p), 0);
  // Key 10 has a.vmdk then b.vmdk, and the later one is kept; key 11 takes c.vmdk.
  EXPECT_EQ(table.entries[0].fileName, "[ds] b.vmdk");
  EXPECT_EQ(table.entries[1].fileName, "[ds] c.vmdk");
}

TEST_F(RestoreMapTest, NoMatchGivesAnEmptyTable) {
  // Map UUID a against archive UUID b: nothing pairs.
  std::string p = fixture("nomatch", "3", id(2000, "a"), file(2000, "[ds] a.vmdk"));
  disk_map archive = archive_of({{2000, "b"}});
  trans_table table;
  // No match is still success, unlike the unreadable maps in the next test.
  ASSERT_TRUE(kdk_compare_maps(&archive, p, &table));
  EXPECT_EQ(table.count, 0u);
  EXPECT_TRUE(table.entries.empty());
}

TEST_F(RestoreMapTest, UnreadableMapsGiveNoTable) {
  disk_map archive = archive_of({{2000, "a"}});
  trans_table table;
  // A map with no disk_id elements at all fails, while a readable map whose ids merely fail to
  // match succeeds with an empty table.
  EXPECT_FALSE(kdk_compare_maps(&archive, fixture("empty-ids", "3", "", ""), &table));
  EXPECT_FALSE(kdk_compare_maps(&archive, dir_ + "/missing", &table));
  std::string junk = dir_ + "/junk";
  // Unclosed elements, so the file cannot be parsed.
  testkit::write_file(junk, "<keldrake><restore_map>");
  chmod(junk.c_str(), 0600);
  EXPECT_FALSE(kdk_compare_maps(&archive, junk, &table));
  int vcenter = 9;
  // On failure the moref reader returns -1 and leaves vcenter at its preset.
  EXPECT_EQ(kdk_get_moref_from_file(junk, &vcenter), -1);
  EXPECT_EQ(vcenter, 9);
  EXPECT_EQ(kdk_load_filenames(&table, junk), -1);
  // A disk_id without a key fails the whole map.
  EXPECT_FALSE(kdk_compare_maps(
      &archive, fixture("nokey", "3", "<disk_id><uuid>a</uuid></disk_id>", ""), &table));
}

TEST_F(RestoreMapTest, MorefTexts) {
  struct Case {
    const char *text;
    int moref;
    int vcenter;  // what vcenter_mode holds afterwards (preset 7)
  };
  // vm-1072x shows that trailing text after the digits is ignored; x-vm-42, vm- and host are
  // refused; 99999999999 is beyond the range of int and is refused. Each failure leaves vcenter at
  // 7.
  const Case cases[] = {
      {"vm-42", 42, 1},  {"42", 42, 0},     {"1072", 1072, 0}, {"vm-1072x", 1072, 1},
      {"x-vm-42", -1, 7}, {"vm-", -1, 7},   {"host", -1, 7},   {"99999999999", -1, 7},
  };
  for (const Case &c : cases) {
    std::string p = fixture("moref", c.text, id(1, "u"), "");
    int vcenter = 7;
    EXPECT_EQ(kdk_get_moref_from_file(p, &vcenter), c.moref) << c.text;
    EXPECT_EQ(vcenter, c.vcenter) << c.text;
  }
}

// The data run reads the map from a directory that every user can write:
// it must not be led to another file, nor take one that others could have
// written, nor one that another job's map path also names.
TEST_F(RestoreMapTest, RefusesMapsThatAreNotPrivateRegularFiles) {
  // The baseline: the same contents in a private regular file are accepted, so each refusal below
  // comes from the file's kind, mode, link count or owner.
  std::string good = fixture("good", "vm-5", id(1, "u"), file(1, "[ds] a.vmdk"));
  disk_map archive = archive_of({{1, "u"}});
  trans_table table;
  ASSERT_TRUE(kdk_compare_maps(&archive, good, &table));

  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  std::string world = fixture("world", "vm-5", id(1, "u"), "");
  // 0606 gives others write access.
  chmod(world.c_str(), 0606);
  std::string group = fixture("group", "vm-5", id(1, "u"), "");
  // 0620 gives the group write access.
  chmod(group.c_str(), 0620);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string dir = dir_ + "/adir";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string linked = fixture("linked", "vm-5", id(1, "u"), file(1, "[ds] a.vmdk"));
  // A second hard link raises the file's link count to 2, which the readers refuse.
  ASSERT_EQ(::link(linked.c_str(), (dir_ + "/second-name").c_str()), 0);
  std::vector<std::string> refused = {link, world, group, fifo, dir, linked};
  std::string foreign = fixture("foreign", "vm-5", id(1, "u"), "");
  // Giving a file away needs privilege; when chown fails, the owner case is simply left out.
  if (chown(foreign.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
    refused.push_back(foreign);
  }
  // All three readers must refuse each file, so no entry point checks less than the others.
  for (const std::string &p : refused) {
    int vcenter = 0;
    EXPECT_FALSE(kdk_compare_maps(&archive, p, &table)) << p;
    EXPECT_EQ(kdk_get_moref_from_file(p, &vcenter), -1) << p;
    EXPECT_EQ(kdk_load_filenames(&table, p), -1) << p;
  }
}

TEST(JobId, Validation) {
  struct Case {
    const char *id;
    bool ok;
  };
  std::string longest(128, 'a'), too_long(129, 'a');
  // Accepted ids here use letters, digits, dot, underscore and hyphen, up to 128 characters;
  // refused are the empty id, . and .., 129 characters, slash, space, newline, non-ASCII bytes and
  // null.
  const Case cases[] = {
      {"job-1", true},  {"A.b_c-9", true}, {"...", true},    {longest.c_str(), true},
      {"", false},      {".", false},      {"..", false},    {too_long.c_str(), false},
      {"a/b", false},   {"../x", false},   {"a b", false},   {"a\nb", false},
      {"caf\xc3\xa9", false}, {nullptr, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kdk_valid_jobid(c.id), c.ok) << (c.id ? c.id : "(null)");
  }
}

TEST(ConfigDisks, DataRunTextsAndWhatTheyLeave) {
  struct Case {
    const char *config;
    int rc;
    const char *error_text;  // "" leaves error_message as it was
    uint32_t disks;
  };
  // Case 5 fails at the second disk's missing key after the first disk was added, so count is 1
  // and the text empty; case 6 has a key wider than 32 bits.
  const Case cases[] = {
      {"<vm><hardware><devices/></hardware></vm>", 0, "", 0},
      {"<vm/>", -1, "hardware not found in metadata XML", 0},
      {"<vm><hardware/></vm>", -1, "devices not found in metadata XML", 0},
      {"<vm><hardware><devices><VirtualDisk><key>1</key></VirtualDisk></devices></hardware></vm>",
       -1, "backing for VirtualDisk not found in XML", 0},
      {"<vm><hardware><devices><VirtualDisk><key>1</key><backing><uuid>a</uuid></backing>"
       "</VirtualDisk><VirtualDisk><backing><uuid>b</uuid></backing></VirtualDisk></devices>"
       "</hardware></vm>",
       -1, "", 1},
      {"<vm><hardware><devices><VirtualDisk><key>4294969296</key><backing><uuid>a</uuid>"
       "</backing></VirtualDisk></devices></hardware></vm>",
       0, "", 1},
  };
  for (const Case &c : cases) {
    // Each configuration is parsed here, so the walk is tested alone, apart from
    // generate_restore_map's own reading.
    xml_doc_ptr doc(xmlReadMemory(c.config, static_cast<int>(strlen(c.config)), "", nullptr, 0));
    ASSERT_TRUE(doc) << c.config;
    disk_map map;
    std::string text = "stale";
    // text starts as stale: a match against an empty expected text shows that the call cleared it.
    EXPECT_EQ(kdk_metadata_disks(doc.get(), &map, &text), c.rc) << c.config;
    EXPECT_EQ(text, c.error_text) << c.config;
    EXPECT_EQ(map.count, c.disks) << c.config;
  }
  // The key keeps its low 32 bits: 4294969296 is 2^32 + 2000.
  const char *big = cases[5].config;
  xml_doc_ptr doc(xmlReadMemory(big, static_cast<int>(strlen(big)), "", nullptr, 0));
  disk_map map;
  std::string text;
  ASSERT_EQ(kdk_metadata_disks(doc.get(), &map, &text), 0);
  EXPECT_EQ(map.entries[0].key, 2000u);
}

}  // namespace
