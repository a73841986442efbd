#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace logging {
namespace {

// A line is cut beyond this many bytes.
constexpr size_t kLongestLine = 2048;

std::atomic<bool> to_journal{false};

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected standard
// error to; a descriptor inherited from elsewhere has other numbers.
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status;
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

// For "%.*s" of a message, leaving room for what follows it in a line.
int clipped(std::string_view message) {
  return static_cast<int>(std::min(message.size(), kLongestLine - 100));
}

// The length snprintf wrote into a buffer of `size` bytes.
size_t printed(int length, size_t size) {
  if (length < 0) return 0;
  return std::min(static_cast<size_t>(length), size - 1);
}

}  // namespace

void init_from_environment() { to_journal.store(stderr_is_journal(), std::memory_order_relaxed); }

void format_utc_time(std::chrono::system_clock::time_point when, char* out, size_t size) {
  using namespace std::chrono;
  // Whole milliseconds before `when` (floor, also before 1970); the civil
  // date of the day, from the days since 1970-01-01 (system_clock's epoch).
  auto millis = floor<milliseconds>(when);
  auto day = floor<days>(millis);
  year_month_day date{day};
  hh_mm_ss<milliseconds> time{millis - day};
  std::snprintf(out, size, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
}

void write(level at, std::string_view message) {
  // One line in a buffer of its own, so it goes out in one write and no
  // allocation can fail here; a longer message is cut.
  char line[kLongestLine + 1];
  size_t length = 0;
  auto put = [&](std::string_view text) {
    size_t room = kLongestLine - length;
    size_t n = text.size() < room ? text.size() : room;
    std::memcpy(line + length, text.data(), n);
    length += n;
  };
  if (to_journal.load(std::memory_order_relaxed)) {
    char prefix[4] = {'<', static_cast<char>('0' + static_cast<int>(at)), '>', '\0'};
    put(prefix);
  } else {
    char time[kTimeTextSize];
    format_utc_time(std::chrono::system_clock::now(), time, sizeof time);
    put(time);
    put(" ");
  }
  put("value-server: ");
  put(message);
  line[length++] = '\n';
  std::string_view rest(line, length);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to say it
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

repeated_line::repeated_line(level at, std::chrono::milliseconds interval, sink out)
    : at_(at), interval_(interval), out_(std::move(out)) {}

void repeated_line::occurred(std::string_view message, clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++total_;
  bool first = !on_.load(std::memory_order_relaxed);
  if (!first && now - last_line_ < interval_) {
    ++not_shown_;
    ++hidden_all_;
    return;
  }
  on_.store(true, std::memory_order_relaxed);
  last_line_ = now;
  if (not_shown_ == 0) {
    out_(at_, message);
    return;
  }
  char line[kLongestLine];
  int length =
      std::snprintf(line, sizeof line, "%.*s (%llu more like it not shown)", clipped(message),
                    message.data(), static_cast<unsigned long long>(not_shown_));
  not_shown_ = 0;
  out_(at_, std::string_view(line, printed(length, sizeof line)));
}

void repeated_line::ended(std::string_view message) {
  if (!on_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!on_.load(std::memory_order_relaxed)) return;
  char line[kLongestLine];
  int length = std::snprintf(
      line, sizeof line, "%.*s (%llu in all, %llu not shown)", clipped(message), message.data(),
      static_cast<unsigned long long>(total_), static_cast<unsigned long long>(hidden_all_));
  on_.store(false, std::memory_order_relaxed);
  total_ = 0;
  not_shown_ = 0;
  hidden_all_ = 0;
  out_(level::info, std::string_view(line, printed(length, sizeof line)));
}

uint64_t repeated_line::occurrences() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace logging
