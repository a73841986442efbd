// The frame format of the channel between the server and an evaluator
// process, and the two ways of reading it.
//
// The channel is two pipes: expressions on the evaluator's standard input,
// replies on its standard output. A frame, in both directions, is a 4-byte
// length in host byte order (both ends are the same binary on the same host)
// and then that many bytes, at most kFrameLimit. The server sends one
// expression and waits for its reply before it sends the next on that
// channel, so at most one frame is in flight per direction and a reader may
// take all the bytes that are there: anything beyond one frame is a broken
// channel. A channel whose exchange was abandoned is never reused: its
// process is killed.
//
// The evaluator process blocks on its end (read_frame, write_frame); the
// server never blocks on a channel: it reads replies, as they come, into a
// frame_reader.
#ifndef VALUE_EVAL_FRAME_H_
#define VALUE_EVAL_FRAME_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace eval {

// No frame is longer: a reply is at most a Lua string within the evaluator's
// memory limit.
inline constexpr uint32_t kFrameLimit = uint32_t{128} << 20;
inline constexpr size_t kFrameHeaderSize = sizeof(uint32_t);

// The frame of payload, header and payload in one string.
// REQUIRES: payload.size() <= kFrameLimit.
std::string encode_frame(std::string_view payload);

// ---- The evaluator's side: blocking ----

using frame_clock = std::chrono::steady_clock;

enum class read_result { complete, ended, timed_out, failed };

// One frame's payload from a non-blocking fd into *payload, reading without
// sleeping for `spin` before it sleeps in poll (waking a sleeping process
// costs more than a whole evaluation), until the deadline if there is one.
// `ended`: end of input before a whole frame.
read_result read_frame(int fd, std::chrono::microseconds spin,
                       std::optional<frame_clock::time_point> deadline, std::string* payload);

// Writes the frame of payload to fd, waiting while a non-blocking fd is
// full. False on error.
bool write_frame(int fd, std::string_view payload);

// ---- The server's side: non-blocking ----

// Gathers one frame from reads of whatever has arrived. Use: read into
// space(), report the count to received(), until complete(); then take().
class frame_reader {
 public:
  // Where the next read goes: a scratch buffer until the header is known
  // (so a short frame takes one read), then the rest of the payload exactly.
  std::span<char> space();
  // count bytes were read into space(). A failure (a length over
  // kFrameLimit, bytes beyond the frame) means the channel is broken.
  status received(size_t count);
  bool complete() const { return sized_ && have_ == payload_.size(); }
  // REQUIRES: complete(). The payload; the reader is ready for the next frame.
  std::string take();

 private:
  char first_[4096];
  size_t first_have_ = 0;  // bytes in first_ before the header is read
  std::string payload_;
  size_t have_ = 0;  // payload bytes received
  bool sized_ = false;
};

}  // namespace eval

#endif  // VALUE_EVAL_FRAME_H_
