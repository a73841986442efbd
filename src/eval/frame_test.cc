#include "eval/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace eval {
namespace {

// Feeds bytes to a reader in reads of at most `piece` bytes, as a pipe
// might deliver them, and takes every frame that completes.
status feed(frame_reader* reader, std::string_view bytes, size_t piece, std::vector<frame>* out) {
  while (!bytes.empty()) {
    std::span<char> space = reader->space();
    size_t n = std::min({piece, space.size(), bytes.size()});
    std::memcpy(space.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    status s = reader->received(n);
    while (s && reader->complete()) {
      out->push_back(reader->take());
      s = reader->received(0);
    }
    if (!s) return s;
  }
  return ok_status();
}

std::string header_bytes(uint32_t length, uint8_t kind, uint8_t flags, uint8_t pad = 0) {
  char bytes[kFrameHeaderSize];
  std::memcpy(bytes, &length, sizeof length);
  bytes[4] = static_cast<char>(kind);
  bytes[5] = static_cast<char>(flags);
  bytes[6] = static_cast<char>(pad);
  bytes[7] = 0;
  return std::string(bytes, sizeof bytes);
}

TEST(FrameReader, GathersFramesHoweverTheyAreSplit) {
  const std::string payloads[] = {"", "5", std::string(5000, 'x'), std::string(70000, 'y')};
  for (const std::string& payload : payloads) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
      frame_reader reader;
      // A reply, the ready frame after it, then the next reply flagged ready.
      std::string bytes = encode_frame(frame_kind::value, payload) +
                          encode_frame(frame_kind::ready, {}) +
                          encode_frame(frame_kind::error, "next", kReadyFlag);
      std::vector<frame> frames;
      ASSERT_TRUE(feed(&reader, bytes, piece, &frames)) << payload.size() << "/" << piece;
      ASSERT_EQ(frames.size(), 3u) << payload.size() << "/" << piece;
      EXPECT_EQ(frames[0].header.kind, frame_kind::value);
      EXPECT_EQ(frames[0].payload, payload);
      EXPECT_EQ(frames[0].header.flags, 0);
      EXPECT_EQ(frames[1].header.kind, frame_kind::ready);
      EXPECT_EQ(frames[2].header.kind, frame_kind::error);
      EXPECT_EQ(frames[2].header.flags, kReadyFlag);
      EXPECT_EQ(frames[2].payload, "next");
      EXPECT_FALSE(reader.complete());
    }
  }
}

TEST(FrameReader, RefusesBadHeaders) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"longer than the limit", header_bytes(kFrameLimit + 1, 2, 0)},
      {"kind 0", header_bytes(1, 0, 0) + "x"},
      {"kind 9", header_bytes(1, 9, 0) + "x"},
      {"unknown flags", header_bytes(1, 2, 2) + "x"},
      {"padding not zero", header_bytes(1, 2, 0, 1) + "x"},
  };
  for (const auto& c : cases) {
    frame_reader reader;
    std::vector<frame> frames;
    EXPECT_FALSE(feed(&reader, c.bytes, 4096, &frames)) << c.what;
  }
}

// A reply takes its share of the budget from its header, before its
// payload is allocated; one that does not fit is read to its end and
// dropped, holding nothing, and the reader goes on with the next frame.
TEST(FrameReader, RepliesTakeTheirShareOrAreDropped) {
  memory_budget budget(10000);
  frame_reader reader(&budget);
  std::vector<frame> frames;
  ASSERT_TRUE(feed(&reader, encode_frame(frame_kind::value, std::string(6000, 'a')), 1000, &frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].dropped);
  EXPECT_EQ(frames[0].bytes.bytes(), 6000u);
  EXPECT_EQ(budget.held(), 6000u);

  // 6000 more do not fit beside the first: dropped, also when it is split.
  std::string second = encode_frame(frame_kind::value, std::string(6000, 'b'));
  ASSERT_TRUE(feed(&reader, second + encode_frame(frame_kind::value, "ok"), 100, &frames));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[1].dropped);
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_FALSE(frames[1].bytes);
  EXPECT_EQ(frames[2].payload, "ok");
  EXPECT_EQ(budget.held(), 6002u);

  frames.clear();  // the shares go back with the replies
  EXPECT_EQ(budget.held(), 0u);
}

// A requester that has gone: the reply being gathered, or the next one, is
// discarded and its share given back; the reply after it is kept again.
TEST(FrameReader, DiscardsTheReplyOfARequesterThatHasGone) {
  memory_budget budget(1 << 20);
  for (bool midway : {false, true}) {
    frame_reader reader(&budget);
    std::vector<frame> frames;
    std::string reply = encode_frame(frame_kind::value, std::string(100000, 'c'));
    size_t first_part = midway ? 5000 : 0;
    if (!midway) reader.discard_reply();
    ASSERT_TRUE(feed(&reader, std::string_view(reply).substr(0, first_part), 4096, &frames));
    if (midway) {
      EXPECT_GT(budget.held(), 0u);
      reader.discard_reply();
      EXPECT_EQ(budget.held(), 0u);
    }
    ASSERT_TRUE(feed(&reader, std::string_view(reply).substr(first_part), 4096, &frames));
    ASSERT_TRUE(feed(&reader, encode_frame(frame_kind::value, "kept"), 4096, &frames));
    ASSERT_EQ(frames.size(), 2u) << midway;
    EXPECT_TRUE(frames[0].dropped) << midway;
    EXPECT_EQ(frames[1].payload, "kept") << midway;
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// A payload that cannot be allocated is dropped, not thrown: checked in a
// child whose address space leaves no room for it.
TEST(FrameReader, APayloadThatCannotBeAllocatedIsDropped) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{size_t{64} << 20, size_t{64} << 20};
    std::ifstream proc_status("/proc/self/status");
    for (std::string line; std::getline(proc_status, line);) {
      if (line.rfind("VmSize:", 0) == 0) limit.rlim_cur = limit.rlim_max =
          (std::stoul(line.substr(7)) << 10) + (size_t{32} << 20);
    }
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    frame_reader reader;
    std::vector<frame> frames;
    std::string header = header_bytes(uint32_t{100} << 20, 2, 0);
    status fed = feed(&reader, header, 4096, &frames);
    // It is read to its end without being held.
    std::string chunk(1 << 20, 'z');
    for (int i = 0; fed && i < 100; ++i) fed = feed(&reader, chunk, 1 << 20, &frames);
    bool dropped = fed && frames.size() == 1 && frames[0].dropped;
    ::_exit(dropped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

// The evaluator's blocking side: a frame across a pipe, and reads and
// writes interrupted by signals (a stop and continue, a handler) go on.
TEST(Frames, ReadAndWriteAcrossAPipeThroughInterruptions) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: calls see EINTR
  pthread_t reader_thread = ::pthread_self();
  std::string big(300000, 'q');  // more than a pipe holds: the writer waits
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      ::pthread_kill(reader_thread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(write_frame(ends[1], frame_kind::value, big, kReadyFlag));
  });
  frame_header header;
  std::string payload;
  EXPECT_EQ(read_frame(ends[0], {}, &header, &payload), read_result::complete);
  writer.join();
  EXPECT_EQ(header.kind, frame_kind::value);
  EXPECT_EQ(header.flags, kReadyFlag);
  EXPECT_EQ(payload, big);

  ::close(ends[1]);
  EXPECT_EQ(read_frame(ends[0], {}, &header, &payload), read_result::ended);
  ::close(ends[0]);
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace
}  // namespace eval
