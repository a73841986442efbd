// Fuzz target for the record parser (store::apply_record).
//
// The input is two records: the bytes before the first zero byte are record A,
// the bytes after it record B (which may hold more zero bytes; the parser
// stops at the first). A is applied to an empty store, then B twice.
//
// Properties:
//   - key_list never holds a key twice, and keys are only ever appended;
//   - record_effect tells the truth: keys_added is the growth of key_list, and
//     listed_values_changed holds exactly when a key listed before the record
//     reads different bits after it (never, on an empty store);
//   - all keys a record adds read one value, the record's;
//   - a record applied twice leaves the store as applied once, and the second
//     apply reports no key added and no listed value changed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "store/record.h"
#include "store/store.h"

namespace {

struct listed_entry {
  store::store_key key;
  uint64_t value_bits;  // compared as bits: NaN and -0.0 are values too
  friend bool operator==(const listed_entry&, const listed_entry&) = default;
};

uint64_t bits_of(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<listed_entry> snapshot() {
  std::vector<listed_entry> entries;
  for (const store::store_key& key : store::key_list()) {
    entries.push_back({key, bits_of(store::get_value(key))});
  }
  return entries;
}

bool keys_are_distinct(const std::vector<listed_entry>& entries) {
  std::set<std::tuple<int32_t, int32_t, int32_t>> seen;
  for (const listed_entry& entry : entries) {
    if (!seen.insert({entry.key.a, entry.key.b, entry.key.c}).second) return false;
  }
  return true;
}

// Applies text and checks the effect it reports against the store before
// (`before`) and after (returned).
std::vector<listed_entry> apply_and_check(std::string_view text,
                                          const std::vector<listed_entry>& before) {
  store::record_effect effect = store::apply_record(text);
  std::vector<listed_entry> after = snapshot();
  FUZZ_CHECK(static_cast<int32_t>(after.size()) == store::key_count());
  FUZZ_CHECK(keys_are_distinct(after));
  FUZZ_CHECK(after.size() >= before.size());
  FUZZ_CHECK(effect.keys_added == static_cast<int>(after.size() - before.size()));

  bool listed_changed = false;
  for (size_t i = 0; i < before.size(); ++i) {
    FUZZ_CHECK(after[i].key == before[i].key);
    if (after[i].value_bits != before[i].value_bits) listed_changed = true;
  }
  FUZZ_CHECK(effect.listed_values_changed == listed_changed);

  for (size_t i = before.size(); i < after.size(); ++i) {
    FUZZ_CHECK(after[i].value_bits == after[before.size()].value_bits);
  }
  return after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view first = input.substr(0, split);
  std::string_view second = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  store::reset_store();
  std::vector<listed_entry> after_first = apply_and_check(first, {});
  std::vector<listed_entry> after_second = apply_and_check(second, after_first);

  store::record_effect again = store::apply_record(second);
  FUZZ_CHECK(again.keys_added == 0);
  FUZZ_CHECK(!again.listed_values_changed);
  FUZZ_CHECK(snapshot() == after_second);
  return 0;
}
