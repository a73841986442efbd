#include "store/store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace store {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_store(); }
  void TearDown() override { reset_store(); }
};

std::vector<store_key> listed() { return {key_list().begin(), key_list().end()}; }

TEST(SlotOf, FormulaEndsOfTableAndWrapping) {
  struct Case {
    store_key key;
    int32_t slot;
  } cases[] = {
      {{1, 2, 3}, 1'201'003},
      {{0, 0, -1000}, 0},
      {{9, 9, 99999}, 10'000'999},
      {{0, 10, 0}, 1'001'000},
      {{1, 0, 0}, 1'001'000},
      {{0, 0, -1001}, -1},
      // 2147 * 1,000,000 + 1000 passes 2^31 and wraps to a negative slot.
      {{2147, 483, 647}, static_cast<int32_t>(2147u * 1'000'000u + 483u * 100'000u + 647u + 1000u)},
      {{INT32_MIN, INT32_MIN, INT32_MIN}, static_cast<int32_t>(0u - 2147483648u + 1000u)},
      {{INT32_MAX, 0, 0}, static_cast<int32_t>(2147483647u * 1'000'000u + 1000u)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slot_of(c.key), c.slot) << c.key.a << "," << c.key.b << "," << c.key.c;
  }
}

TEST_F(StoreTest, UnsetKeyReadsZeroAndIsNotListed) {
  EXPECT_EQ(get_value({1, 2, 3}), 0.0);
  EXPECT_EQ(key_count(), 0);
}

TEST_F(StoreTest, KeysStayInFirstSetOrder) {
  set_value({1, 2, 3}, 1.0);
  set_value({0, 0, 5}, 2.0);
  set_effect again = set_value({1, 2, 3}, 3.0);
  EXPECT_FALSE(again.key_added);
  EXPECT_TRUE(again.value_changed);
  EXPECT_EQ(listed(), (std::vector<store_key>{{1, 2, 3}, {0, 0, 5}}));
  EXPECT_EQ(get_value({1, 2, 3}), 3.0);
}

TEST_F(StoreTest, AliasedKeysShareOneValueAndAreBothListed) {
  set_value({0, 10, 0}, 4.0);
  set_effect second = set_value({1, 0, 0}, 5.0);
  EXPECT_TRUE(second.key_added);
  EXPECT_TRUE(second.slot_was_listed);
  EXPECT_EQ(get_value({0, 10, 0}), 5.0);
  EXPECT_EQ(listed(), (std::vector<store_key>{{0, 10, 0}, {1, 0, 0}}));
}

TEST_F(StoreTest, KeysOutsideTheTableAreIgnored) {
  for (store_key key : {store_key{0, 0, -1001}, store_key{9, 9, 100000}, store_key{-1, 0, 0}}) {
    EXPECT_FALSE(set_value(key, 1.0).stored);
    EXPECT_EQ(get_value(key), 0.0);
  }
  EXPECT_EQ(key_count(), 0);
  EXPECT_TRUE(set_value({0, 0, -1000}, 1.0).stored);
  EXPECT_TRUE(set_value({9, 9, 99999}, 2.0).stored);
  EXPECT_EQ(key_count(), 2);
}

TEST_F(StoreTest, SameBitsIsNoChangeButSignedZeroIs) {
  set_value({1, 1, 1}, 0.0);
  EXPECT_FALSE(set_value({1, 1, 1}, 0.0).value_changed);
  EXPECT_TRUE(set_value({1, 1, 1}, -0.0).value_changed);
}

TEST_F(StoreTest, ManyKeysKeepOrderAndIndex) {
  // Enough keys to exercise probe chains in the index.
  constexpr int kKeys = 200'000;
  for (int i = 0; i < kKeys; ++i) set_value({i % 10, (i / 10) % 10, i / 100}, i);
  for (int i = 0; i < kKeys; ++i) set_value({i % 10, (i / 10) % 10, i / 100}, i);
  ASSERT_EQ(key_count(), kKeys);
  for (int i = 0; i < kKeys; i += 997) {
    EXPECT_EQ(key_list()[i], (store_key{i % 10, (i / 10) % 10, i / 100}));
  }
}

// Undo puts back exactly the state at the mark: values bit for bit, the key
// list, its index (a key removed can be added again, and a key that stays
// is still found) and the slots' listed marks (a slot only an undone key
// listed is unlisted again).
TEST_F(StoreTest, UndoRestoresTheStateAtTheMark) {
  set_value({1, 2, 3}, 2.5);
  set_value({0, 0, 7}, -0.0);
  for (int32_t c = 0; c < 200; ++c) set_value({5, 5, c}, c);  // probe chains to keep intact
  const std::vector<store_key> listed_before = listed();

  begin_undo_record();
  set_value({1, 2, 3}, 9.0);   // a listed key changes
  set_value({0, 0, 7}, 0.0);   // differs from -0.0 in its bits only
  set_value({4, 4, 4}, 1.0);   // a new key
  set_value({0, 10, 0}, 3.0);  // a new key, and a new slot shared below
  set_value({1, 0, 0}, 4.0);   // a new key on that slot
  set_value({4, 4, 4}, 8.0);   // the new key again
  for (int32_t c = 200; c < 400; ++c) set_value({5, 5, c}, c);
  undo_to_mark();

  EXPECT_FALSE(undo_record_open());
  EXPECT_EQ(listed(), listed_before);
  EXPECT_EQ(get_value({1, 2, 3}), 2.5);
  EXPECT_TRUE(std::signbit(get_value({0, 0, 7})));
  EXPECT_EQ(get_value({4, 4, 4}), 0.0);
  EXPECT_EQ(get_value({1, 0, 0}), 0.0);
  EXPECT_EQ(get_value({5, 5, 300}), 0.0);
  for (int32_t c = 0; c < 200; ++c) {
    set_effect again = set_value({5, 5, c}, c);  // found in the index: not added twice
    ASSERT_FALSE(again.key_added) << c;
    ASSERT_FALSE(again.value_changed) << c;
  }
  set_effect readded = set_value({1, 0, 0}, 4.0);
  EXPECT_TRUE(readded.key_added);
  EXPECT_FALSE(readded.slot_was_listed);  // its slot's mark was taken back
  EXPECT_EQ(key_list().back(), (store_key{1, 0, 0}));
  EXPECT_EQ(key_count(), static_cast<int32_t>(listed_before.size()) + 1);
}

TEST_F(StoreTest, DroppedUndoRecordKeepsTheSets) {
  begin_undo_record();
  set_value({1, 2, 3}, 2.5);
  drop_undo_record();
  undo_to_mark();  // no record open: nothing happens
  EXPECT_EQ(get_value({1, 2, 3}), 2.5);
  EXPECT_EQ(key_count(), 1);
  // A new record starts from the current state.
  begin_undo_record();
  set_value({1, 2, 4}, 1.0);
  undo_to_mark();
  EXPECT_EQ(listed(), (std::vector<store_key>{{1, 2, 3}}));
}

}  // namespace
}  // namespace store
