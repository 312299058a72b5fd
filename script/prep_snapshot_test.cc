/*
 * Runs parse_backup_prep_snapshot over a table of answers, one test per case: it must return 0 and
 * store the moref only where a complete snapshot element holds a non-empty snap_moref, even beside
 * an error, and otherwise return -1 with snap_moref left without a value.
 */
#include "script/prep_snapshot.h"

#include <gtest/gtest.h>

#include "script/backup_state.h"

namespace {

struct SnapshotCase {
  const char *name;
  const char *text;       // null: no answer at all
  const char *snapshot;   // null: none found
};

// Lets gtest show a failing case by its name rather than its raw field values.
void PrintTo(const SnapshotCase &c, std::ostream *os) { *os << c.name; }

// The snapshot is found in answers that are otherwise of no use.
const SnapshotCase cases[] = {
    {"failed_call_with_snapshot",
     "<keldrake_response><keldrake_error><error_message>late</error_message></keldrake_error>"
     "<snapshot><snap_moref>snapshot-7</snap_moref></snapshot></keldrake_response>",
     "snapshot-7"},
    {"snapshot_without_the_rest",
     "<r><snapshot><snap_moref>snapshot-9</snap_moref></snapshot></r>", "snapshot-9"},
    {"no_snapshot", "<r><vm_info><vm_moref>vm-1</vm_moref></vm_info></r>", nullptr},
    {"empty_moref", "<r><snapshot><snap_moref></snap_moref></snapshot></r>", nullptr},
    {"cut_answer", "<r><snapshot><snap_moref>snapshot-3</snap", nullptr},
    {"no_answer", nullptr, nullptr},
};

class PrepSnapshot : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(PrepSnapshot, FoundOnlyWhereTheAnswerNamesOne) {
  const SnapshotCase &c = GetParam();
  kdk_backup_state state;
  std::optional<std::string> text;
  // A null text stays an empty optional, so no_answer passes no answer at all rather than an empty
  // string.
  if (c.text) text = c.text;
  EXPECT_EQ(parse_backup_prep_snapshot(text, &state), c.snapshot ? 0 : -1);
  if (c.snapshot)
    EXPECT_EQ(state.snap_moref, std::optional<std::string>(c.snapshot));
  else
    EXPECT_FALSE(state.snap_moref.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepSnapshot, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<SnapshotCase> &i) {
                           // The case name becomes the test name's suffix, so each must be unique
                           // and made only of letters, digits and underscores.
                           return std::string(i.param.name);
                         });

}  // namespace
