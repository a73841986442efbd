/*
 * Stores timed sets and reads under one mutex, then judges each read separately against the full
 * list of sets. The bounds come from comparing times and taking maxima, so they do not depend on
 * the order in which sets were recorded. The work grows with reads times sets, all under the lock.
 */
#include "key_history.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace harness {

void key_history::add_set(long value, time_point sent, time_point done, bool acknowledged) {
  std::lock_guard<std::mutex> lock(mutex_);
  sets_.push_back({value, sent, done, acknowledged});
}

void key_history::add_read(std::string reply, time_point sent, time_point answered) {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_.push_back({std::move(reply), sent, answered});
}

size_t key_history::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_.size();
}

std::vector<std::string> key_history::violations(size_t most) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<long> values{initial_};
  for (const timed_set& s : sets_) values.insert(s.value);
  std::vector<std::string> found;
  // Offsets count from the first recorded read, so one sent earlier but recorded later prints
  // negative.
  auto since = [&](time_point t) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>(t - reads_.front().sent).count());
  };
  for (const timed_read& r : reads_) {
    // The times are taken outside the exchange (before the connect, after
    // the reply or the close), so each bound is, if anything, too wide.
    long lowest = initial_;
    long highest = initial_;
    for (const timed_set& s : sets_) {
      // With initial 0, set 1 acknowledged at 10 and set 2 sent at 15, a read spanning 12 to 20
      // may show 1 or 2.
      if (s.acknowledged && s.done < r.sent) lowest = std::max(lowest, s.value);
      if (s.sent < r.answered) highest = std::max(highest, s.value);
    }
    long value = 0;
    const char* end = r.reply.data() + r.reply.size();
    auto [at, error] = std::from_chars(r.reply.data(), end, value);
    // An empty reply, trailing characters or a number never set fails here, even within the
    // bounds.
    bool known = error == std::errc() && at == end && values.count(value) != 0;
    if (known && lowest <= value && value <= highest) continue;
    if (found.size() < most) {
      found.push_back("read sent at " + since(r.sent) + " us, answered at " + since(r.answered) +
                      " us: '" + r.reply + "', not within [" + std::to_string(lowest) + ", " +
                      std::to_string(highest) + "]");
    }
  }
  return found;
}

}  // namespace harness
