#include "server/mailbox.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

namespace server {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A taker that said it sleeps is woken by the next post, and only then; a
// busy one costs posters no wake.
TEST(Mailbox, WakesATakerOnlyWhenItSleeps) {
  mailbox<int> box;
  ASSERT_TRUE(box.open());
  box.post(1);
  EXPECT_FALSE(readable(box.wake_fd())) << "nobody sleeps: no wake";
  EXPECT_FALSE(box.prepare_to_sleep()) << "something waits: do not sleep";
  std::vector<int> taken;
  box.take(&taken);
  EXPECT_EQ(taken, std::vector<int>{1});
  ASSERT_TRUE(box.prepare_to_sleep());
  box.post(2);
  EXPECT_TRUE(readable(box.wake_fd()));
  box.awake();
  box.clear_wake();
  EXPECT_FALSE(readable(box.wake_fd()));
  box.post(3);  // awake again: no wake
  EXPECT_FALSE(readable(box.wake_fd()));
  taken.clear();
  box.take(&taken);
  EXPECT_EQ(taken, (std::vector<int>{2, 3}));
}

// Many posters, one taker that sleeps whenever it finds nothing: every item
// arrives, each poster's in its order, and the taker is never left asleep
// with items waiting.
TEST(Mailbox, EveryPostArrivesInEachPostersOrder) {
  mailbox<std::pair<int, int>> box;
  ASSERT_TRUE(box.open());
  ::epoll_event watched{};
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  watched.events = EPOLLIN;
  ASSERT_EQ(::epoll_ctl(epoll, EPOLL_CTL_ADD, box.wake_fd(), &watched), 0);
  constexpr int kPosters = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      std::vector<std::pair<int, int>> batch;
      for (int n = 0; n < kEach; ++n) {
        batch.push_back({p, n});
        if (n % 7 == 0) box.post(&batch);
      }
      box.post(&batch);
    });
  }
  std::vector<int> next(kPosters, 0);
  int total = 0;
  std::vector<std::pair<int, int>> taken;
  ::epoll_event events[4];
  while (total < kPosters * kEach) {
    // A lost wake would leave this waiting until the time-out.
    auto before = std::chrono::steady_clock::now();
    int ready = box.wait(epoll, events, 4, 5000);
    ASSERT_GE(ready, 0);
    ASSERT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4))
        << "asleep with items posted: a wake was lost";
    if (ready > 0) box.clear_wake();
    taken.clear();
    box.take(&taken);
    for (const auto& [poster, n] : taken) {
      ASSERT_EQ(n, next[poster]) << "poster " << poster;
      ++next[poster];
      ++total;
    }
  }
  for (std::thread& t : posters) t.join();
  ::close(epoll);
}

}  // namespace
}  // namespace server
