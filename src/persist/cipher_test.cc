/*
 * Checks the store file's cipher and the record lines it carries. The cipher table is run in both
 * directions, and each plain text is also enciphered in two pieces at each possible cut. The
 * record-line tests use snprintf as the reference for append_line, first on chosen edge values,
 * then on pseudo-random ones. The generators have fixed seeds, so a failing value comes up again
 * on the next run.
 */
#include "persist/cipher.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "persist/record_line.h"

namespace persist {
namespace {

using namespace std::string_literals;

// disk serves twice, as the output expected of encipher and as the input given to decipher.
struct CipherCase {
  const char* what;
  std::string plain;
  std::string key;
  uint64_t offset;  // of the plain's first byte in the stream
  std::string disk;
};

// In the offset row, 4 mod 3 = 1, so the key starts at its 'y': 'a' (0x61) XOR 'y' (0x79) gives
// 0x18. The literal with 0x00 needs its s suffix, since a plain C string would end at that byte,
// and "\x1B" stands apart from "b" because b would be read as another hex digit.
const CipherCase kCipherCases[] = {
    {"empty store", "", "qwertyuio", 0, ""},
    {"cipher 0x0A takes two bytes", "\x0B", "\x01", 0, "\x0D\x0A"},
    {"lone cipher 0x0D", "\x0C", "\x01", 0, "\x0D"},
    {"cipher 0x0D 0x0A", "\x0C\x0B", "\x01", 0, "\x0D\x0D\x0A"},
    {"cipher 0x0D at the end", "a\x0C", "\x01", 0, "`\x0D"},
    {"cipher 0x1A is ordinary",
     "\x1B"
     "b",
     "\x01", 0,
     "\x1A"
     "c"},
    {"cipher 0x00 is ordinary", "xy", "xz", 0, "\x00\x03"s},
    {"key position from the offset", "abcd", "xyz", 4, "\x18\x18\x1B\x1D"},
    {"a record line", "|1|2|3|=2.5;\n", "qwertyuio", 0,
     "\x0D\x46\x19\x40\x08\x4A\x09\x54\x5D\x5F\x42\x5E\x78"},
    {"the same line appended after 5 bytes", "|1|2|3|=2.5;\n", "qwertyuio", 5,
     "\x05\x44\x15\x5D\x0D\x44\x19\x4F\x46\x57\x40\x52\x65"},
};

TEST(Cipher, EnciphersRendersAndReadsBack) {
  for (const CipherCase& c : kCipherCases) {
    std::string disk;
    encipher(c.plain, c.key, c.offset, &disk);
    EXPECT_EQ(disk, c.disk) << c.what;
    std::string plain;
    // Reads the table's bytes, not encipher's output, so matching mistakes in the two functions
    // cannot cancel out.
    decipher(c.disk, c.key, c.offset, &plain);
    EXPECT_EQ(plain, c.plain) << c.what;
    // Pieces enciphered at their own offsets concatenate to the whole: what
    // an append relies on.
    for (size_t cut = 0; cut <= c.plain.size(); ++cut) {
      std::string pieces;
      encipher(c.plain.substr(0, cut), c.key, c.offset, &pieces);
      // The second piece starts cut bytes further into the stream, which keeps the key in step.
      // Both calls append to the same string.
      encipher(c.plain.substr(cut), c.key, c.offset + cut, &pieces);
      EXPECT_EQ(pieces, c.disk) << c.what << ", cut at " << cut;
    }
  }
}

// The reference text. snprintf returns the length it needed even when it cuts the text short, so
// the second check proves that the line fitted with its terminating zero.
std::string printf_line(store::store_key key, double value) {
  char line[kLongestLine + 1];
  int length = std::snprintf(line, sizeof line, "|%i|%i|%i|=%f;\n", key.a, key.b, key.c, value);
  EXPECT_GT(length, 0);
  EXPECT_LT(static_cast<size_t>(length), sizeof line);
  return line;
}

std::string rendered(store::store_key key, double value) {
  std::string line;
  append_line(key, value, &line);
  return line;
}

TEST(RecordLine, IsWhatPrintfWrites) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    store::store_key key;
    double value;
  } cases[] = {
      {{1, 2, 3}, 2.5},
      {{0, 0, -12}, -0.5},
      {{0, 0, 0}, 0.0000004},  // six decimals: 0.000000
      {{0, 0, 0}, -0.0},
      {{0, 0, 1}, 0.0078125},  // halfway between two six-decimal texts
      {{0, 0, 2}, 0.0234375},
      {{9, 9, 99999}, FLT_MAX},
      {{9, 9, 99999}, -FLT_MAX},
      {{0, 0, 3}, FLT_TRUE_MIN},
      {{0, 0, 4}, kInf},
      {{0, 0, 5}, -kInf},
      {{0, 0, 6}, kNaN},
      {{0, 0, 7}, -kNaN},
      // The longest line there is.
      {{INT_MIN, INT_MIN, INT_MIN}, -DBL_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(c.key, c.value), printf_line(c.key, c.value)) << c.value;
  }
  // Three keys of 11 characters, four bars, the equals sign, 317 characters for -DBL_MAX (sign,
  // 309 digits, point, six decimals) and the final two make 357.
  EXPECT_EQ(rendered({INT_MIN, INT_MIN, INT_MIN}, -DBL_MAX).size(), kLongestLine);
  // Spelled out because a comparison with printf alone would accept whatever the C library writes
  // for a NaN.
  EXPECT_EQ(rendered({0, 0, 6}, kNaN), "|0|0|6|=nan;\n");
  EXPECT_EQ(rendered({0, 0, 7}, -kNaN), "|0|0|7|=-nan;\n");
}

TEST(RecordLine, IsWhatPrintfWritesForAnyBinary32) {
  // Every value in the store has been rounded to binary32.
  std::mt19937 bits(20240501);
  for (int i = 0; i < 200'000; ++i) {
    // Raw bit patterns reach subnormals, infinities and NaNs as well as ordinary numbers.
    uint32_t pattern = static_cast<uint32_t>(bits());
    float value;
    std::memcpy(&value, &pattern, sizeof value);
    store::store_key key{static_cast<int32_t>(bits()), 0, -7};
    ASSERT_EQ(rendered(key, value), printf_line(key, value)) << std::hexfloat << value;
  }
}

TEST(RecordLine, IsWhatPrintfWritesAtRoundingTiesAndForAnyBinary64) {
  // k / 128 has seven decimals when k is odd, the last a 5: a tie that
  // printf breaks to the even neighbour.
  for (int k = -100'000; k <= 100'000; ++k) {
    // Dividing by a power of two is exact here, so the ties are real: 1/128 = 0.0078125 becomes
    // 0.007812, and 3/128 = 0.0234375 becomes 0.023438.
    double value = k / 128.0;
    ASSERT_EQ(rendered({0, 0, 0}, value), printf_line({0, 0, 0}, value)) << value;
  }
  std::mt19937_64 bits(7);
  std::uniform_real_distribution<double> moderate(-1e7, 1e7);
  for (int i = 0; i < 100'000; ++i) {
    uint64_t pattern = bits();
    double any;
    std::memcpy(&any, &pattern, sizeof any);
    // Uniform bit patterns spread over all exponents and seldom land on everyday magnitudes, so
    // these are drawn separately.
    double near = moderate(bits);
    ASSERT_EQ(rendered({0, 0, 0}, any), printf_line({0, 0, 0}, any)) << std::hexfloat << any;
    ASSERT_EQ(rendered({0, 0, 0}, near), printf_line({0, 0, 0}, near)) << std::hexfloat << near;
  }
}

}  // namespace
}  // namespace persist
