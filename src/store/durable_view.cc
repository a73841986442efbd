#include "store/durable_view.h"

#include <atomic>
#include <bit>
#include <cstdint>

#include "store/record.h"

namespace store {
namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Zero-initialised static storage: untouched pages are never resident.
std::atomic<uint32_t> durable_bits[kSlotCount];

bool slot_in_range(int32_t slot) { return slot >= 0 && slot < kSlotCount; }

}  // namespace

void publish_durable(store_key key, double value) {
  int32_t slot = slot_of(key);
  if (!slot_in_range(slot)) return;
  // Release: whoever reads the new bits sees them whole, and the store
  // thread's acknowledgement that follows is ordered after them.
  durable_bits[slot].store(std::bit_cast<uint32_t>(round_to_binary32(value)),
                           std::memory_order_release);
}

void publish_whole_store() {
  for (store_key key : key_list()) publish_durable(key, get_value(key));
}

double durable_value(store_key key) {
  int32_t slot = slot_of(key);
  if (!slot_in_range(slot)) return 0.0;
  return static_cast<double>(
      std::bit_cast<float>(durable_bits[slot].load(std::memory_order_acquire)));
}

void reset_durable_view() {
  for (std::atomic<uint32_t>& bits : durable_bits) {
    if (bits.load(std::memory_order_relaxed) != 0) bits.store(0, std::memory_order_relaxed);
  }
}

}  // namespace store
