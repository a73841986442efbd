/*
 * Fills the store from each table row, passes the row's request to eval::substitute_references and
 * compares the returned text with the expected expression. The rows share one process-wide store,
 * so the loop empties it before each row and once more at the end.
 */
#include "eval/substitute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

struct stored {
  store::store_key key;
  double value;
};

// The values go into the store before the call; expression is the exact text expected back.
struct substitution_case {
  std::string request;
  std::vector<stored> values;
  std::string expression;
};

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Only {1, 2, 3} is set, so a request naming |1|2|4| shows how an unset key reads: 0.000000.
const std::vector<stored> kUsual = {{{1, 2, 3}, 2.5}};

TEST(SubstituteReferences, Table) {
  // A reference needs three fields and a closing bar: |1|2| stays as it is, while |||| reads key
  // {0, 0, 0}. Non-finite values are expected as quotients in parentheses, and 1e300 joins them
  // because it overflows binary32.
  const substitution_case cases[] = {
      {"|1|2|3|*2", kUsual, "2.500000*2"},
      {"|1|2|3|", kUsual, "2.500000"},
      {"10+|1|2|3|", kUsual, "10+2.500000"},
      {"|1|2|3|+|1|2|4|", kUsual, "2.500000+0.000000"},
      {"math.floor(|1|2|3|)", kUsual, "math.floor(2.500000)"},
      {"| 1|2|3|", kUsual, "2.500000"},
      {"|+1|2 |3x|", kUsual, "2.500000"},
      {"|1|2|", kUsual, "|1|2|"},
      {"|1|2|3|+|1|2|", kUsual, "2.500000+|1|2|"},
      {"1+1", kUsual, "1+1"},
      {"", kUsual, ""},
      {"5-|1|2|3|", {{{1, 2, 3}, -1}}, "5--1.000000"},
      {"|1|2|3|", {{{1, 2, 3}, 0.0000004}}, "0.000000"},
      // Rounded to binary32 on the way into the text.
      {"|1|2|3|", {{{1, 2, 3}, 16777217}}, "16777216.000000"},
      {"|1|2|3|", {{{1, 2, 3}, 0.1}}, "0.100000"},
      {"|0|0|-1000|", {{{0, 0, -1000}, 7}}, "7.000000"},
      // Distinct keys that share a slot read one value.
      {"|0|10|0|", {{{1, 0, 0}, 4}}, "4.000000"},
      {"|1|2|3|",
       {{{1, 2, 3}, -std::numeric_limits<float>::max()}},
       "-340282346638528859811704183484516925440.000000"},
      {"|1|2|3|", {{{1, 2, 3}, kInfinity}}, "(1/0)"},
      {"|1|2|3|", {{{1, 2, 3}, -kInfinity}}, "(-1/0)"},
      {"|1|2|3|", {{{1, 2, 3}, 1e300}}, "(1/0)"},  // beyond binary32
      {"|1|2|3|", {{{1, 2, 3}, std::nan("")}}, "(0/0)"},
      // Any stretch between references, however long.
      {"|1|2|3| + math.floor(|1|2|4|)", {{{1, 2, 4}, 7.5}}, "0.000000 + math.floor(7.500000)"},
      {"|1|2|3|" + std::string(300, ' ') + "|1|2|3|", kUsual,
       "2.500000" + std::string(300, ' ') + "2.500000"},
      // Any number of references, and a text that grows far beyond the request.
      {repeated("|1|2|3|+", 100) + "0", kUsual, repeated("2.500000+", 100) + "0"},
      {repeated("||||", 50),
       {{{0, 0, 0}, -3.4e38}},
       repeated("-339999995214436424907732413799364296704.000000", 50)},
  };
  for (const substitution_case& c : cases) {
    // Without this a row would see its predecessor's values: the row that sets only {1, 2, 4}
    // expects 0.000000 for |1|2|3|, which the row before it set to NaN.
    store::reset_store();
    for (const stored& s : c.values) store::set_value(s.key, s.value);
    EXPECT_EQ(eval::substitute_references(c.request), c.expression) << c.request;
  }
  store::reset_store();
}

}  // namespace
