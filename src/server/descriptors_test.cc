#include "server/descriptors.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(PlanDescriptors, ReservesTheServersOwnAndGivesTheRestToConnections) {
  struct Case {
    size_t limit;
    size_t evaluators;
    std::optional<size_t> io_threads;
    size_t processors;
    size_t threads;  // planned
    size_t cap;      // planned
  } cases[] = {
      // Unlimited, and a limit far above the cap.
      {0, 4, std::nullopt, 4, 4, kMaxConnections},
      {1'000'000, 4, std::nullopt, 4, 4, kMaxConnections},
      // 64 evaluators under 1024: the cap leaves room for all of them.
      {1024, 64, std::nullopt, 15, 15, 1024 - (9 + 1 + 45 + 256 + 2 + 9 + 240 + 16)},
      // A low limit: the default gives up I/O threads, as many as it must.
      {140, 2, std::nullopt, 15, 4, 140 - (9 + 1 + 12 + 8 + 2 + 9 + 64 + 16)},
      // Threads asked for are kept.
      {200, 4, 2, 15, 2, 200 - (9 + 1 + 6 + 16 + 2 + 9 + 32 + 16)},
  };
  for (const Case& c : cases) {
    descriptor_needs needs;
    needs.evaluator_processes = c.evaluators;
    needs.io_threads = c.io_threads;
    needs.processors = c.processors;
    result<descriptor_plan> plan = plan_descriptors(c.limit, needs);
    ASSERT_TRUE(plan) << c.limit << ": " << plan.error().message();
    EXPECT_EQ(plan->io_threads, c.threads) << c.limit;
    EXPECT_EQ(plan->connection_cap, c.cap) << c.limit;
    EXPECT_EQ(plan->reserved + plan->connection_cap <= c.limit || c.limit == 0 ||
                  plan->connection_cap == kMaxConnections,
              true);
  }
}

TEST(PlanDescriptors, RefusesALimitThatLeavesTooFewConnections) {
  descriptor_needs needs;
  needs.evaluator_processes = 4;
  needs.processors = 8;
  result<descriptor_plan> plan = plan_descriptors(20, needs);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("descriptor limit (20)"), std::string::npos);
  needs.io_threads = 8;  // asked for: not given up
  EXPECT_FALSE(plan_descriptors(220, needs));
  EXPECT_TRUE(plan_descriptors(221, needs));
}

}  // namespace
}  // namespace server
