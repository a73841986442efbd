/*
 * Tests the record checker's verdicts by feeding it plain text, since a verdict depends only on
 * the bytes fed so far. A table of single lines pins the grammar through first_bad_line, which
 * runs feed and finish in one go. The other tests pin line numbering, the unchecked tail, the
 * early bad-line signal and the length limit. Some drive a record_checker by hand, in pieces, to
 * show that its state carries over between feeds.
 */
#include "persist/record_check.h"

#include <gtest/gtest.h>

#include <string>

#include "common/gcc12_restrict.h"
#include "persist/record_line.h"

namespace persist {
namespace {

struct line_case {
  const char* line;  // without its line feed
  bool well_formed;
};

class RecordCheckLine : public testing::TestWithParam<line_case> {};

TEST_P(RecordCheckLine, JudgesOneCompleteLine) {
  const line_case& c = GetParam();
  std::string plain = std::string(c.line) + "\n";
  EXPECT_EQ(first_bad_line(plain), c.well_formed ? 0u : 1u) << c.line;
}

// A refusal may come late: in "infin;" five letters match, but at ";" the count is 5, neither 3
// (inf) nor 8 (infinity).
INSTANTIATE_TEST_SUITE_P(
    Lines, RecordCheckLine,
    testing::Values(
        // What this server and older installations write.
        line_case{"|1|2|3|=2.500000;", true}, line_case{"|0|0|-12|=-0.500000;", true},
        line_case{"|-2147483648|2147483647|0|=340282346638528859811704183484516925440.000000;",
                  true},
        line_case{"|1|2|3|=inf;", true}, line_case{"|1|2|3|=-inf;", true},
        line_case{"|1|2|3|=nan;", true}, line_case{"|1|2|3|=-nan;", true},
        line_case{"|1|2|3||4|5|6|=7.000000;", true}, line_case{"|1|2|3|=2.500000;\r", true},
        line_case{"", true}, line_case{"\r", true},
        // Numbers as a person may write them.
        line_case{"|+1|-2|3|=+12;", true}, line_case{"|1|2|3|=.5;", true},
        line_case{"|1|2|3|=5.;", true}, line_case{"|1|2|3|=-1.5e3;", true},
        line_case{"|1|2|3|=1E+7;", true}, line_case{"|1|2|3|=INFINITY;", true},
        line_case{"|1|2|3|=NaN;", true},
        // Not records.
        line_case{"|1|2|3|=;", false}, line_case{"|1|2|3|=2.5", false},
        line_case{"|1|2|=2.5;", false}, line_case{"|1|2|3|4|=2.5;", false},
        line_case{"|1||3|=2.5;", false}, line_case{"| 1|2|3|=2.5;", false},
        line_case{"|1|2|3|=2.5; ", false}, line_case{"|1|2|3|= 2.5;", false},
        line_case{"|1|2|3|=0x1p3;", false}, line_case{"|1|2|3|=1e;", false},
        line_case{"|1|2|3|=.;", false}, line_case{"|1|2|3|=infin;", false},
        line_case{"|1|2|3|=nanx;", false}, line_case{"|1|2|3|=2.5;;", false},
        line_case{"=2.5;|1|2|3|", false}, line_case{"|-|2|3|=1;", false},
        line_case{"x|1|2|3|=1;", false}, line_case{"\r\r", false},
        line_case{"|1|2|3|=1;\r\r", false}, line_case{"|1|2|\x01|=1;", false}));

TEST(RecordCheck, NamesTheFirstBadCompleteLine) {
  EXPECT_EQ(first_bad_line("|1|2|3|=1.000000;\n\n|4|5|6|=x;\n|7|8|9|=y;\n"), 3u);
  EXPECT_EQ(first_bad_line(""), 0u);
}

TEST(RecordCheck, IgnoresTheLastPieceWithoutLineFeed) {
  EXPECT_EQ(first_bad_line("|1|2|3|=1.000000;\n|4|5|6|=1."), 0u);
  // The stray byte puts the checker in its bad state, but finish looks only at the tail's length.
  EXPECT_EQ(first_bad_line("|1|2|3|=1.000000;\n\x7f"), 0u);
}

// The line that goes on is known bad as soon as no byte can make it a
// record: never for the start of one, whatever is cut off.
TEST(RecordCheck, TellsALineThatGoesOnWhenItCanNoLongerBeARecord) {
  // Two groups, signs, a fraction and an exponent take the cuts through most of the states a valid
  // line passes.
  const std::string record = "|1|-2|3||4|5|6|=-7.250000e+1;";
  for (size_t cut = 0; cut <= record.size(); ++cut) {
    record_checker checker;
    checker.feed("|9|9|9|=1;\n" + record.substr(0, cut));
    EXPECT_FALSE(checker.line_going_bad()) << cut;
  }
  for (const char* going_bad : {"x", "|1|2|x", "|1|2|3|=", "|1|2|3|=1;x", "|1|2|3|4"}) {
    record_checker checker;
    checker.feed(going_bad);
    // After "=" a number may still follow; the other pieces already hold a byte that no record
    // allows there.
    bool bad_at_end = std::string_view(going_bad) != "|1|2|3|=";
    EXPECT_EQ(checker.line_going_bad(), bad_at_end) << going_bad;
  }
  record_checker long_line;
  // Digits alone never break the grammar, so only the length, 8 + 4096 bytes, condemns this line.
  long_line.feed("|1|2|3|=" + std::string(kLongestReadLine, '1'));
  EXPECT_TRUE(long_line.line_going_bad());
  // Neither a line feed nor finish has come, so no bad line is recorded yet.
  EXPECT_TRUE(long_line.sound());
}

// A line is well-formed only up to kLongestReadLine bytes before its line
// feed, also when its value text is long; a tail only matters beyond that.
TEST(RecordCheck, RefusesLinesLongerThanReadersHold) {
  // Gives exactly length bytes: 8 of prefix, length - 10 zeros, then "5;". A length below 10 would
  // wrap the unsigned subtraction.
  auto padded = [](size_t length) {
    std::string line = "|1|2|3|=";
    line += std::string(length - line.size() - 2, '0');
    return line + "5;";
  };
  ASSERT_EQ(padded(kLongestReadLine).size(), kLongestReadLine);
  // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
  VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  const struct {
    std::string plain;
    // An overlong tail is numbered one past the complete lines: 2 after one record.
    uint64_t first_bad;
  } cases[] = {
      {padded(300) + "\n", 0},
      {padded(kLongestReadLine) + "\n", 0},
      {padded(kLongestReadLine) + "\r\n", 1},  // the CR counts
      {padded(kLongestReadLine + 1) + "\n", 1},
      {"\n" + padded(kLongestReadLine + 1) + "\n|1|2|3|=1;\n", 2},
      {"|1|2|3|=1;\n" + padded(kLongestReadLine), 0},
      {"|1|2|3|=1;\n" + padded(kLongestReadLine + 1), 2},
      {"|1|2|3|=1;\n" + std::string(kLongestReadLine + 1, 'x'), 2},
  };
  VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
  for (const auto& c : cases) {
    EXPECT_EQ(first_bad_line(c.plain), c.first_bad) << c.plain.size() << " bytes";
    record_checker by_byte;
    for (char ch : c.plain) by_byte.feed(std::string_view(&ch, 1));
    by_byte.finish();
    EXPECT_EQ(by_byte.first_bad_line(), c.first_bad) << c.plain.size() << " bytes, by byte";
  }
}

TEST(RecordCheck, GivesTheSameVerdictWhateverTheSplit) {
  const std::string plain = "|1|2|3|=1.000000;\r\n|4|5|6||7|8|9|=-inf;\n|1|2|3|=2.5e;\n";
  for (size_t cut = 0; cut <= plain.size(); ++cut) {
    record_checker checker;
    checker.feed(plain.substr(0, cut));
    checker.feed(plain.substr(cut));
    EXPECT_EQ(checker.first_bad_line(), 3u) << cut;
    // A bad line is still counted as complete.
    EXPECT_EQ(checker.complete_lines(), 3u);
  }
}

}  // namespace
}  // namespace persist
