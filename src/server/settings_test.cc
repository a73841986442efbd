/*
 * Tests read_settings without touching the process's environment. The read helper wraps a map as
 * the lookup, and the tests cover three outcomes: nothing set, one accepted value, and one refused
 * value with its exact message. Each table case sets a single variable, leaving the others at
 * their defaults.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace server {
namespace {

result<server_settings> read(const std::map<std::string, std::string>& environment) {
  // A missing name gives nullptr while an empty value gives "", so the two stay distinct. The
  // pointer refers into the map, which outlives the call.
  return read_settings([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(Settings, DefaultsWhenNothingIsSet) {
  result<server_settings> read_back = read({});
  ASSERT_TRUE(read_back.ok()) << read_back.error().message();
  EXPECT_EQ(read_back->evaluators, 0u);  // automatic
  // This value and the next come from persist::compaction_settings, so changing those defaults
  // breaks this test.
  EXPECT_EQ(read_back->compact_idle_ms, 2000u);
  EXPECT_EQ(read_back->compact_min_bytes, 4096u);
}

// Both ends of a range are accepted, and so are leading zeros: "007" gives 7.
TEST(Settings, TakesWholeNumbersWithinTheRange) {
  const struct {
    const char* name;
    const char* text;
    uint64_t server_settings::*field;
    uint64_t value;
  } cases[] = {
      {"VALUE_EVALUATORS", "1", &server_settings::evaluators, 1},
      {"VALUE_EVALUATORS", "64", &server_settings::evaluators, 64},
      {"VALUE_EVALUATORS", "007", &server_settings::evaluators, 7},
      {"VALUE_COMPACT_IDLE_MS", "0", &server_settings::compact_idle_ms, 0},
      {"VALUE_COMPACT_IDLE_MS", "86400000", &server_settings::compact_idle_ms, 86'400'000},
      {"VALUE_COMPACT_MIN_BYTES", "1099511627776", &server_settings::compact_min_bytes,
       uint64_t{1} << 40},
  };
  for (const auto& c : cases) {
    result<server_settings> read_back = read({{c.name, c.text}});
    ASSERT_TRUE(read_back.ok()) << c.name << "=" << c.text << ": " << read_back.error().message();
    EXPECT_EQ((*read_back).*c.field, c.value) << c.name << "=" << c.text;
  }
}

// The twenty-digit value is 2^64, which would wrap to 0 and pass the range if the parser did not
// stop before multiplying. For "10000000000000" it stops at the ninth digit, as 10000000 >
// 86400000 / 10.
TEST(Settings, RefusesAnythingElseNamingTheSettingAndItsRange) {
  const struct {
    const char* name;
    const char* text;
    const char* range;
  } cases[] = {
      {"VALUE_EVALUATORS", "0", "from 1 to 64"},
      {"VALUE_EVALUATORS", "65", "from 1 to 64"},
      {"VALUE_EVALUATORS", "two", "from 1 to 64"},
      {"VALUE_EVALUATORS", "", "from 1 to 64"},
      {"VALUE_EVALUATORS", " 3", "from 1 to 64"},
      {"VALUE_EVALUATORS", "+3", "from 1 to 64"},
      {"VALUE_EVALUATORS", "3x", "from 1 to 64"},
      {"VALUE_COMPACT_IDLE_MS", "10000000000000", "from 0 to 86400000"},
      {"VALUE_COMPACT_IDLE_MS", "-1", "from 0 to 86400000"},
      {"VALUE_COMPACT_IDLE_MS", "2e3", "from 0 to 86400000"},
      {"VALUE_COMPACT_IDLE_MS", "99999999999999999999999", "from 0 to 86400000"},
      {"VALUE_COMPACT_MIN_BYTES", "18446744073709551616", "from 0 to 1099511627776"},
      {"VALUE_COMPACT_MIN_BYTES", "0x10", "from 0 to 1099511627776"},
  };
  for (const auto& c : cases) {
    result<server_settings> read_back = read({{c.name, c.text}});
    ASSERT_FALSE(read_back.ok()) << c.name << "=" << c.text;
    EXPECT_EQ(read_back.error().message(), std::string(c.name) + " must be a whole number " +
                                               c.range + ", not '" + c.text + "'");
  }
}

}  // namespace
}  // namespace server
