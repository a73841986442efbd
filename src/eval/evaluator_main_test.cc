#include "eval/evaluator_main.h"

#include <gtest/gtest.h>

namespace eval {
namespace {

using std::chrono::microseconds;

// The spin follows the gaps between a reply and the next request: none
// while they are long, about twice them while they are short.
TEST(SpinPolicy, FollowsTheGapsBetweenRequests) {
  const struct {
    microseconds gap;  // repeated
    microseconds least;
    microseconds most;
  } cases[] = {
      {microseconds(2000), microseconds(0), microseconds(0)},
      {microseconds(300), microseconds(0), microseconds(0)},
      {microseconds(100), microseconds(190), microseconds(210)},
      {microseconds(30), microseconds(50), microseconds(70)},
      {microseconds(1), spin_policy::kShortestSpin, spin_policy::kShortestSpin},
  };
  for (const auto& c : cases) {
    spin_policy policy;
    EXPECT_EQ(policy.next_spin(), microseconds(0));  // none before it knows
    for (int i = 0; i < 50; ++i) policy.learn(c.gap);
    EXPECT_GE(policy.next_spin(), c.least) << c.gap.count();
    EXPECT_LE(policy.next_spin(), c.most) << c.gap.count();
  }
  // One long pause among short gaps does not stop the spin for long.
  spin_policy policy;
  for (int i = 0; i < 50; ++i) policy.learn(microseconds(30));
  policy.learn(microseconds(100000));
  for (int i = 0; i < 5; ++i) policy.learn(microseconds(30));
  EXPECT_GT(policy.next_spin(), microseconds(0));
}

}  // namespace
}  // namespace eval
