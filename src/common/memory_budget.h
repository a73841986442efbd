// memory_budget: a bound on the bytes that many holders keep for one purpose
// together (the replies of every connection that wait to be sent), and
// budget_share, one holder's part of it.
//
// A holder asks before it allocates: try_take(n) either takes n bytes of the
// budget or takes nothing and says no, so the total held never passes the
// limit. The bytes go back when the share holding them goes. Thread-safe: a
// share may be taken on one thread and given back on another.
//
// A part of the budget, a sixteenth, is kept for small shares (at most
// kSmallShare bytes): large ones may hold the rest together, so a flood of
// large replies never leaves the many small ones without room.
#ifndef VALUE_COMMON_MEMORY_BUDGET_H_
#define VALUE_COMMON_MEMORY_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <utility>

class budget_share;

class memory_budget {
 public:
  static constexpr size_t kSmallShare = size_t{64} << 10;

  explicit memory_budget(size_t limit) : limit_(limit), large_limit_(limit - limit / 16) {}
  memory_budget(const memory_budget&) = delete;
  memory_budget& operator=(const memory_budget&) = delete;

  // n bytes of the budget, or an empty share when fewer than n are left.
  budget_share try_take(size_t n);

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class budget_share;
  void give_back(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  const size_t limit_;
  const size_t large_limit_;  // what shares above kSmallShare may hold together
  std::atomic<size_t> held_{0};
};

// Bytes held of one budget, given back exactly once: when the share is
// destroyed or reset. An empty share holds nothing (and is false).
class budget_share {
 public:
  budget_share() = default;
  budget_share(budget_share&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  budget_share& operator=(budget_share&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  budget_share(const budget_share&) = delete;
  budget_share& operator=(const budget_share&) = delete;
  ~budget_share() { reset(); }

  explicit operator bool() const { return budget_ != nullptr; }
  size_t bytes() const { return bytes_; }
  void reset() {
    if (budget_ != nullptr) budget_->give_back(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }

 private:
  friend class memory_budget;
  budget_share(memory_budget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}

  memory_budget* budget_ = nullptr;
  size_t bytes_ = 0;
};

inline budget_share memory_budget::try_take(size_t n) {
  size_t ceiling = n <= kSmallShare ? limit_ : large_limit_;
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > ceiling || n > ceiling - held) return {};
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return budget_share(this, n);
}

#endif  // VALUE_COMMON_MEMORY_BUDGET_H_
