#include "common/memory_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr size_t kLimit = size_t{16} << 20;  // a sixteenth, 1 MiB, is for small shares
constexpr size_t kLarge = size_t{1} << 20;

// Large shares fill what they may; small ones still find room beside them,
// up to the whole limit; shares given back are taken again.
TEST(MemoryBudget, LargeSharesLeaveRoomForSmallOnes) {
  memory_budget budget(kLimit);
  std::vector<budget_share> held;
  for (;;) {
    budget_share share = budget.try_take(kLarge);
    if (!share) break;
    held.push_back(std::move(share));
  }
  EXPECT_EQ(held.size(), 15u);
  EXPECT_EQ(budget.held(), 15 * kLarge);
  size_t small = 0;
  for (;;) {
    budget_share share = budget.try_take(memory_budget::kSmallShare);
    if (!share) break;
    held.push_back(std::move(share));
    ++small;
  }
  EXPECT_EQ(small, kLarge / memory_budget::kSmallShare);
  EXPECT_EQ(budget.held(), kLimit);
  EXPECT_FALSE(budget.try_take(1));
  held.clear();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.try_take(kLimit - kLimit / 16));
  EXPECT_FALSE(budget.try_take(kLimit - kLimit / 16 + 1));
}

// A share gives its bytes back exactly once, wherever it is moved.
TEST(MemoryBudget, ASharesBytesGoBackOnce) {
  memory_budget budget(kLimit);
  budget_share first = budget.try_take(1000);
  ASSERT_TRUE(first);
  budget_share moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(budget.held(), 1000u);
  budget_share other = budget.try_take(500);
  other = std::move(moved);  // other's 500 go back
  EXPECT_EQ(budget.held(), 1000u);
  other.reset();
  other.reset();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
