/*
 * Turns record text into keys and one value and writes them to the store. A single scan finds the
 * delimiters and the last "=" and ";"; the value is read once, then each group of four delimiters
 * gives a key to set. Plain records and set requests share this path and differ only in the
 * callback, which for a request collects the stored keys.
 */
#include "store/record.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace store {
namespace {

bool is_c_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

}  // namespace

float round_to_binary32(double value) {
  constexpr double kLargestFloat = std::numeric_limits<float>::max();
  // NaN fails this comparison too, so it is dealt with before the magnitudes below.
  if (std::fabs(value) <= kLargestFloat) return static_cast<float>(value);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  if (std::isnan(value)) return std::signbit(value) ? -kNaN : kNaN;
  // The largest float plus half an ulp: the tie goes to the even neighbour,
  // which is infinity because the largest float's significand is odd.
  constexpr double kOverflowsToInfinity = 0x1.ffffffp127;
  // 3.4028235e38 lies above the largest float but under the limit and gives the largest float;
  // 1e39 gives infinity.
  float magnitude = std::fabs(value) >= kOverflowsToInfinity
                        ? std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::max();
  return std::signbit(value) ? -magnitude : magnitude;
}

int32_t int_field(std::string_view text, size_t p, size_t q) {
  size_t i = p + 1;
  while (i < q && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < q && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated like strtol: the magnitude saturates at the 64-bit limits, and
  // atoi's conversion to int keeps the low 32 bits.
  constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (; i < q && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, so the product cannot wrap; once at the limit, the magnitude
    // stays there whatever digits follow.
    magnitude =
        magnitude > (kMagnitudeLimit - digit) / 10 ? kMagnitudeLimit : magnitude * 10 + digit;
  }
  uint64_t as_long;  // two's complement bits of the long strtol would return
  if (negative) {
    as_long = magnitude >= kMagnitudeLimit ? kMagnitudeLimit : ~magnitude + 1;
  } else {
    as_long = magnitude >= kMagnitudeLimit ? kMagnitudeLimit - 1 : magnitude;
  }
  // 99999999999999999999 saturates to 2^63 - 1, whose low 32 bits are all ones, giving -1; its
  // negative saturates to -2^63, whose low 32 bits are zero, giving 0.
  return static_cast<int32_t>(static_cast<uint32_t>(as_long));
}

float value_field(std::string_view text, size_t p, size_t q) {
  // strtod needs a terminating zero and could otherwise read past q, hence the copy.
  std::string number(text.substr(p + 1, q - (p + 1)));
  return round_to_binary32(std::strtod(number.c_str(), nullptr));
}

namespace {

// Parses text and calls stored(key, value) for every key the store took.
template <class OnStored>
record_effect apply_parsed(std::string_view text, OnStored&& stored) {
  text = text.substr(0, text.find('\0'));
  std::vector<size_t> delimiters;
  size_t last_equals = std::string_view::npos;
  size_t last_semicolon = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '|')
      delimiters.push_back(i);
    else if (text[i] == '=')
      last_equals = i;
    else if (text[i] == ';')
      last_semicolon = i;
  }

  record_effect effect;
  if (delimiters.size() < 4 || last_equals == std::string_view::npos) return effect;

  // In "|1|2|3|;=4.5" the ";" is at 7 and the "=" at 8, so the value runs to the end.
  size_t value_end = last_semicolon != std::string_view::npos && last_semicolon > last_equals
                         ? last_semicolon
                         : text.size();
  double value = value_field(text, last_equals, value_end);
  // "|1|2|3|4|5|6|7|" has eight delimiters and gives 1,2,3 and 5,6,7; the 4 lies between the
  // groups. Fewer than four left over are ignored.
  for (size_t g = 0; g + 4 <= delimiters.size(); g += 4) {
    store_key key{int_field(text, delimiters[g], delimiters[g + 1]),
                  int_field(text, delimiters[g + 1], delimiters[g + 2]),
                  int_field(text, delimiters[g + 2], delimiters[g + 3])};
    set_effect set = set_value(key, value);
    effect.keys_added += set.key_added ? 1 : 0;
    if (set.value_changed && set.slot_was_listed) effect.listed_values_changed = true;
    if (set.stored) stored(key, value);
  }
  return effect;
}

}  // namespace

record_effect apply_record(std::string_view text) {
  return apply_parsed(text, [](store_key, double) {});
}

applied_set apply_set_request(std::string_view text) {
  // The value stays 0.0 when no key was stored, even if the text held a number.
  applied_set applied;
  applied.effect = apply_parsed(text, [&](store_key key, double value) {
    applied.keys.push_back(key);
    applied.value = value;
  });
  return applied;
}

}  // namespace store
