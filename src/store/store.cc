#include "store/store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

namespace store {
namespace {

// Both tables are zero-initialised static storage: the pages are reserved up
// front but only those that are written ever become resident.
double value_slots[kSlotCount];
store_key key_entries[kMaxKeys];
int32_t listed_count = 0;

// Index from key to its position in key_entries, so remembering a key costs
// O(1) instead of a scan of the whole list. Open addressing with linear
// probing; a cell holds position + 1 in its low 24 bits and 8 more bits of
// the key's hash above them, so a probe past another key's cell rarely has to
// read that key's entry; 0 marks an empty cell. The capacity is a power of
// two above kMaxKeys / 0.6, so the load factor never exceeds 0.6.
constexpr uint32_t kIndexCapacity = 1u << 24;
static_assert(kIndexCapacity > kMaxKeys + kMaxKeys / 2);
constexpr uint32_t kPositionBits = 24;
constexpr uint32_t kPositionMask = (1u << kPositionBits) - 1;
static_assert(kMaxKeys <= kPositionMask);
uint32_t index_cells[kIndexCapacity];

// One bit per slot: set once some listed key reads that slot.
constexpr size_t kSlotWords = (kSlotCount + 63) / 64;
uint64_t listed_slots[kSlotWords];

bool test_and_set_listed(int32_t slot) {
  uint64_t& word = listed_slots[static_cast<uint32_t>(slot) / 64];
  uint64_t bit = uint64_t{1} << (static_cast<uint32_t>(slot) % 64);
  bool was = (word & bit) != 0;
  word |= bit;
  return was;
}

uint64_t hash_key(store_key key) {
  uint64_t h = static_cast<uint32_t>(key.a);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(key.b);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(key.c);
  return h * 0x9E3779B97F4A7C15ull;
}

// The first cell of key's probe chain: the hash's top 24 bits.
uint32_t home_cell(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 40) & (kIndexCapacity - 1);
}
// The 8 bits of the hash below them, kept in the cell.
uint32_t cell_tag(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32 & 0xFF) << kPositionBits;
}

// The cell that holds key, or the empty cell where it would go.
uint32_t find_cell(store_key key, uint64_t hash) {
  uint32_t tag = cell_tag(hash);
  for (uint32_t cell = home_cell(hash);; cell = (cell + 1) & (kIndexCapacity - 1)) {
    uint32_t held = index_cells[cell];
    if (held == 0) return cell;
    if ((held & ~kPositionMask) == tag && key_entries[(held & kPositionMask) - 1] == key) {
      return cell;
    }
  }
}

bool slot_in_range(int32_t slot) { return slot >= 0 && slot < kSlotCount; }

// The open undo record: what each recorded set overwrote, in order.
struct undo_entry {
  int32_t slot;
  double old_value;
  bool listed_by_this_set;  // the set turned the slot's listed bit on
};
bool recording = false;
int32_t mark_count = 0;  // listed_count at the mark
std::vector<undo_entry> undo_log;

}  // namespace

int32_t slot_of(store_key key) {
  uint32_t slot = static_cast<uint32_t>(key.a) * 1'000'000u +
                  static_cast<uint32_t>(key.b) * 100'000u + static_cast<uint32_t>(key.c) + 1'000u;
  return static_cast<int32_t>(slot);  // modular since C++20
}

namespace {

set_effect set_hashed(store_key key, uint64_t hash, double value) {
  set_effect effect;
  int32_t slot = slot_of(key);
  if (!slot_in_range(slot)) return effect;

  uint32_t cell = find_cell(key, hash);
  if (index_cells[cell] == 0) {
    if (listed_count == kMaxKeys) return effect;
    key_entries[listed_count] = key;
    ++listed_count;
    index_cells[cell] = static_cast<uint32_t>(listed_count) | cell_tag(hash);
    effect.key_added = true;
    effect.slot_was_listed = test_and_set_listed(slot);
  } else {
    effect.slot_was_listed = true;
  }
  if (recording)
    undo_log.push_back({slot, value_slots[slot], effect.key_added && !effect.slot_was_listed});
  // Compared bit for bit: -0.0 and 0.0 are written differently, and a NaN
  // is never equal to itself.
  effect.value_changed = std::memcmp(&value_slots[slot], &value, sizeof value) != 0;
  value_slots[slot] = value;
  effect.stored = true;
  return effect;
}

// Huge pages for a table: fewer TLB misses for its random accesses. Only the
// 2 MiB-aligned part inside it is advised.
void advise_huge_pages(void* table, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(table) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(table) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

set_effect set_value(store_key key, double value) { return set_hashed(key, hash_key(key), value); }

void set_values(std::span<const keyed_value> sets, std::span<set_effect> effects) {
  // While one key is set, the index cell and value slot of a key some places
  // ahead are fetched, so the random accesses overlap instead of waiting one
  // after another.
  constexpr size_t kAhead = 12;
  uint64_t hashes[kAhead];
  size_t count = std::min(sets.size(), effects.size());
  for (size_t i = 0; i < count + kAhead; ++i) {
    if (i >= kAhead) {
      size_t done = i - kAhead;
      effects[done] = set_hashed(sets[done].key, hashes[done % kAhead], sets[done].value);
    }
    if (i < count) {
      uint64_t hash = hash_key(sets[i].key);
      hashes[i % kAhead] = hash;
      __builtin_prefetch(&index_cells[home_cell(hash)]);
      int32_t slot = slot_of(sets[i].key);
      if (slot_in_range(slot)) __builtin_prefetch(&value_slots[slot]);
    }
  }
}

void expect_keys(int32_t count) {
  // Below this many keys the tables stay in small pages: a few keys then
  // touch a few small pages each instead of whole huge ones.
  constexpr int32_t kHugePagesFrom = 1'000'000;
  if (count < kHugePagesFrom) return;
  advise_huge_pages(value_slots, sizeof value_slots);
  advise_huge_pages(index_cells, sizeof index_cells);
}

double get_value(store_key key) {
  int32_t slot = slot_of(key);
  return slot_in_range(slot) ? value_slots[slot] : 0.0;
}

std::span<const store_key> key_list() { return {key_entries, static_cast<size_t>(listed_count)}; }

int32_t key_count() { return listed_count; }

void reset_store() {
  // Removing keys in reverse insertion order keeps every remaining key's
  // probe chain intact: each key's chain consists of keys inserted before it.
  for (int32_t i = listed_count - 1; i >= 0; --i) {
    store_key key = key_entries[i];
    index_cells[find_cell(key, hash_key(key))] = 0;
    int32_t slot = slot_of(key);
    value_slots[slot] = 0.0;
    listed_slots[static_cast<uint32_t>(slot) / 64] = 0;
  }
  listed_count = 0;
  drop_undo_record();
}

void begin_undo_record() {
  assert(!recording);
  recording = true;
  mark_count = listed_count;
  undo_log.clear();
}

void undo_to_mark() {
  if (!recording) return;
  for (auto entry = undo_log.rbegin(); entry != undo_log.rend(); ++entry) {
    value_slots[entry->slot] = entry->old_value;
    if (entry->listed_by_this_set) {
      listed_slots[static_cast<uint32_t>(entry->slot) / 64] &=
          ~(uint64_t{1} << (static_cast<uint32_t>(entry->slot) % 64));
    }
  }
  // Newest first, as in reset_store: the probe chains of the keys that stay
  // hold only keys listed before them.
  for (int32_t i = listed_count - 1; i >= mark_count; --i) {
    index_cells[find_cell(key_entries[i], hash_key(key_entries[i]))] = 0;
  }
  listed_count = mark_count;
  drop_undo_record();
}

void drop_undo_record() {
  recording = false;
  undo_log.clear();
}

bool undo_record_open() { return recording; }

}  // namespace store
