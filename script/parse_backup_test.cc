/*
 * Tests parse_backup_prep_response on answers built from strings. el wraps a body in a named
 * element, and Answer holds one string per top-level element so a case can blank or replace any
 * piece before text() joins them in order inside keldrake_backup. Each test parses into the
 * fixture's state or a fresh one, then checks the fields and, through LogCapture, the log lines.
 * The refused table runs as a parameterised suite, one damaged answer per case, each with the log
 * line it must produce.
 */
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "script/backup_state.h"
#include "script/script_test_util.h"

namespace {

using script_test::LogCapture;

// No escaping is done: name and body are joined as given, so the body may itself be markup.
std::string el(const std::string &name, const std::string &body) {
  return "<" + name + ">" + body + "</" + name + ">";
}

// Length is placed before start, so the parse must find them by name rather than by position.
std::string area(uint64_t start, uint64_t length) {
  return el("changed_disk_area", el("length", std::to_string(length)) +
                                     el("start", std::to_string(start)));
}

// num_areas is taken as text so a case can state a count apart from the entries.
std::string areas(const std::string &num, const std::string &entries) {
  return el("changed_disk_areas", el("num_areas", num) + entries);
}

// Every disk shares the capacity, file name, label and tracking flags; only key, change id and
// extra vary. Extra goes last inside the disk, for example a changed_disk_areas element.
std::string disk(const std::string &key, const std::string &change_id,
                 const std::string &extra = "") {
  return el("disk", el("key", key) + el("capacityInKB", "65536") +
                        el("fileName", "[datastore1] web01/web01.vmdk") +
                        el("label", "Hard disk") +
                        el("changeTrackingEnabled", "true") +
                        el("changeTrackingSkipped", "false") +
                        el("changeId", change_id) + extra);
}

// A complete answer, one element per field so that a case can drop or
// replace any of them.
struct Answer {
  // Empty by default; the messages come first inside the root element.
  std::string messages;
  std::string hash = el("vm_hardware_hash", "HASH-1");
  std::string vm_info = el("vm_info", el("vm_moref", "vm-1234"));
  std::string snapshot = el("snapshot", el("snap_moref", "snapshot-77"));
  std::string tracking = el("currentChangeTrackingEnabled", "true");
  std::string transport = el("bestTransportMode", "nbd");
  std::string size = el("backupSizeMb", "130");
  // Empty by default, so consolidate_helper_present stays 0.
  std::string helper;
  // The first disk lists its two areas with the later start first, so the sorting can be checked;
  // the second disk has none.
  std::string disks = el(
      "disks", disk("2000", "AAA", areas("2", area(1048576, 65536) + area(0, 512))) +
                   disk("2001", "BBB", areas("0", "")));
  std::string vm = el("virtual_machine", el("name", "web01") +
                                             el("config", el("uuid", "u-1")));
  std::string text() const {
    return "<?xml version=\"1.0\"?>" +
           el("keldrake_backup", messages + hash + vm_info + snapshot +
                                     tracking + transport + size + helper +
                                     disks + vm);
  }
};

struct ParseBackupTest : ::testing::Test {
  // The default "NO" makes the snapshot required, as in a normal backup.
  int parse(const std::optional<std::string> &text, int child_failed = 0,
            const std::optional<std::string> &istemplate = std::string("NO")) {
    return parse_backup_prep_response(text, child_failed, &state, istemplate);
  }
  LogCapture log;
  kdk_backup_state state;
};

// Exposes the raw bytes of the map, so the exact in-memory layout can be compared.
std::string bytes_of(const std::vector<changed_area> &map) {
  return std::string(reinterpret_cast<const char *>(map.data()),
                     map.size() * sizeof(changed_area));
}

// change_id joins each disk's key and changeId with colons in disk order, and total_changed_bytes
// sums the area lengths, 65536 + 512.
TEST_F(ParseBackupTest, CompleteAnswer) {
  ASSERT_EQ(parse(Answer().text()), 0) << log.text();
  EXPECT_EQ(state.vm_moref, 1234);
  EXPECT_EQ(state.vcenter_mode, 1);
  EXPECT_EQ(state.snap_moref, "snapshot-77");
  EXPECT_EQ(state.vm_hardware_hash, "HASH-1");
  EXPECT_EQ(state.current_change_tracking_enabled, 1);
  EXPECT_EQ(state.best_transport_mode, "nbd");
  EXPECT_EQ(state.backup_size_mb, 130u);
  EXPECT_EQ(state.consolidate_helper_present, 0);
  EXPECT_EQ(state.change_id, "2000:AAA:2001:BBB");
  EXPECT_FALSE(state.error_message || state.warning_message ||
               state.info_message || state.promote_next_backup_reason);
  EXPECT_EQ(state.vm_xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<virtual_machine>\n  <name>web01</name>\n  <config>\n"
            "    <uuid>u-1</uuid>\n  </config>\n</virtual_machine>\n");

  ASSERT_EQ(state.disks.size(), 2u);
  const disk_info &d = state.disks[0];
  EXPECT_EQ(d.key, 2000u);
  EXPECT_EQ(d.capacityInKB, 65536u);
  EXPECT_EQ(d.fileName, "[datastore1] web01/web01.vmdk");
  EXPECT_EQ(d.label, "Hard disk");
  EXPECT_EQ(d.changeId, "AAA");
  EXPECT_EQ(d.changeTrackingEnabled, 1);
  EXPECT_EQ(d.changeTrackingSkipped, 0);
  EXPECT_EQ(d.changed_areas, 2u);
  EXPECT_EQ(d.total_changed_bytes, 65536u + 512u);
  // Ascending by start, each entry start then length, big-endian.
  const char expected[] =
      "\0\0\0\0\0\0\0\0" "\0\0\0\0\0\0\x02\0"
      "\0\0\0\0\0\x10\0\0" "\0\0\0\0\0\x01\0\0";
  EXPECT_EQ(bytes_of(d.block_areas), std::string(expected, 32));
  EXPECT_EQ(state.disks[1].key, 2001u);
  EXPECT_EQ(state.disks[1].changed_areas, 0u);
  EXPECT_TRUE(state.disks[1].block_areas.empty());
}

// A missing tracking element gives -1, a missing transport stays absent, an unreadable size leaves
// 0, an unreadable promote value promotes, and an empty disks element is accepted.
TEST_F(ParseBackupTest, OptionalPartsMissingOrUnreadable) {
  Answer a;
  a.tracking = "";
  a.transport = "";
  a.size = el("backupSizeMb", "lots");
  a.messages = el("promote_next_backup", "maybe");
  a.disks = el("disks", "");
  ASSERT_EQ(parse(a.text()), 0);
  EXPECT_EQ(state.current_change_tracking_enabled, -1);
  EXPECT_FALSE(state.best_transport_mode.has_value());
  EXPECT_EQ(state.backup_size_mb, 0u);
  EXPECT_EQ(state.promote_next_backup, 1);
  EXPECT_TRUE(state.disks.empty());
  EXPECT_TRUE(log.has("ov_interface:  oxml_get_bool currentChangeTrackingEnabled "
                      "was not found."));
  EXPECT_TRUE(log.has("oxml_get_bool for promote_next_backup failed.  Promoting next."));
  EXPECT_TRUE(log.has("No promote_next_backup_reason found."));
}

TEST_F(ParseBackupTest, MessagesAndConsolidateHelper) {
  Answer a;
  a.messages = el("keldrake_error", el("error_message", "disk gone")) +
               el("keldrake_warning", el("warning_message", "slow")) +
               el("promote_next_backup", "true") +
               el("promote_next_backup_reason", "new disk");
  a.helper = el("consolidate_helper_info",
                el("consolidate_helper_snapshot_present", "1"));
  // A complete answer with an error is still a usable answer.
  ASSERT_EQ(parse(a.text()), 0);
  EXPECT_EQ(state.error_message, "disk gone");
  EXPECT_EQ(state.warning_message, "slow");
  EXPECT_EQ(state.promote_next_backup, 1);
  EXPECT_EQ(state.promote_next_backup_reason, "new disk");
  EXPECT_EQ(state.consolidate_helper_present, 1);
  // These lines keep their levels even when nothing is wrong.
  EXPECT_TRUE(log.has("error: Found error message."));
  EXPECT_TRUE(log.has("info: Found warning message."));
  EXPECT_TRUE(log.has("error: Found promote_next node."));
  EXPECT_TRUE(log.has("error: Found promote_next_reason node."));
}

TEST_F(ParseBackupTest, FailedCallTakesOnlyTheMessages) {
  Answer a;
  a.messages = el("keldrake_error", el("error_message", "no such VM"));
  // Even though the answer holds the hash, moref and disks, a failed call reads only the message
  // and leaves those untouched.
  EXPECT_EQ(parse(a.text(), 1), 1);
  EXPECT_EQ(state.error_message, "no such VM");
  EXPECT_FALSE(state.vm_hardware_hash.has_value());
  EXPECT_EQ(state.vm_moref, 0);
  EXPECT_TRUE(state.disks.empty());
}

TEST_F(ParseBackupTest, NoDocument) {
  // Absent, empty and malformed text each give -1 with nothing parsed, and a libxml error line is
  // logged.
  for (const std::optional<std::string> &text :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("not <xml")}) {
    kdk_backup_state fresh;
    EXPECT_EQ(parse_backup_prep_response(text, 1, &fresh, "NO"), -1);
    EXPECT_FALSE(fresh.error_message.has_value());
  }
  EXPECT_TRUE(log.has("No XML doc found while parsing backup prep response."));
  EXPECT_TRUE(log.has(" libxml error, domain: ")) << log.text();
}

struct MorefCase {
  const char *text;
  int32_t moref;
  int32_t vcenter;
};

TEST_F(ParseBackupTest, VmMorefForms) {
  const MorefCase cases[] = {
      {"vm-1234", 1234, 1}, {"1234", 1234, 0}, {"x-vm-7", 0, 1}, {"vm-", 0, 1}};
  for (const MorefCase &c : cases) {
    Answer a;
    a.vm_info = el("vm_info", el("vm_moref", c.text));
    kdk_backup_state fresh;
    EXPECT_EQ(parse_backup_prep_response(a.text(), 0, &fresh, "NO"), 0) << c.text;
    EXPECT_EQ(fresh.vm_moref, c.moref) << c.text;
    EXPECT_EQ(fresh.vcenter_mode, c.vcenter) << c.text;
  }
}

struct TemplateCase {
  std::optional<std::string> istemplate;
  bool snapshot_required;
};

// Only a value that does not start with "NO" (case-sensitive) makes a
// template backup; an absent value is a normal backup.
TEST_F(ParseBackupTest, SnapshotRequiredUnlessTemplate) {
  const TemplateCase cases[] = {
      {std::nullopt, true}, {"NO", true},  {"NONE", true}, {"YES", false},
      {"no", false},        {"No", false}, {"N", false},   {"", false}};
  for (const TemplateCase &c : cases) {
    const char *name = c.istemplate ? c.istemplate->c_str() : "(absent)";
    Answer a;
    kdk_backup_state with;
    EXPECT_EQ(parse_backup_prep_response(a.text(), 0, &with, c.istemplate), 0)
        << name;
    EXPECT_EQ(with.snap_moref.has_value(), c.snapshot_required) << name;
    // Each case is parsed twice: complete, to see whether the snapshot is read at all, then
    // without it, where only the cases that require it fail.
    a.snapshot = "";
    kdk_backup_state without;
    EXPECT_EQ(parse_backup_prep_response(a.text(), 0, &without, c.istemplate),
              c.snapshot_required ? -1 : 0)
        << name;
  }
}

struct Refused {
  const char *name;
  // Blanks or replaces one part of a complete answer.
  std::function<void(Answer *)> damage;
  const char *logged;
};

// Answers that cannot be used, each with the line that names the reason.
const Refused refused[] = {
    {"error_without_text", [](Answer *a) { a->messages = el("keldrake_error", ""); },
     "oxml_get_string for error_message failed"},
    {"no_hardware_hash", [](Answer *a) { a->hash = ""; },
     "oxml_get_string for vm_hardware_hash failed"},
    {"no_vm_info", [](Answer *a) { a->vm_info = ""; }, "VM information not found."},
    {"vm_info_without_moref", [](Answer *a) { a->vm_info = el("vm_info", ""); },
     "oxml_get_string for vm_moref failed"},
    {"no_snapshot", [](Answer *a) { a->snapshot = ""; },
     "Snapshot information not found."},
    {"snapshot_without_moref", [](Answer *a) { a->snapshot = el("snapshot", ""); },
     "oxml_get_string for snap_moref failed"},
    {"no_disks", [](Answer *a) { a->disks = ""; }, "Disks not found."},
    {"disk_without_key",
     [](Answer *a) { a->disks = el("disks", el("disk", el("capacityInKB", "1"))); },
     "oxml_get_ulong failed."},
    {"no_virtual_machine", [](Answer *a) { a->vm = ""; },
     "Virtual machine information not found."},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

class ParseBackupRefused : public ParseBackupTest,
                           public ::testing::WithParamInterface<Refused> {};

TEST_P(ParseBackupRefused, Refused) {
  Answer a;
  GetParam().damage(&a);
  EXPECT_EQ(parse(a.text()), -1);
  EXPECT_TRUE(log.has(GetParam().logged)) << log.text();
}

// Names each instance after its case, so every name must be a valid test name made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, ParseBackupRefused, ::testing::ValuesIn(refused),
                         [](const auto &info) { return info.param.name; });

TEST_F(ParseBackupTest, FailureKeepsWhatWasReadBefore) {
  Answer a;
  // The middle disk has only a key, so its parse fails; the first disk is already stored and the
  // third is never read.
  a.disks = el("disks", disk("2000", "AAA") + el("disk", el("key", "2001")) +
                            disk("2002", "CCC"));
  EXPECT_EQ(parse(a.text()), -1);
  ASSERT_EQ(state.disks.size(), 1u);
  EXPECT_EQ(state.disks[0].key, 2000u);
  EXPECT_EQ(state.vm_hardware_hash, "HASH-1");
  EXPECT_EQ(state.snap_moref, "snapshot-77");

  kdk_backup_state late;
  a = Answer();
  a.vm = "";
  // The failure is at the very last step, so both disks are stored while vm_xml stays unset.
  EXPECT_EQ(parse_backup_prep_response(a.text(), 0, &late, "NO"), -1);
  EXPECT_EQ(late.disks.size(), 2u);
  EXPECT_FALSE(late.vm_xml.has_value());
}

}  // namespace
