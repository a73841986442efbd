#include "store/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace store {
namespace {

struct Stored {
  store_key key;
  double value;
};

struct RecordCase {
  std::string text;
  std::vector<Stored> listed;  // key_list afterwards, with each key's value
};

// Names each case by its text in test output.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class RecordTest : public ::testing::TestWithParam<RecordCase> {
 protected:
  void SetUp() override { reset_store(); }
  void TearDown() override { reset_store(); }
};

TEST_P(RecordTest, StoresExactlyTheRecordsKeys) {
  const RecordCase& c = GetParam();
  apply_record(c.text);
  ASSERT_EQ(key_count(), static_cast<int32_t>(c.listed.size())) << c.text;
  for (size_t i = 0; i < c.listed.size(); ++i) {
    EXPECT_EQ(key_list()[i], c.listed[i].key) << c.text << " entry " << i;
    EXPECT_EQ(get_value(c.listed[i].key), c.listed[i].value) << c.text << " entry " << i;
  }
}

const double kTenth = static_cast<double>(0.1f);

INSTANTIATE_TEST_SUITE_P(
    Records, RecordTest,
    ::testing::Values(
        RecordCase{"|1|2|3|=2.5;", {{{1, 2, 3}, 2.5}}},
        RecordCase{"|1|2|3||4|5|6|=7;", {{{1, 2, 3}, 7}, {{4, 5, 6}, 7}}},
        RecordCase{"|1|2|3|4|5|6|7|=9;", {{{1, 2, 3}, 9}, {{5, 6, 7}, 9}}},
        RecordCase{"=7;|1|2|3|", {{{1, 2, 3}, 7}}}, RecordCase{"|1|2|3|=1;=2;", {{{1, 2, 3}, 2}}},
        RecordCase{"| 4|-2|x|=0.1;", {{{4, -2, 0}, kTenth}}},
        RecordCase{"|1|2|3|=16777217;", {{{1, 2, 3}, 16777216}}},
        RecordCase{"|1|2|3|=abc;", {{{1, 2, 3}, 0}}}, RecordCase{"|1|2|3|=;", {{{1, 2, 3}, 0}}},
        RecordCase{"|1|2|3|=2.5;\n", {{{1, 2, 3}, 2.5}}},
        RecordCase{"|1|2|3|=2.5;\r\n", {{{1, 2, 3}, 2.5}}}, RecordCase{"x", {}}, RecordCase{"", {}},
        RecordCase{"|1|2|=5;", {}}, RecordCase{"|1|2|3|4|=5;", {{{1, 2, 3}, 5}}},
        // Long fields and value texts are read whole.
        RecordCase{"|1|2|3|=12345.500000;", {{{1, 2, 3}, 12345.5}}},
        RecordCase{"|0000000001|0000000002|0000000003|=-100.250000;", {{{1, 2, 3}, -100.25}}},
        RecordCase{"|0|0|-12|=-0.500000;", {{{0, 0, -12}, -0.5}}},
        // Without a ";" after the last "=", the value runs to the end of the text.
        RecordCase{"|1|2|3|=4.5", {{{1, 2, 3}, 4.5}}},
        RecordCase{"|1|2|3|;=4.5", {{{1, 2, 3}, 4.5}}},
        // Delimiters but no "=": nothing is stored.
        RecordCase{"|1|2|3|4.5;", {}},
        // Every complete group is a key, however many there are.
        RecordCase{"|1|1|1||1|1|2||1|1|3||1|1|4||1|1|5||1|1|6||1|1|7||1|1|8||1|1|9|=1;",
                   {{{1, 1, 1}, 1},
                    {{1, 1, 2}, 1},
                    {{1, 1, 3}, 1},
                    {{1, 1, 4}, 1},
                    {{1, 1, 5}, 1},
                    {{1, 1, 6}, 1},
                    {{1, 1, 7}, 1},
                    {{1, 1, 8}, 1},
                    {{1, 1, 9}, 1}}},
        // Hexadecimal floating forms, and values beyond binary32 precision.
        RecordCase{"|1|2|3|=0x1.8p1;", {{{1, 2, 3}, 3}}},
        RecordCase{"|1|2|3|=1e-50;", {{{1, 2, 3}, 0}}},
        // The text ends at its first zero byte.
        RecordCase{std::string("|1|2|3|=1;\0|4|5|6|=2;", 21), {{{1, 2, 3}, 1}}},
        // A key outside the table is ignored; the others in the record are stored.
        RecordCase{"|0|0|-1001||0|0|1|=3;", {{{0, 0, 1}, 3}}}));

TEST(IntField, ReadsLikeAtoiWithoutOverflow) {
  struct Case {
    std::string field;
    int32_t value;
  } cases[] = {
      {"12", 12},
      {" 1", 1},
      {"\t-7", -7},
      {"+8", 8},
      {"x", 0},
      {"", 0},
      {"3x", 3},
      {"- 3", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      // atoi on this platform keeps the low 32 bits of strtol's long result,
      // which saturates at the 64-bit limits.
      {"4294967297", 1},
      {"99999999999999999999", -1},
      {"-99999999999999999999", 0},
      {"9223372036854775807", -1},
  };
  for (const Case& c : cases) {
    std::string text = "|" + c.field + "|";
    EXPECT_EQ(int_field(text, 0, text.size() - 1), c.value) << '"' << c.field << '"';
  }
}

TEST(ValueField, RoundsToBinary32IncludingBeyondItsRange) {
  struct Case {
    std::string text;
    float value;
  } cases[] = {
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"0x1.fffffefffffffp127", std::numeric_limits<float>::max()},
      {"0x1.ffffffp127", std::numeric_limits<float>::infinity()},
      {"inf", std::numeric_limits<float>::infinity()},
      {"-infinity", -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    std::string text = "=" + c.text + ";";
    EXPECT_EQ(value_field(text, 0, text.size() - 1), c.value) << c.text;
  }
  std::string nan_text = "=-nan;";
  float nan = value_field(nan_text, 0, nan_text.size() - 1);
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_TRUE(std::signbit(nan));
}

TEST(ApplyRecord, ReportsWhatChanged) {
  reset_store();
  record_effect first = apply_record("|1|2|3||1|2|4|=1;");
  EXPECT_EQ(first.keys_added, 2);
  EXPECT_FALSE(first.listed_values_changed);
  record_effect same = apply_record("|1|2|3|=1;");
  EXPECT_EQ(same.keys_added, 0);
  EXPECT_FALSE(same.listed_values_changed);
  record_effect changed = apply_record("|1|2|3|=2;");
  EXPECT_TRUE(changed.listed_values_changed);
  // A new key that aliases a listed one changes what the listed one reads.
  apply_record("|0|10|0|=1;");
  record_effect alias = apply_record("|1|0|0|=5;");
  EXPECT_EQ(alias.keys_added, 1);
  EXPECT_TRUE(alias.listed_values_changed);
  reset_store();
}

}  // namespace
}  // namespace store
