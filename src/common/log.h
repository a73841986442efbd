// Log lines on standard error, for every thread of the server and for the
// evaluator processes.
//
// A line is "value-server: " and the message, written with one write(2), so
// lines of different threads never mix. When standard error is the journal
// (systemd's JOURNAL_STREAM names its device and inode), each line starts
// with its syslog priority as sd-daemon(3) describes ("<3>" error, "<4>"
// warning, "<6>" info), so journald files it at that level (and stamps the
// time itself); otherwise each line starts with the time it was written, in
// UTC to the millisecond (ISO 8601), and a space:
//   2026-12-31T16:48:28.123Z value-server: ...
// A message longer than about 2 KiB is cut.
//
// A message never holds a secret (the cipher key is never put into one).
// A line that may repeat for as long as a condition lasts (a failing save)
// goes through a repeated_line, which limits its rate.
// Thread-safe; the functions never throw.
#ifndef VALUE_COMMON_LOG_H_
#define VALUE_COMMON_LOG_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace logging {

enum class level { error = 3, warning = 4, info = 6 };

// Looks once whether standard error is the journal. Called at start, before
// other threads exist; until then lines start with the time.
void init_from_environment();

void write(level at, std::string_view message);

// "2026-12-31T16:48:28.123Z": `when` in UTC, to the millisecond, as a line
// starts with it. Arithmetic alone: no time zone, file or allocation.
// REQUIRES: size >= kTimeTextSize (the text and its NUL).
inline constexpr size_t kTimeTextSize = 25;
void format_utc_time(std::chrono::system_clock::time_point when, char* out, size_t size);

inline void error(std::string_view message) { write(level::error, message); }
inline void warning(std::string_view message) { write(level::warning, message); }
inline void info(std::string_view message) { write(level::info, message); }

// Where a component's lines go: logging::write, or a test's collector.
using sink = std::function<void(level, std::string_view)>;

// The lines of one condition that may repeat many times a second while it
// lasts (saves failing on a full disk): the first occurrence is written at
// once; later ones at most one line per interval, which says how many were
// not shown since the last line; and one line when the condition ends
// ("saving works again"), with how often it occurred.
//
// Thread-safe. ended() costs one atomic load while the condition is not on,
// so it may be called after every success.
class repeated_line {
 public:
  using clock = std::chrono::steady_clock;

  explicit repeated_line(level at, std::chrono::milliseconds interval = std::chrono::seconds(5),
                         sink out = write);

  // The condition occurred (again); message describes this occurrence.
  void occurred(std::string_view message, clock::time_point now = clock::now());
  // The condition is over: writes message at info, followed by
  // " (N in all, M not shown)", if it occurred since the last ended();
  // nothing otherwise.
  void ended(std::string_view message);

  // How often it occurred since the last ended().
  uint64_t occurrences() const;

 private:
  const level at_;
  const clock::duration interval_;
  const sink out_;
  std::atomic<bool> on_{false};
  mutable std::mutex mutex_;
  uint64_t total_ = 0;       // occurrences since the condition began
  uint64_t not_shown_ = 0;   // since the last line written
  uint64_t hidden_all_ = 0;  // since the condition began
  clock::time_point last_line_{};
};

}  // namespace logging

#endif  // VALUE_COMMON_LOG_H_
