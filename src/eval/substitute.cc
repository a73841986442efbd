// Reference substitution: runs in the server process, which holds the store.
#include "eval/substitute.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "store/record.h"
#include "store/store.h"

namespace eval {
std::string value_text(double value) {
  float rounded = store::round_to_binary32(value);
  if (std::isnan(rounded)) return "(0/0)";
  if (std::isinf(rounded)) return rounded < 0 ? "(-1/0)" : "(1/0)";
  // The largest float in "%f" is 46 characters, 47 with its sign.
  char text[64];
  int length = std::snprintf(text, sizeof text, "%f", static_cast<double>(rounded));
  return std::string(text, static_cast<size_t>(length));
}

namespace {

// The positions of every delimiter in text.
std::vector<size_t> delimiters_of(std::string_view text) {
  std::vector<size_t> delimiters;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '|') delimiters.push_back(i);
  }
  return delimiters;
}

// The key of the reference whose four delimiters start at d.
store::store_key key_at(std::string_view text, const size_t* d) {
  return {store::int_field(text, d[0], d[1]), store::int_field(text, d[1], d[2]),
          store::int_field(text, d[2], d[3])};
}

}  // namespace

std::vector<store::store_key> referenced_keys(std::string_view text) {
  std::vector<size_t> delimiters = delimiters_of(text);
  std::vector<store::store_key> keys;
  for (size_t g = 0; g + 4 <= delimiters.size(); g += 4)
    keys.push_back(key_at(text, &delimiters[g]));
  return keys;
}

std::string substitute_references(std::string_view text, value_reader read) {
  std::vector<size_t> delimiters = delimiters_of(text);
  size_t references = delimiters.size() / 4;

  // All values are read before any text is replaced.
  std::vector<double> values;
  values.reserve(references);
  for (size_t g = 0; g < references; ++g) {
    values.push_back(read(key_at(text, &delimiters[4 * g])));
  }

  // Replacing the references from the left one at a time, each pass taking
  // the first four delimiters left, meets them in this order: value texts
  // hold no delimiter. So one pass over the text does the same.
  std::string expression;
  expression.reserve(text.size() + references * 16);
  size_t copied = 0;  // text before this position is in expression
  for (size_t g = 0; g < references; ++g) {
    expression.append(text.substr(copied, delimiters[4 * g] - copied));
    expression.append(value_text(values[g]));
    copied = delimiters[4 * g + 3] + 1;
  }
  expression.append(text.substr(copied));
  return expression;
}

}  // namespace eval
