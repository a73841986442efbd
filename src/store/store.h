// The value store: one process-wide table of numbers addressed by key, and the
// list of keys that have ever been set, in first-set order.
//
// Invariants:
//   - value_slots holds kSlotCount binary64 values, 0.0 until written. It is a
//     statically reserved block, so an empty store touches almost none of it.
//   - key_list()[0 .. key_count()) are distinct keys in the order of their first
//     successful set; entries are never removed or reordered.
//   - Keys whose slot falls outside [0, kSlotCount) are never stored or listed
//     and read 0.0. Distinct keys may share a slot (the formula does not check
//     the ranges of b and c); they then read and write one value, and each is
//     listed once set.
//   - A key that would be the (kMaxKeys + 1)th is refused: it would be stored
//     but could never be listed and so never saved.
//
// The store belongs to the single server thread; nothing here is thread-safe.
// The record parser that fills it from set requests and store file lines is
// declared in record.h.
#ifndef VALUE_STORE_STORE_H_
#define VALUE_STORE_STORE_H_

#include <cstdint>
#include <span>

namespace store {

struct store_key {
  int32_t a;
  int32_t b;
  int32_t c;
  friend bool operator==(const store_key&, const store_key&) = default;
};

inline constexpr int32_t kSlotCount = 10'001'000;
inline constexpr int32_t kMaxKeys = 10'000'000;

// a * 1,000,000 + b * 100,000 + c + 1,000 in 32-bit arithmetic that wraps
// around (computed unsigned, so it is defined for every input).
int32_t slot_of(store_key key);

// What one set did; callers use it to decide whether anything must be saved.
struct set_effect {
  bool stored = false;         // the key was accepted (slot in range, room in the list)
  bool key_added = false;      // the key was appended to key_list
  bool value_changed = false;  // the slot's bits differ from before
  // The slot was already read by a key listed before this set, so a changed
  // value changes what that key reads too.
  bool slot_was_listed = false;
};

// Writes value into slot_of(key) and remembers the key.
set_effect set_value(store_key key, double value);

// One set of a batch.
struct keyed_value {
  store_key key;
  double value;
};

// set_value(sets[i].key, sets[i].value) for each i in order, with effects[i]
// what it did. The same as one call per set, but faster for long runs (the
// store fetches the index cells of later keys while it sets earlier ones),
// which is what loading a large store file makes.
// REQUIRES: effects.size() == sets.size().
void set_values(std::span<const keyed_value> sets, std::span<set_effect> effects);

// A hint before a store of about count keys is loaded: from a million keys
// up, the tables are backed by huge pages where the system allows it (fewer
// address-translation misses for the index's random accesses). It changes no
// value; below that count it does nothing, so a small store stays small.
void expect_keys(int32_t count);

// The value in slot_of(key); 0.0 for a slot never written or out of range.
double get_value(store_key key);

// The listed keys in first-set order; valid until the next set_value.
std::span<const store_key> key_list();
int32_t key_count();

// Empties the store (values, list and index) and drops any undo record. The
// server never calls it; it lets tests and tools start from a known state
// within one process.
void reset_store();

// Undo of a group of sets that may have to be taken back (a batch whose save
// failed). Between begin_undo_record() and the next undo_to_mark() or
// drop_undo_record(), every set_value is recorded: undo_to_mark() then puts
// back the state at the mark exactly (slot values bit for bit, the keys
// listed since removed from key_list and its index, the slots' listed
// marks), and drop_undo_record() keeps the sets and forgets the record. The
// record grows by one entry per stored set.
// REQUIRES (begin): no record is open. undo_to_mark and drop_undo_record
// without an open record do nothing.
void begin_undo_record();
void undo_to_mark();
void drop_undo_record();
bool undo_record_open();

}  // namespace store

#endif  // VALUE_STORE_STORE_H_
