#include "server/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/gcc12_restrict.h"
#include "common/unique_fd.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct pipe_ends {
  unique_fd read;
  unique_fd write;
};

pipe_ends make_pipe(int size = 0) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  if (size > 0) ::fcntl(ends[1], F_SETPIPE_SZ, size);
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

// What can be read from fd until it holds `lines` line feeds (0: until its
// end), or the time-out.
std::string read_lines(int fd, size_t lines = 0, std::chrono::milliseconds timeout = 10s) {
  auto deadline = clock_type::now() + timeout;
  std::string text;
  size_t seen = 0;
  char buffer[65536];
  while (lines == 0 || seen < lines) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return text;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return text;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    seen += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
  }
  return text;
}

// A sink that keeps the lines for the test.
struct collected {
  std::mutex mutex;
  std::vector<std::string> lines;
  logging::sink sink() {
    return [this](logging::level, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
      for (const std::string& line : get()) {
        if (line.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST(Console, MarksOfEveryThreadArriveWholeAndInTheirOrder) {
  pipe_ends out = make_pipe();
  collected lines;
  constexpr int kThreads = 4;
  constexpr int kMarks = 2000;
  std::string text;
  std::thread reader([&] { text = read_lines(out.read.get()); });
  {
    console marks(out.write.get(), console::kDefaultCapacity, lines.sink());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kMarks; i += 2) {
          // Two marks in one call, as one turn of an I/O thread would.
          // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
          VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
          marks.put("t" + std::to_string(t) + " " + std::to_string(i) + "\nt" + std::to_string(t) +
                    " " + std::to_string(i + 1) + "\n");
          VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
        }
      });
    }
    for (std::thread& w : writers) w.join();
    marks.stop(5s);
    EXPECT_EQ(marks.dropped(), 0u);
  }
  out.write.reset();
  reader.join();
  std::map<int, int> next;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a cut line at the end";
    int thread = 0;
    int index = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "t%d %d", &thread, &index), 2);
    EXPECT_EQ(index, next[thread]) << "thread " << thread;
    next[thread] = index + 1;
    at = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kMarks);
  EXPECT_TRUE(lines.get().empty());
}

TEST(Console, AReaderThatDoesNotReadNeverHoldsAPut) {
  constexpr size_t kCapacity = 256;
  pipe_ends out = make_pipe(4096);
  // The pipe is full before the first mark, so the writer cannot catch up
  // (and report) before the test reads.
  std::string filler(4096, 'f');
  ASSERT_EQ(::write(out.write.get(), filler.data(), filler.size()), 4096);
  collected lines;
  console marks(out.write.get(), kCapacity, lines.sink());
  // Far more than the pipe and the buffer hold: every put returns.
  constexpr int kMarks = 20'000;
  for (int i = 0; i < kMarks; i += 2) marks.put("1\n0\n");
  uint64_t dropped = marks.dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_TRUE(lines.get().empty()) << "reported before the reader caught up";

  // Once the pipe is read, what was kept comes out as whole marks, and one
  // line says how many were dropped.
  std::string text = read_lines(out.read.get(), kMarks - dropped);
  ASSERT_EQ(text.substr(0, filler.size()), filler);
  text.erase(0, filler.size());
  ASSERT_TRUE(lines.wait_for("marks dropped", 5s));
  EXPECT_EQ(lines.get().size(), 1u);
  EXPECT_EQ(lines.get()[0], "console: " + std::to_string(dropped) +
                                " marks dropped: standard output was not read fast enough");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  uint64_t written = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kMarks));
  EXPECT_LE(text.size(), kCapacity + 4096);

  // Caught up: marks are kept again.
  marks.put("1\n");
  EXPECT_EQ(read_lines(out.read.get(), 1), "1\n");
  EXPECT_EQ(marks.dropped(), dropped);
}

TEST(Console, StopDrainsWithinItsBound) {
  struct Case {
    const char* name;
    bool reader_reads;
  } cases[] = {{"read", true}, {"never read", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipe_ends out = make_pipe(4096);
    collected lines;
    console marks(out.write.get(), 64 * 1024, lines.sink());
    std::string bulk;
    for (int i = 0; i < 5000; ++i) bulk += "1\n";  // 10 KB: more than the pipe holds
    marks.put(bulk);
    std::string text;
    std::thread reader;
    if (c.reader_reads) reader = std::thread([&] { text = read_lines(out.read.get()); });
    auto started = clock_type::now();
    marks.stop(300ms);
    // Generous: the bound is 300 ms; only a stop that waits for the reader
    // would take longer.
    EXPECT_LT(clock_type::now() - started, 3s);
    if (c.reader_reads) {
      out.write.reset();
      reader.join();
      EXPECT_EQ(text, bulk);
      EXPECT_EQ(marks.dropped(), 0u);
    } else {
      EXPECT_GT(marks.dropped(), 0u);
      EXPECT_TRUE(lines.wait_for("marks dropped", 1s));
    }
    marks.put("1\n");  // after stop: dropped
  }
}

TEST(Console, AClosedStandardOutputIsSaidOnce) {
  // As in the server: a broken pipe is an error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  pipe_ends out = make_pipe();
  out.read.reset();  // nobody will ever read: a broken pipe
  collected lines;
  console marks(out.write.get(), 1024, lines.sink());
  marks.put("...\n");
  ASSERT_TRUE(lines.wait_for("cannot write marks", 5s));
  marks.put("1\n0\n");
  marks.stop(100ms);
  EXPECT_EQ(lines.get().size(), 1u) << lines.get().back();
}

}  // namespace
}  // namespace server
