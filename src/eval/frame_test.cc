#include "eval/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace eval {
namespace {

// Feeds bytes to a reader in reads of at most `piece` bytes, as a pipe
// might deliver them. The status of the last read.
status feed(frame_reader* reader, std::string_view bytes, size_t piece) {
  while (!bytes.empty()) {
    std::span<char> space = reader->space();
    size_t n = std::min({piece, space.size(), bytes.size()});
    std::memcpy(space.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    if (status s = reader->received(n); !s) return s;
  }
  return ok_status();
}

TEST(FrameReader, GathersAFrameHoweverItIsSplit) {
  const std::string payloads[] = {"", "5", std::string(5000, 'x'), std::string(70000, 'y')};
  for (const std::string& payload : payloads) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
      frame_reader reader;
      ASSERT_TRUE(feed(&reader, encode_frame(payload), piece)) << payload.size() << "/" << piece;
      ASSERT_TRUE(reader.complete()) << payload.size() << "/" << piece;
      EXPECT_EQ(reader.take(), payload) << payload.size() << "/" << piece;
      // Ready for the next one.
      EXPECT_FALSE(reader.complete());
      ASSERT_TRUE(feed(&reader, encode_frame("next"), piece));
      EXPECT_EQ(reader.take(), "next");
    }
  }
}

TEST(FrameReader, RefusesALengthOverTheLimitAndBytesBeyondTheFrame) {
  frame_reader too_long;
  uint32_t length = kFrameLimit + 1;
  std::string header(reinterpret_cast<const char*>(&length), sizeof length);
  EXPECT_FALSE(feed(&too_long, header, 4096));

  frame_reader two_frames;
  EXPECT_FALSE(feed(&two_frames, encode_frame("a") + encode_frame("b"), 4096));
}

}  // namespace
}  // namespace eval
