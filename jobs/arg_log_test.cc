/*
 * Runs masked_arguments over a table of command lines and compares the result word for word with
 * the expected log text. Each case gives only the words after argv[0]; the test puts a fixed
 * program path in front of both the input and the expected list. The case label serves as the test
 * name and as the printed value, so password-like bytes do not show in the output.
 */
#include "jobs/arg_log.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct MaskCase {
  const char *label;
  std::vector<std::string> args;      // after argv[0]
  std::vector<std::string> expected;  // what the log shows for them
};

// Test names and failures show the label, not the bytes.
void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.label; }


class ArgLogTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ArgLogTest, PasswordValuesAreMaskedInEverySpelling) {
  const MaskCase &c = GetParam();
  std::vector<std::string> words = {"/opt/x/keldrake"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  std::vector<char *> argv;
  // The pointers come from the strings in words, so words must outlive argv; a trailing null
  // mirrors a real argv, but argc leaves it out.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> expected = {"/opt/x/keldrake"};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  // The program path must come back unchanged, because index 0 is never scanned as an option.
  EXPECT_EQ(masked_arguments(static_cast<int>(words.size()), argv.data()), expected);
}

// M is an array rather than the macro itself, so it can sit directly in braced lists and be added
// to std::string.
const char M[] = PASSWORD_MASK;

// Each label becomes a test name, so labels must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Spellings, ArgLogTest,
    ::testing::Values(
        MaskCase{"long_next_word", {"--server", "vc", "--password", "c2Vj"},
                 {"--server", "vc", "--password", M}},
        MaskCase{"long_equals", {"--password=c2Vj", "--username", "u"},
                 {std::string("--password=") + M, "--username", "u"}},
        MaskCase{"long_equals_empty", {"--password="}, {std::string("--password=") + M}},
        MaskCase{"unique_prefix", {"--pass", "c2Vj", "--passw=c2Vj"},
                 {"--pass", M, std::string("--passw=") + M}},
        MaskCase{"ambiguous_prefix_still_masked", {"--p", "c2Vj"}, {"--p", M}},
        MaskCase{"short_next_word", {"-p", "c2Vj"}, {"-p", M}},
        MaskCase{"short_joined", {"-pc2Vj"}, {std::string("-p") + M}},
        MaskCase{"cluster_after_flagless_letter", {"-hpc2Vj", "-Vp", "c2Vj"},
                 {std::string("-hp") + M, "-Vp", M}},
        MaskCase{"guest_long", {"--GOSpassword", "Z3Vl", "--GOSp=Z3Vl"},
                 {"--GOSpassword", M, std::string("--GOSp=") + M}},
        MaskCase{"guest_short", {"-n", "Z3Vl", "-nZ3Vl"}, {"-n", M, std::string("-n") + M}},
        MaskCase{"guest_ambiguous_prefix", {"--GOS", "Z3Vl"}, {"--GOS", M}},
        MaskCase{"value_that_looks_like_an_option", {"--password", "-pX", "after"},
                 {"--password", M, "after"}},
        MaskCase{"masked_word_that_is_itself_the_option", {"-p", "--password", "c2Vj"},
                 {"-p", M, M}},
        MaskCase{"after_a_non_option_word", {"stray", "--password", "c2Vj"},
                 {"stray", "--password", M}},
        MaskCase{"option_at_the_end", {"--password"}, {"--password"}},
        MaskCase{"p_as_the_value_of_another_letter", {"-sp", "-Up", "-tpX"},
                 {"-sp", "-Up", "-tpX"}},
        // The parser would take "-p" as the name; the log masks one word too
        // many rather than one too few.
        MaskCase{"value_spelled_like_the_option", {"--newname", "-p", "vm1"},
                 {"--newname", "-p", M}},
        MaskCase{"other_options_untouched",
                 {"--pool", "rp", "--server=vc", "--GOSusername", "g", "-u", "user", "--",
                  "-x"},
                 {"--pool", "rp", "--server=vc", "--GOSusername", "g", "-u", "user", "--",
                  "-x"}}),
    [](const ::testing::TestParamInfo<MaskCase> &p) { return std::string(p.param.label); });

}  // namespace
