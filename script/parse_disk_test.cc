/*
 * Exercises parse_disk and the two helpers from its header against disk elements built as strings.
 * Small builders (el, area, areas, disk, tracked) nest element text. The fixture parses one string
 * into a document and runs parse_disk on its root. The state is kept for the whole test, while
 * each parse resets the disk_info, and map() reads the block map back into host order. Tests cover
 * the field values, the big-endian entry layout, the ascending stable order of areas, the change
 * id joined over several disks, and a table of disks that must be refused with a given log line.
 */
#include "script/parse_disk.h"

#include <gtest/gtest.h>

#include "script/script_test_util.h"
#include "script/xml_doc.h"

namespace {

using script_test::LogCapture;

// The body goes in unescaped, so it must already be well-formed XML or plain text without markup
// characters.
std::string el(const std::string &name, const std::string &body) {
  return "<" + name + ">" + body + "</" + name + ">";
}

// String arguments let a test put a value that is not a number into start or length; length is
// written first inside the element.
std::string area(const std::string &start, const std::string &length) {
  return el("changed_disk_area", el("length", length) + el("start", start));
}

std::string area(uint64_t start, uint64_t length) {
  return area(std::to_string(start), std::to_string(length));
}

std::string areas(const std::string &num, const std::string &entries) {
  return el("changed_disk_areas", el("num_areas", num) + entries);
}

// A disk element: key, capacity, file name, then the given children.
std::string disk(const std::string &key, const std::string &rest) {
  return el("disk", el("key", key) + el("capacityInKB", "1024") +
                        el("fileName", "[ds] vm/vm.vmdk") + rest);
}

// Tracking is on and skipped is off, so parse_disk goes on to read the change id; EXTRA, usually
// an areas list, follows the change id inside the disk.
std::string tracked(const std::string &change_id, const std::string &extra = "") {
  return el("changeTrackingEnabled", "true") +
         el("changeTrackingSkipped", "false") + el("changeId", change_id) + extra;
}

// STATE is not reset between parse calls within one test, which the change id test relies on; INFO
// is reset by parse_disk itself on each call.
struct ParseDiskTest : ::testing::Test {
  int parse(const std::string &xml) {
    xml_doc_ptr doc = read_script_answer(xml);
    EXPECT_TRUE(doc) << xml;
    // -2 marks an answer that did not even read as XML, so it never collides with parse_disk's -1.
    if (!doc) return -2;
    return parse_disk(xmlDocGetRootElement(doc.get()), &state, &info);
  }
  std::vector<std::pair<uint64_t, uint64_t>> map() const {
    std::vector<std::pair<uint64_t, uint64_t>> got;
    // Entries are stored in network order; ntohll turns each back so the pairs compare as plain
    // numbers.
    for (const changed_area &c : info.block_areas)
      got.emplace_back(ntohll(c.start), ntohll(c.length));
    return got;
  }
  LogCapture log;
  kdk_backup_state state;
  disk_info info;
};

TEST_F(ParseDiskTest, BlockMapBytesAreBigEndianStartThenLength) {
  ASSERT_EQ(parse(disk("2000", el("label", "Hard disk 1") +
                                   tracked("AAA", areas("1", area(1048576, 65536))))),
            0)
      << log.text();
  EXPECT_EQ(info.key, 2000u);
  EXPECT_EQ(info.capacityInKB, 1024u);
  EXPECT_EQ(info.fileName, "[ds] vm/vm.vmdk");
  EXPECT_EQ(info.label, "Hard disk 1");
  EXPECT_EQ(info.changeId, "AAA");
  ASSERT_EQ(info.block_areas.size(), 1u);
  // Sixteen bytes: start 1048576 (0x100000), then length 65536 (0x10000), each eight bytes with
  // the most significant first.
  const char expected[] = "\0\0\0\0\0\x10\0\0" "\0\0\0\0\0\x01\0\0";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.block_areas.data()), 16),
            std::string(expected, 16));
  EXPECT_EQ(info.total_changed_bytes, 65536u);
  EXPECT_EQ(info.changed_areas, 1u);
}

TEST_F(ParseDiskTest, BlockMapAscendsByStartAndCountsWhatIsListed) {
  // Out of order, one start twice, num_areas not matching the list.
  ASSERT_EQ(parse(disk("1", tracked("A", areas("9", area(0x300000000ull, 1024) +
                                                       area(4096, 512) + area(0, 2048) +
                                                       area(4096, 1536))))),
            0);
  // Equal starts of 4096 keep the answer's order (512 before 1536), and a num_areas of 9 neither
  // limits nor pads the map.
  std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, 2048}, {4096, 512}, {4096, 1536}, {0x300000000ull, 1024}};
  EXPECT_EQ(map(), want);
  EXPECT_EQ(info.changed_areas, 4u);
  EXPECT_EQ(info.total_changed_bytes, 2048u + 512u + 1536u + 1024u);
  // A start beyond 4 GiB: its high word lands in the entry's first bytes.
  const unsigned char *last = reinterpret_cast<const unsigned char *>(&info.block_areas[3]);
  // 0x300000000 is 3 times 2^32, so its eight big-endian bytes are 00 00 00 03 00 00 00 00: byte 3
  // holds the 3 and byte 7 a zero.
  EXPECT_EQ(last[3], 0x03);
  EXPECT_EQ(last[7], 0x00);
  // The stated count still reaches the debug log even though it disagrees with the list.
  EXPECT_TRUE(log.has("num_areas is 9"));
}

using Map = std::vector<std::pair<uint64_t, uint64_t>>;  // (start, length)

std::string listed(const Map &m) {
  std::string xml;
  for (const auto &[start, length] : m) xml += area(start, length);
  return xml;
}

// Map of the ascending starts of BUCKETS, each holding the lengths of the
// areas with that start in answer order.
Map by_bucket(const std::vector<std::vector<uint64_t>> &buckets, uint64_t stride) {
  // The bucket index times STRIDE gives the start, so bucket 0 is start 0 and bucket 2 with stride
  // 65536 is start 131072.
  Map m;
  for (size_t b = 0; b < buckets.size(); b++)
    for (uint64_t length : buckets[b]) m.emplace_back(b * stride, length);
  return m;
}

// The lengths tell areas of one start apart, so each case shows where the
// answer's order of equal starts survived.
TEST_F(ParseDiskTest, BlockMapAscendsWithEqualStartsInAnswerOrder) {
  // Starts at multiples of 2^32 need all 64 bits, so they check that the start compare uses the
  // full width.
  const uint64_t G = 1ull << 32;
  struct {
    const char *name;
    Map in, want;
  } cases[] = {
      {"in_order_with_equal_starts",
       {{0, 512}, {4096, 1024}, {4096, 512}, {8192, 2048}, {8192, 512}, {8 * G, 1}},
       {{0, 512}, {4096, 1024}, {4096, 512}, {8192, 2048}, {8192, 512}, {8 * G, 1}}},
      {"only_the_last_out_of_order",
       {{4096, 1}, {8192, 2}, {G, 3}, {0, 4}},
       {{0, 4}, {4096, 1}, {8192, 2}, {G, 3}}},
      {"only_the_first_out_of_order",
       {{G, 1}, {0, 2}, {4096, 3}, {8192, 4}},
       {{0, 2}, {4096, 3}, {8192, 4}, {G, 1}}},
      {"descending", {{3 * G, 1}, {2 * G, 2}, {G, 3}, {0, 4}},
       {{0, 4}, {G, 3}, {2 * G, 2}, {3 * G, 1}}},
      {"equal_starts_interleaved",
       {{8192, 1}, {0, 2}, {8192, 3}, {0, 4}, {4096, 5}, {8192, 6}, {0, 7}},
       {{0, 2}, {0, 4}, {0, 7}, {4096, 5}, {8192, 1}, {8192, 3}, {8192, 6}}},
      {"equal_start_after_an_out_of_order_one",
       {{4096, 1}, {0, 2}, {4096, 3}}, {{0, 2}, {4096, 1}, {4096, 3}}},
  };
  // Every case parses into the same fixture; parse_disk resets info each time, so no case sees an
  // earlier map.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A num_areas of 0 does not match the list on purpose; only the listed areas count.
    ASSERT_EQ(parse(disk("1", tracked("A", areas("0", listed(c.in))))), 0) << log.text();
    EXPECT_EQ(map(), c.want);
    uint64_t total = 0;
    // Sorting only reorders, so the total equals the sum of the input lengths.
    for (const auto &a : c.in) total += a.second;
    EXPECT_EQ(info.total_changed_bytes, total);
    EXPECT_EQ(info.changed_areas, c.in.size());
  }
}

// Long enough lists that the sort merges runs instead of only inserting.
TEST_F(ParseDiskTest, ThousandsOfAreasInOrderAndScattered) {
  // 3000 areas over 100 starts. Because 37 and 100 share no factor, i*37 mod 100 visits every
  // bucket once per 100 steps, giving each bucket 30 areas in a scrambled order.
  const size_t n = 3000, starts = 100;
  const uint64_t stride = 65536;
  Map in_order;
  std::vector<std::vector<uint64_t>> buckets(starts);
  Map scattered;
  for (size_t i = 0; i < n; i++) {
    // The lengths 512, 1024, 1536 and so on all differ, so each area can be told apart after
    // sorting.
    const uint64_t length = (i + 1) * 512;
    in_order.emplace_back((i / 3) * stride, length);  // runs of three equal starts
    const size_t b = (i * 37) % starts;
    scattered.emplace_back(b * stride, length);
    buckets[b].push_back(length);
  }
  ASSERT_EQ(parse(disk("1", tracked("A", areas("0", listed(in_order))))), 0);
  // The list is already ascending, so the map equals the input and no sort takes place.
  EXPECT_EQ(map(), in_order);
  ASSERT_EQ(parse(disk("1", tracked("A", areas("0", listed(scattered))))), 0);
  // Expected order: buckets ascending, and within each bucket its areas in the order they were
  // listed.
  EXPECT_EQ(map(), by_bucket(buckets, stride));
  EXPECT_EQ(info.changed_areas, n);
}

TEST_F(ParseDiskTest, EmptyAndRepeatedAreaLists) {
  // An empty list still replaces the map and yields zero areas.
  ASSERT_EQ(parse(disk("1", tracked("A", areas("0", "")))), 0);
  EXPECT_TRUE(info.block_areas.empty());
  EXPECT_EQ(info.changed_areas, 0u);
  // With two lists the last one is the map.
  ASSERT_EQ(parse(disk("1", tracked("A", areas("1", area(0, 512)) +
                                             areas("1", area(8192, 1024))))),
            0);
  // parse_block_map replaces block_areas and zeroes the total for each list, so the first list's
  // area and its 512 bytes are gone.
  EXPECT_EQ(map(), (std::vector<std::pair<uint64_t, uint64_t>>{{8192, 1024}}));
  EXPECT_EQ(info.total_changed_bytes, 1024u);
}

TEST_F(ParseDiskTest, ChangeIdJoinsTheDisksThatHaveOne) {
  ASSERT_EQ(parse(disk("2000", tracked("AAA"))), 0);
  // The fixture's state carries over, so the later disks add on to this value.
  EXPECT_EQ(state.change_id, "2000:AAA");
  // An empty change id adds nothing, and neither does the next disk, which has tracking off and no
  // changeId element.
  ASSERT_EQ(parse(disk("2001", tracked(""))), 0);
  ASSERT_EQ(parse(disk("2002", el("changeTrackingEnabled", "false"))), 0);
  ASSERT_EQ(parse(disk("2003", tracked("CCC"))), 0);
  EXPECT_EQ(state.change_id, "2000:AAA:2003:CCC");
}

TEST_F(ParseDiskTest, SkippedFlagReadOnlyWhenTrackingIsOn) {
  // With tracking off the skipped flag is never read, so its true value here is ignored; a missing
  // label element leaves label empty rather than failing the parse.
  ASSERT_EQ(parse(disk("1", el("changeTrackingEnabled", "false") +
                                el("changeTrackingSkipped", "true"))),
            0);
  EXPECT_EQ(info.changeTrackingEnabled, 0);
  EXPECT_EQ(info.changeTrackingSkipped, 0);
  EXPECT_FALSE(info.label.has_value());
  ASSERT_EQ(parse(disk("1", el("changeTrackingEnabled", "true") +
                                el("changeTrackingSkipped", "true"))),
            0);
  EXPECT_EQ(info.changeTrackingSkipped, 1);
}

// A disk that parse_disk must refuse, with the log text that names why.
struct Refused {
  const char *name;
  std::string xml;
  const char *logged;
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

// Disks that end the parse, each with the line that names the reason.
const Refused refused[] = {
    {"no_key", el("disk", el("capacityInKB", "1") + el("fileName", "f")),
     "oxml_get_ulong failed."},
    {"no_capacity", el("disk", el("key", "1") + el("fileName", "f")),
     "oxml_get_ulong failed."},
    {"no_file_name", el("disk", el("key", "1") + el("capacityInKB", "1")),
     "oxml_get_string failed."},
    {"no_tracking_flag", disk("1", ""), "oxml_get_bool failed."},
    {"tracking_flag_not_boolean", disk("1", el("changeTrackingEnabled", "perhaps")),
     "oxml_get_bool failed."},
    {"tracking_on_without_skipped_flag", disk("1", el("changeTrackingEnabled", "true")),
     "changeTrackingSkipped field not present or valid."},
    {"areas_without_num_areas",
     disk("1", tracked("A", el("changed_disk_areas", area(0, 512)))),
     "oxml_get_ulong num_areas failed."},
    {"area_without_length",
     disk("1", tracked("A", areas("1", el("changed_disk_area", el("start", "0"))))),
     "oxml_get_ull ca length failed."},
    {"area_with_bad_start", disk("1", tracked("A", areas("1", area("x", "512")))),
     "oxml_get_ull ca start failed."},
};

class ParseDiskRefused : public ParseDiskTest,
                         public ::testing::WithParamInterface<Refused> {};

// no_key and no_capacity share a log line, so for them only the -1 result is checked.
TEST_P(ParseDiskRefused, Refused) {
  EXPECT_EQ(parse(GetParam().xml), -1);
  EXPECT_TRUE(log.has(GetParam().logged)) << log.text();
}

// Test names come from the name field, which must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(Disks, ParseDiskRefused, ::testing::ValuesIn(refused),
                         [](const auto &info) { return info.param.name; });

TEST(ChangedAreas, CompareByStart) {
  // The lengths run opposite to the starts, so only the start decides: the lower start gives 1,
  // meaning it sorts first.
  changed_disk_area low{4096, 0}, high{512, 1ull << 40};
  EXPECT_EQ(compare_changed_areas(low, high), 1);
  EXPECT_EQ(compare_changed_areas(high, low), -1);
  EXPECT_EQ(compare_changed_areas(low, low), 0);
}

TEST(ChangedAreas, InitDiskInfoClearsEverything) {
  disk_info d;
  d.key = 5;
  d.fileName = "x";
  d.label = "l";
  d.block_areas.push_back({1, 2});
  d.changed_areas = 1;
  d.changeTrackingEnabled = 1;
  // Assigns a value-initialized disk_info, so every field set above goes back to its default.
  init_disk_info(&d);
  EXPECT_EQ(d.key, 0u);
  EXPECT_TRUE(d.fileName.empty());
  EXPECT_FALSE(d.label.has_value());
  EXPECT_TRUE(d.block_areas.empty());
  EXPECT_EQ(d.changed_areas, 0u);
  EXPECT_EQ(d.changeTrackingEnabled, 0);
}

}  // namespace
