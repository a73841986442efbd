// The record parser: one reader for set requests and store file lines.
//
// A record names keys with groups of four delimiters "|a|b|c|" (taken four at a
// time from the left) and one value written between its last "=" and its last
// ";". Every complete group is a key, however many there are; the text between
// one group's last delimiter and the next group's first is not used. Fields
// and value texts of any length are read whole. All keys of one record get
// the same value, rounded to binary32 first.
//
// The parser reports nothing and rejects nothing: text that is not a number
// reads as 0 (fields) or 0.0 (value), and a text without a complete group
// stores nothing.
#ifndef VALUE_STORE_RECORD_H_
#define VALUE_STORE_RECORD_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace store {

// The integer written between the delimiters at positions p < q, read as by
// atoi (leading white space, optional sign, digits up to the first other
// character); the result wraps to 32 bits like a long digit run does with
// atoi on this platform, without undefined behaviour.
int32_t int_field(std::string_view text, size_t p, size_t q);

// IEEE 754 rounding of a binary64 to binary32, to nearest with ties to even,
// for every input: finite values beyond the binary32 range, which a plain
// conversion leaves undefined in C++, become the largest float or infinity.
float round_to_binary32(double value);

// The number written strictly between positions p and q (q may be
// text.size()), read as by strtod and rounded to binary32.
float value_field(std::string_view text, size_t p, size_t q);

// What applying one record did to the store.
struct record_effect {
  int keys_added = 0;  // keys appended to key_list
  // Some key listed before this record now reads a different value, so the
  // store's saved lines for it are stale (as opposed to new lines only).
  bool listed_values_changed = false;
};

// Parses text (up to its first zero byte) and stores its value under each of
// its keys. The value ends at the last ";" if that stands after the last "=",
// otherwise at the end of the text; a record without "=" stores nothing.
record_effect apply_record(std::string_view text);

// A set request as the store carried it out: every key it stored, in the
// order the request names them (a key named twice is there twice), and the
// value they all got. Keys the store refused (slot out of range, list full)
// are not among them. Persistence writes these as the request's record line.
struct applied_set {
  std::vector<store_key> keys;
  double value = 0.0;
  record_effect effect;
};

// apply_record(text), also telling which keys were stored.
applied_set apply_set_request(std::string_view text);

}  // namespace store

#endif  // VALUE_STORE_RECORD_H_
