// The frame format of the channel between the server and an evaluator
// process, and the two ways of reading it.
//
// The channel is two pipes: expressions on the evaluator's standard input,
// replies on its standard output. A frame, in both directions, is an 8-byte
// header (the payload's length as 4 bytes in host byte order, both ends
// being the same binary on the same host; the frame's kind; flags; two zero
// bytes) and then that many bytes, at most kFrameLimit.
//
// The exchange: the evaluator sends `ready` once its first state is
// prepared. The server sends one `expression` only to an evaluator that is
// ready, and waits for its reply (value, error, time_limit, memory_limit or
// failure) before it sends the next; before the reply may come one
// `slice_over`. A reply with kReadyFlag says that the next state was
// prepared before it was sent; without it, a `ready` frame follows once it
// is. So at most one expression is in flight, and at most a slice_over, a
// reply and a ready frame: anything else is a broken channel. A channel
// whose exchange was abandoned is never reused: its process is killed.
//
// The evaluator process blocks on its end (read_frame, write_frame), and a
// signal that interrupts it (a stop and continue, a tracer attaching, its
// own processor-time timer) is no failure; the server never blocks on a
// channel: it reads replies, as they
// come, into a frame_reader, which takes a reply's share of a memory budget
// from its header before it allocates the payload.
#ifndef VALUE_EVAL_FRAME_H_
#define VALUE_EVAL_FRAME_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/memory_budget.h"
#include "common/result.h"

namespace eval {

// No frame is longer: a reply is at most a Lua string within the evaluator's
// memory limit.
inline constexpr uint32_t kFrameLimit = uint32_t{128} << 20;
inline constexpr size_t kFrameHeaderSize = 8;

enum class frame_kind : uint8_t {
  expression = 1,    // server to evaluator: "return " + payload is evaluated
  value = 2,         // the replies: the text of the last value,
  error = 3,         //   Lua's error message,
  time_limit = 4,    //   stopped by the time limit,
  memory_limit = 5,  //   stopped by the memory limit,
  failure = 6,       //   not evaluated (no state could be prepared)
  ready = 7,         // no payload: the evaluator's next state is prepared
  slice_over = 8,    // no payload: the evaluation in hand has used its slice
                     // of processor time and goes on (the server may move it
                     // to the long lane); its reply follows
};

// On a reply: the next state was prepared before the reply was sent.
inline constexpr uint8_t kReadyFlag = 1;

struct frame_header {
  uint32_t length = 0;
  frame_kind kind = frame_kind::ready;
  uint8_t flags = 0;
};

inline bool is_reply(frame_kind kind) {
  return kind >= frame_kind::value && kind <= frame_kind::failure;
}

// The header's 8 bytes, and back. decode fails for an unknown kind, flags
// other than kReadyFlag or a length over kFrameLimit.
void encode_header(const frame_header& header, char* bytes);
result<frame_header> decode_header(const char* bytes);

// The frame of payload, header and payload in one string.
// REQUIRES: payload.size() <= kFrameLimit.
std::string encode_frame(frame_kind kind, std::string_view payload, uint8_t flags = 0);

// ---- The evaluator's side: blocking ----

using frame_clock = std::chrono::steady_clock;

enum class read_result { complete, ended, timed_out, failed };

struct read_frame_options {
  // Read without sleeping this long before sleeping in poll: waking a
  // sleeping process costs more than a whole evaluation. The spin yields
  // at each turn and ends early once other threads want the processor.
  std::chrono::microseconds spin{0};
  std::optional<frame_clock::time_point> deadline;  // none: wait as long as it takes
};

// One frame from a non-blocking fd into *header and *payload. `ended`: end
// of input before a whole frame; `failed`: a read error or a bad header.
// *slept, if given, says whether the read had to sleep. Interruptions
// (EINTR) are retried.
read_result read_frame(int fd, const read_frame_options& options, frame_header* header,
                       std::string* payload, bool* slept = nullptr);

// Writes one frame to fd, waiting while a non-blocking fd is full. False on
// error; interruptions are retried.
bool write_frame(int fd, frame_kind kind, std::string_view payload, uint8_t flags = 0);

// ---- The server's side: non-blocking ----

// A frame gathered by frame_reader. A reply whose payload did not fit the
// budget (or could not be allocated) is `dropped`: its bytes were read and
// discarded, and payload is empty.
struct frame {
  frame_header header;
  std::string payload;
  budget_share bytes;  // the payload's share of the budget
  bool dropped = false;
};

// Gathers frames from reads of whatever has arrived. Use: read into
// space(), report the count to received(); while complete(), take() and then
// received(0), which goes on with bytes already read past that frame. Never
// throws: a payload that cannot be allocated is read and discarded.
class frame_reader {
 public:
  // Payloads take their share of budget (none if null) before they are
  // allocated. REQUIRES: budget outlives the reader.
  explicit frame_reader(memory_budget* budget = nullptr) : budget_(budget) {}

  // Where the next read goes: never past the end of the payload being
  // gathered. REQUIRES: !complete().
  std::span<char> space();
  // count bytes were read into space(). A failure (a bad header) means the
  // channel is broken.
  status received(size_t count);
  bool complete() const { return complete_; }
  // REQUIRES: complete(). The frame; the reader goes on with the bytes after it.
  frame take();

  // The payload of the next reply (or of the one being gathered) is
  // discarded, not kept, and takes no share: its requester has gone.
  void discard_reply();

 private:
  // Moves what is buffered into the frame being gathered; starts the next
  // frame from a whole header.
  status advance();
  status start_frame();

  memory_budget* budget_;
  char buffer_[4096];
  size_t buffered_begin_ = 0;  // unread bytes are [begin, end)
  size_t buffered_end_ = 0;
  bool in_frame_ = false;  // the current frame's header has been read
  bool complete_ = false;
  bool discard_reply_ = false;
  frame current_;
  size_t have_ = 0;  // payload bytes of the current frame received (kept or discarded)
};

}  // namespace eval

#endif  // VALUE_EVAL_FRAME_H_
