// yielding_spin: looking again without sleeping for a while, but never at
// the cost of threads that have work.
//
// A thread that expects an event within microseconds looks again rather
// than sleeps, since being woken costs more than the wait. Each round
// yields the processor (sched_yield), and once others want it (a yield
// that lasts, or the spinner getting less than three quarters of the time
// since the spin began, checked after the first 20 µs), the spin is over, so
// a spinner never takes a processor from threads with work to do, however
// few processors there are, and never waits behind one of idle priority.
#ifndef VALUE_COMMON_YIELDING_SPIN_H_
#define VALUE_COMMON_YIELDING_SPIN_H_

#include <sched.h>
#include <time.h>

#include <chrono>

class yielding_spin {
 public:
  using clock = std::chrono::steady_clock;

  // A spin of at most `spin` from now.
  explicit yielding_spin(std::chrono::microseconds spin)
      : start_(clock::now()),
        end_(start_ + spin),
        cpu_start_(spin.count() > 0 ? thread_time() : std::chrono::nanoseconds(0)) {}

  // Yields once; false when the spin is over.
  bool again() {
    clock::time_point now = clock::now();
    if (now >= end_) return false;
    if (now - start_ >= kFirstLook && ++rounds_ % kLookEvery == 0) {
      auto cpu = thread_time() - cpu_start_;
      if (cpu * kFairShareDenominator < (now - start_) * kFairShareNumerator) return false;
    }
    ::sched_yield();
    // A yield that took long gave the processor to another thread, perhaps
    // one of idle priority, which a yielding thread does not take it back
    // from until the next scheduler tick: the spin is over, and the thread
    // is better woken, which does take it back at once.
    return clock::now() - now < kLongYield;
  }

  // This thread's processor time.
  static std::chrono::nanoseconds thread_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

 private:
  static constexpr auto kFirstLook = std::chrono::microseconds(20);
  static constexpr auto kLongYield = std::chrono::microseconds(50);
  static constexpr unsigned kLookEvery = 8;
  static constexpr int kFairShareNumerator = 3;  // three quarters
  static constexpr int kFairShareDenominator = 4;
  clock::time_point start_;
  clock::time_point end_;
  std::chrono::nanoseconds cpu_start_;
  unsigned rounds_ = 0;
};

#endif  // VALUE_COMMON_YIELDING_SPIN_H_
