// The plain text of one store file line: "|a|b|c|=v;" and a line feed, where
// a, b and c are written as printf "%i" writes them and v as printf "%f"
// writes it (fixed notation, six digits after the point; "inf", "-inf",
// "nan" and "-nan" for the values that have no fixed form, which the record
// parser reads back as the same kind of value).
#ifndef VALUE_PERSIST_RECORD_LINE_H_
#define VALUE_PERSIST_RECORD_LINE_H_

#include <cstddef>
#include <span>
#include <string>

#include "store/store.h"

namespace persist {

// The longest "%i" of a 32-bit integer ("-2147483648") and the longest "%f"
// of a binary64 (a sign, 309 integer digits, the point and six decimals).
inline constexpr size_t kLongestInt = 11;
inline constexpr size_t kLongestValue = 317;
// No line is longer: four "|", "=", ";" and the line feed, three integers
// and a value.
inline constexpr size_t kLongestLine = 7 + 3 * kLongestInt + kLongestValue;

// A journal line holds one set request: its distinct keys' groups, then
// "=v;" and the line feed. A request of 128 bytes names at most 31 keys, so
// no journal line names more than kMostKeysPerLine, and none is longer than
// kLongestJournalLine.
inline constexpr size_t kMostKeysPerLine = 32;
inline constexpr size_t kLongestKeyGroup = 4 + 3 * kLongestInt;  // "|a|b|c|"
inline constexpr size_t kLongestJournalLine =
    kMostKeysPerLine * kLongestKeyGroup + 3 + kLongestValue;

// Readers take every line whole, up to its line feed, and hold at most this
// many bytes of one line (those before its line feed). A longer line is not
// a record of this format (no writer of it writes one, with room to spare):
// the start-up check refuses it and a loose reading skips it.
inline constexpr size_t kLongestReadLine = 4096;
static_assert(kLongestLine <= kLongestJournalLine && kLongestJournalLine < kLongestReadLine);

// Writes the line for key and value at the start of line; returns its length.
size_t render_line(store::store_key key, double value, std::span<char, kLongestLine> line);

// Appends the line for key and value to *out.
void append_line(store::store_key key, double value, std::string* out);

// Appends the journal line of a set request that gave value to keys: each
// key's group in turn, then "=v;" and the line feed. Read back through the
// record parser it sets the same keys, in the same order, to the same value.
// REQUIRES: keys holds 1 to kMostKeysPerLine keys.
void append_set_line(std::span<const store::store_key> keys, double value, std::string* out);

}  // namespace persist

#endif  // VALUE_PERSIST_RECORD_LINE_H_
