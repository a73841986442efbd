// What clients saw of one key: its sets, all sent by one client one after
// another with rising values, and reads of it from any clients, each with the
// moments (of this process's steady clock) it was sent and its reply came.
// violations() checks the history against per-key linearizability: every
// read shows a value between the last set acknowledged before the read was
// sent and the last set sent before its reply came (a set is visible to
// every evaluation that begins after its acknowledgement, and no read shows
// a value nobody had set yet).
//
// Thread-safe: any client thread adds what it did; violations() is for after
// the clients have ended.
#ifndef VALUE_TESTS_KEY_HISTORY_H_
#define VALUE_TESTS_KEY_HISTORY_H_

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace harness {

class key_history {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // initial: the key's value before the first set.
  explicit key_history(long initial) : initial_(initial) {}

  // A set of `value` (greater than every earlier one), sent at `sent`;
  // acknowledged at `done` if acknowledged (its clean close), else it may
  // or may not have taken effect.
  void add_set(long value, time_point sent, time_point done, bool acknowledged);
  // A read sent at `sent` that was answered `reply` at `answered`.
  void add_read(std::string reply, time_point sent, time_point answered);

  // One line for each read that breaks the rule (at most `most`).
  std::vector<std::string> violations(size_t most = 10) const;
  size_t reads() const;

 private:
  struct timed_set {
    long value;
    time_point sent;
    time_point done;
    bool acknowledged;
  };
  struct timed_read {
    std::string reply;
    time_point sent;
    time_point answered;
  };

  long initial_;
  mutable std::mutex mutex_;
  std::vector<timed_set> sets_;
  std::vector<timed_read> reads_;
};

}  // namespace harness

#endif  // VALUE_TESTS_KEY_HISTORY_H_
