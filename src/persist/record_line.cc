#include "persist/record_line.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace persist {
namespace {

// Writes a line into a buffer of kLongestLine characters (kLongestJournalLine
// for a journal line). Each field is written with room for its longest form, and
// the buffer holds the longest form of every field at once, so no write can
// run past its end.
class line_builder {
 public:
  explicit line_builder(char* line) : line_(line) {}

  void put(char ch) { line_[length_++] = ch; }
  void put(int32_t field) {
    char* at = line_ + length_;
    length_ = static_cast<size_t>(std::to_chars(at, at + kLongestInt, field).ptr - line_);
  }
  void put(double value) {
    if (put_scaled(value)) return;
    // to_chars writes "inf", "-inf", "nan" and "-nan" for the values without
    // a fixed form, as printf "%f" does here.
    char* at = line_ + length_;
    length_ = static_cast<size_t>(
        std::to_chars(at, at + kLongestValue, value, std::chars_format::fixed, 6).ptr - line_);
  }
  size_t length() const { return length_; }

 private:
  // The common case, several times faster than to_chars: values whose
  // magnitude times 10^6 is computed exactly in 64 bits (zero, and every
  // binary32 of magnitude from 2^-40 to 2^43). The value is m * 2^e exactly;
  // m * 10^6 * 2^e is rounded to nearest with ties to even, as printf rounds
  // the exact value. False, with nothing written, for the other values.
  // Writes at most 21 characters, well within kLongestValue.
  bool put_scaled(double value) {
    constexpr uint64_t kScale = 1'000'000;  // < 2^20
    uint64_t bits = std::bit_cast<uint64_t>(value);
    int biased = static_cast<int>(bits >> 52 & 0x7FF);
    if (biased == 0x7FF) return false;  // infinite or NaN
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int exponent = -1074;
    if (biased != 0) {
      mantissa |= uint64_t{1} << 52;
      exponent = biased - 1075;
    }
    uint64_t scaled = 0;  // |value| * 10^6, rounded
    if (mantissa != 0) {
      int trailing = std::countr_zero(mantissa);
      mantissa >>= trailing;
      exponent += trailing;
      if (exponent >= 0) {
        if (std::bit_width(mantissa) + exponent > 43) return false;
        scaled = (mantissa << exponent) * kScale;  // < 2^43 * 2^20
      } else {
        int shift = -exponent;
        if (mantissa >= uint64_t{1} << 44 || shift >= 64) return false;
        uint64_t product = mantissa * kScale;  // < 2^44 * 2^20
        scaled = product >> shift;
        uint64_t remainder = product & ((uint64_t{1} << shift) - 1);
        uint64_t half = uint64_t{1} << (shift - 1);
        if (remainder > half || (remainder == half && (scaled & 1) != 0)) ++scaled;
      }
    }
    // printf keeps the sign of a negative value that rounds to zero.
    if (std::signbit(value)) put('-');
    char* at = line_ + length_;
    at = std::to_chars(at, at + kLongestValue - 8, scaled / kScale).ptr;
    *at++ = '.';
    uint64_t decimals = scaled % kScale;
    for (int i = 5; i >= 0; --i) {
      at[i] = static_cast<char>('0' + decimals % 10);
      decimals /= 10;
    }
    length_ = static_cast<size_t>(at + 6 - line_);
    return true;
  }

  char* line_;
  size_t length_ = 0;
};

void put_key(line_builder& line, store::store_key key) {
  line.put('|');
  line.put(key.a);
  line.put('|');
  line.put(key.b);
  line.put('|');
  line.put(key.c);
  line.put('|');
}

}  // namespace

size_t render_line(store::store_key key, double value, std::span<char, kLongestLine> buffer) {
  line_builder line(buffer.data());
  put_key(line, key);
  line.put('=');
  line.put(value);
  line.put(';');
  line.put('\n');
  return line.length();
}

void append_line(store::store_key key, double value, std::string* out) {
  char line[kLongestLine];
  out->append(line, render_line(key, value, line));
}

void append_set_line(std::span<const store::store_key> keys, double value, std::string* out) {
  char buffer[kLongestJournalLine];
  line_builder line(buffer);
  for (size_t i = 0; i < keys.size() && i < kMostKeysPerLine; ++i) put_key(line, keys[i]);
  line.put('=');
  line.put(value);
  line.put(';');
  line.put('\n');
  out->append(buffer, line.length());
}

}  // namespace persist
