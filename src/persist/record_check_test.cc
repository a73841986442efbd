#include "persist/record_check.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(first_bad_line("|1|2|3|=1.000000;\n\x7f"), 0u);
}

TEST(RecordCheck, GivesTheSameVerdictWhateverTheSplit) {
  const std::string plain = "|1|2|3|=1.000000;\r\n|4|5|6||7|8|9|=-inf;\n|1|2|3|=2.5e;\n";
  for (size_t cut = 0; cut <= plain.size(); ++cut) {
    record_checker checker;
    checker.feed(plain.substr(0, cut));
    checker.feed(plain.substr(cut));
    EXPECT_EQ(checker.first_bad_line(), 3u) << cut;
    EXPECT_EQ(checker.complete_lines(), 3u);
  }
}

}  // namespace
}  // namespace persist
