// Fuzz target for reference substitution (eval::substitute_references).
//
// Input: the bytes before the first zero byte are set requests, one per
// line, that fill an empty store; the bytes after it are the expression
// text (zero bytes included: the function takes the text as it is given).
//
// Properties:
//   - no complete reference is left: of the text's N delimiters exactly
//     N mod 4 remain, since value texts hold none;
//   - the result is what replacing the references one at a time gives:
//     repeatedly, the span from the current text's first delimiter through
//     its fourth becomes the value text of the next reference's key, whose
//     value was read from the store before any replacement; all other text
//     is kept as it is;
//   - a text without delimiters comes back unchanged;
//   - a value text holds no delimiter and no zero byte, and a finite one
//     reads back (as by strtod) as the key's value, a binary32 number, to
//     the six decimals it is written with.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "eval/substitute.h"
#include "fuzz_check.h"
#include "store/record.h"
#include "store/store.h"

namespace {

std::vector<size_t> delimiters_of(std::string_view text) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '|') positions.push_back(i);
  }
  return positions;
}

void fill_store(std::string_view records) {
  store::reset_store();
  while (!records.empty()) {
    size_t end = records.find('\n');
    store::apply_record(records.substr(0, end));
    records = end == std::string_view::npos ? std::string_view{} : records.substr(end + 1);
  }
}

void check_value_text(double value, const std::string& text) {
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(text.find('|') == std::string::npos);
  FUZZ_CHECK(text.find('\0') == std::string::npos);
  if (!std::isfinite(value)) return;
  // The store holds binary32 values only, so the value is its own rounding.
  FUZZ_CHECK(std::fabs(value) <= std::numeric_limits<float>::max());
  FUZZ_CHECK(static_cast<double>(static_cast<float>(value)) == value);
  char* end = nullptr;
  double read_back = std::strtod(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size());
  FUZZ_CHECK(std::fabs(read_back - value) <= 5e-7);
}

// The references replaced one at a time, each pass rescanning the text.
std::string replaced_one_at_a_time(std::string_view text, const std::vector<double>& values) {
  std::string current(text);
  for (double value : values) {
    std::vector<size_t> d = delimiters_of(current);
    current = current.substr(0, d[0]) + eval::value_text(value) + current.substr(d[3] + 1);
  }
  return current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  fill_store(input.substr(0, split));
  std::string_view text = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  std::vector<size_t> d = delimiters_of(text);
  std::vector<double> values;
  for (size_t g = 0; g + 4 <= d.size(); g += 4) {
    store::store_key key{store::int_field(text, d[g], d[g + 1]),
                         store::int_field(text, d[g + 1], d[g + 2]),
                         store::int_field(text, d[g + 2], d[g + 3])};
    values.push_back(store::get_value(key));
    check_value_text(values.back(), eval::value_text(values.back()));
  }

  std::string result = eval::substitute_references(text);
  FUZZ_CHECK(delimiters_of(result).size() == d.size() % 4);
  FUZZ_CHECK(result == replaced_one_at_a_time(text, values));
  if (d.empty()) FUZZ_CHECK(result == text);
  return 0;
}
