#include "server/console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace server {
namespace {

using clock = std::chrono::steady_clock;

// The most the writer takes out at a time. A pipe that polls writable has
// room for a write of up to this many bytes, so the write does not wait.
constexpr size_t kPiece = 4096;
// How often a writer waiting for a slow reader looks whether it is to stop.
constexpr int kLookMs = 50;

uint64_t lines_in(std::string_view text) {
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

struct console::shared {
  shared(int out, size_t capacity, logging::sink out_report)
      : fd(out), report(std::move(out_report)), ring(capacity) {}

  // Bytes of the ring from its head, at most n, into piece; removes them.
  size_t take(char* piece, size_t n) {
    n = std::min(n, size);
    size_t first = std::min(n, ring.size() - head);
    std::memcpy(piece, ring.data() + head, first);
    std::memcpy(piece + first, ring.data(), n - first);
    head = (head + n) % ring.size();
    size -= n;
    return n;
  }

  void add(std::string_view bytes) {
    size_t tail = (head + size) % ring.size();
    size_t first = std::min(bytes.size(), ring.size() - tail);
    std::memcpy(ring.data() + tail, bytes.data(), first);
    std::memcpy(ring.data(), bytes.data() + first, bytes.size() - first);
    size += bytes.size();
  }

  void say_dropped(uint64_t count) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "console: %llu marks dropped: standard output was not read fast enough",
                  static_cast<unsigned long long>(count));
    report(logging::level::warning, line);
  }

  // Writes piece to fd, waiting for room at most until the stop deadline
  // once stopping; how much it wrote (less than length: it is to stop, or
  // fd has failed).
  size_t write_out(const char* piece, size_t length);

  void run();

  const int fd;
  const logging::sink report;

  std::mutex mutex;
  std::condition_variable wake;      // for the writer: marks, or stop
  std::condition_variable finished;  // for stop(): the writer has ended
  std::vector<char> ring;
  size_t head = 0;
  size_t size = 0;
  uint64_t unreported = 0;  // dropped since the last report line
  bool stopping = false;
  bool ended = false;
  bool broken = false;  // fd failed: nothing more is written
  clock::time_point deadline = clock::time_point::max();

  std::atomic<uint64_t> dropped{0};
};

size_t console::shared::write_out(const char* piece, size_t length) {
  size_t done = 0;
  while (done < length) {
    clock::time_point stop_at;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop_at = stopping ? deadline : clock::time_point::max();
    }
    clock::time_point now = clock::now();
    if (now >= stop_at) return done;
    int wait_ms = kLookMs;
    if (stop_at != clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(stop_at - now).count();
      wait_ms = static_cast<int>(std::min<long long>(left, kLookMs));
    }
    pollfd ready{fd, POLLOUT, 0};
    int polled = ::poll(&ready, 1, wait_ms);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    ssize_t n = ::write(fd, piece + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    char line[200];
    std::snprintf(line, sizeof line,
                  "console: cannot write marks to standard output (%s); no more are written",
                  n < 0 ? std::strerror(errno) : "nothing written");
    report(logging::level::warning, line);
    std::lock_guard<std::mutex> lock(mutex);
    broken = true;
    size = 0;
    return done;
  }
  return done;
}

void console::shared::run() {
  char piece[kPiece];
  for (;;) {
    size_t length = 0;
    uint64_t to_report = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return size > 0 || stopping || unreported > 0; });
      if (size > 0) {
        length = take(piece, kPiece);
      } else {
        // Caught up: now is the time to say what was dropped.
        to_report = std::exchange(unreported, 0);
        if (to_report == 0 && stopping) break;
      }
    }
    if (to_report > 0) say_dropped(to_report);
    size_t written = length > 0 ? write_out(piece, length) : 0;
    if (written < length) {
      std::lock_guard<std::mutex> lock(mutex);
      if (broken) break;
      // Stopping, past the deadline: the rest of the piece is dropped too.
      uint64_t lines = lines_in(std::string_view(piece + written, length - written));
      unreported += lines;
      dropped.fetch_add(lines, std::memory_order_relaxed);
      break;
    }
  }
  std::unique_lock<std::mutex> lock(mutex);
  // What is left at the deadline is dropped, and said.
  uint64_t left = unreported;
  if (size > 0 && !broken) {
    std::vector<char> rest(size);
    size_t n = take(rest.data(), rest.size());
    uint64_t lines = lines_in(std::string_view(rest.data(), n));
    dropped.fetch_add(lines, std::memory_order_relaxed);
    left += lines;
  }
  unreported = 0;
  lock.unlock();
  if (left > 0) say_dropped(left);
  lock.lock();
  ended = true;
  finished.notify_all();
}

console::console(int fd, size_t capacity, logging::sink report)
    : shared_(std::make_shared<shared>(fd, std::max<size_t>(capacity, 1), std::move(report))) {
  writer_ = std::thread([state = shared_] { state->run(); });
}

console::~console() {
  if (!stopped_) stop();
}

void console::put(std::string_view marks) {
  if (marks.empty()) return;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->broken) return;
  size_t room = shared_->stopping ? 0 : shared_->ring.size() - shared_->size;
  size_t kept = marks.size();
  if (kept > room) {
    size_t last_line = marks.substr(0, room).rfind('\n');
    kept = last_line == std::string_view::npos ? 0 : last_line + 1;
  }
  bool was_empty = shared_->size == 0;
  shared_->add(marks.substr(0, kept));
  uint64_t lost = lines_in(marks.substr(kept));
  if (lost > 0) {
    shared_->unreported += lost;
    shared_->dropped.fetch_add(lost, std::memory_order_relaxed);
  }
  lock.unlock();
  // The writer sleeps only when the buffer is empty.
  if (was_empty) shared_->wake.notify_one();
}

void console::stop(std::chrono::milliseconds bound) {
  if (stopped_) return;
  stopped_ = true;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->stopping = true;
  shared_->deadline = clock::now() + bound;
  shared_->wake.notify_one();
  // The writer looks at the deadline at least every kLookMs.
  bool ended = shared_->finished.wait_for(lock, bound + std::chrono::milliseconds(4 * kLookMs),
                                          [&] { return shared_->ended; });
  lock.unlock();
  if (ended) {
    writer_.join();
  } else {
    writer_.detach();  // held in write(2); it holds its own share of the state
  }
}

uint64_t console::dropped() const { return shared_->dropped.load(std::memory_order_relaxed); }

}  // namespace server
