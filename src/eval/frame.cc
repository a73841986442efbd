#include "eval/frame.h"

#include "common/yielding_spin.h"

#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace eval {
namespace {

int milliseconds_until(frame_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - frame_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

bool retry(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Waits until fd is ready for events, or until the deadline if it has one.
// False on time-out (*timed_out set) or error. An interrupted wait (a signal,
// a stop and continue) is taken up again.
bool wait_ready(int fd, short events, std::optional<frame_clock::time_point> deadline,
                bool* timed_out) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, deadline ? milliseconds_until(*deadline) : -1);
    if (ready > 0) return true;
    if (ready == 0) {
      if (!deadline || frame_clock::now() < *deadline) continue;  // woke early
      *timed_out = true;
      return false;
    }
    if (!retry(errno)) return false;
  }
}

// Reads at least `least` and at most `size` bytes from a non-blocking fd,
// spinning for up to `spin` before it sleeps in poll. The count; 0 at end of
// input before `least` bytes; -1 on error or at the deadline.
ssize_t read_at_least(int fd, char* data, size_t least, size_t size,
                      const read_frame_options& options, bool* timed_out, bool* slept) {
  yielding_spin spin(options.spin);
  bool spinning = options.spin.count() > 0;
  size_t have = 0;
  while (have < least) {
    ssize_t n = ::read(fd, data + have, size - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      return 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (spinning && spin.again()) {
        continue;
      } else {
        spinning = false;
        if (slept != nullptr) *slept = true;
        if (!wait_ready(fd, POLLIN, options.deadline, timed_out)) return -1;
      }
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(have);
}

bool write_all(int fd, std::string_view data) {
  bool timed_out = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLOUT, std::nullopt, &timed_out)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

void encode_header(const frame_header& header, char* bytes) {
  std::memcpy(bytes, &header.length, sizeof header.length);
  bytes[4] = static_cast<char>(header.kind);
  bytes[5] = static_cast<char>(header.flags);
  bytes[6] = 0;
  bytes[7] = 0;
}

result<frame_header> decode_header(const char* bytes) {
  frame_header header;
  std::memcpy(&header.length, bytes, sizeof header.length);
  auto kind = static_cast<uint8_t>(bytes[4]);
  header.flags = static_cast<uint8_t>(bytes[5]);
  if (kind < static_cast<uint8_t>(frame_kind::expression) ||
      kind > static_cast<uint8_t>(frame_kind::slice_over))
    return status::failure("a frame of unknown kind " + std::to_string(kind));
  header.kind = static_cast<frame_kind>(kind);
  if ((header.flags & ~kReadyFlag) != 0 || bytes[6] != 0 || bytes[7] != 0)
    return status::failure("a frame header with unknown flags");
  if (header.length > kFrameLimit) return status::failure("a frame longer than the frame limit");
  return header;
}

std::string encode_frame(frame_kind kind, std::string_view payload, uint8_t flags) {
  std::string frame(kFrameHeaderSize, '\0');
  encode_header({static_cast<uint32_t>(payload.size()), kind, flags}, frame.data());
  return frame.append(payload);
}

bool write_frame(int fd, frame_kind kind, std::string_view payload, uint8_t flags) {
  // A short frame goes in one write; a long one is not copied.
  constexpr size_t kCopiedUpTo = 4096;
  if (payload.size() <= kCopiedUpTo) return write_all(fd, encode_frame(kind, payload, flags));
  char header[kFrameHeaderSize];
  encode_header({static_cast<uint32_t>(payload.size()), kind, flags}, header);
  return write_all(fd, std::string_view(header, sizeof header)) && write_all(fd, payload);
}

read_result read_frame(int fd, const read_frame_options& options, frame_header* header,
                       std::string* payload, bool* slept) {
  bool timed_out = false;
  auto failure = [&](ssize_t have) {
    return have == 0   ? read_result::ended
           : timed_out ? read_result::timed_out
                       : read_result::failed;
  };
  // The other side sends one frame and waits for the answer, so whatever
  // arrives belongs to this frame.
  char first[4096];
  ssize_t have =
      read_at_least(fd, first, kFrameHeaderSize, sizeof first, options, &timed_out, slept);
  if (have <= 0) return failure(have);
  result<frame_header> decoded = decode_header(first);
  if (!decoded) return read_result::failed;
  *header = *decoded;
  size_t received = static_cast<size_t>(have) - kFrameHeaderSize;
  if (received > header->length) return read_result::failed;
  payload->assign(first + kFrameHeaderSize, received);
  payload->resize(header->length);
  size_t missing = header->length - received;
  if (missing > 0) {
    read_frame_options rest = options;
    rest.spin = std::chrono::microseconds(0);
    have = read_at_least(fd, payload->data() + received, missing, missing, rest, &timed_out,
                         nullptr);
    if (have <= 0) return failure(have);
  }
  return read_result::complete;
}

// ---------------------------------------------------------------------------
// frame_reader. Invariant: while a frame's payload is being gathered, the
// buffer is empty, so reads go straight into the payload (or, for a dropped
// one, into the buffer and no further than the payload's end).

std::span<char> frame_reader::space() {
  if (complete_) return {};
  if (in_frame_) {
    size_t missing = current_.header.length - have_;
    if (!current_.dropped) return std::span<char>(current_.payload.data() + have_, missing);
    return std::span<char>(buffer_, std::min(missing, sizeof buffer_));
  }
  if (buffered_begin_ > 0) {
    std::memmove(buffer_, buffer_ + buffered_begin_, buffered_end_ - buffered_begin_);
    buffered_end_ -= buffered_begin_;
    buffered_begin_ = 0;
  }
  return std::span<char>(buffer_ + buffered_end_, sizeof buffer_ - buffered_end_);
}

status frame_reader::received(size_t count) {
  if (in_frame_) {
    have_ += count;
    complete_ = have_ == current_.header.length;
    return ok_status();
  }
  buffered_end_ += count;
  return advance();
}

status frame_reader::advance() {
  if (complete_) return ok_status();
  if (!in_frame_) {
    if (buffered_end_ - buffered_begin_ < kFrameHeaderSize) return ok_status();
    if (status started = start_frame(); !started) return started;
  }
  size_t n = std::min(buffered_end_ - buffered_begin_, size_t{current_.header.length - have_});
  if (!current_.dropped) std::memcpy(current_.payload.data() + have_, buffer_ + buffered_begin_, n);
  buffered_begin_ += n;
  have_ += n;
  complete_ = have_ == current_.header.length;
  return ok_status();
}

status frame_reader::start_frame() {
  result<frame_header> header = decode_header(buffer_ + buffered_begin_);
  if (!header) return header.error();
  buffered_begin_ += kFrameHeaderSize;
  current_ = frame{};
  current_.header = *header;
  have_ = 0;
  in_frame_ = true;
  size_t length = header->length;
  if (length == 0) return ok_status();
  if (is_reply(header->kind) && discard_reply_) {
    current_.dropped = true;
    return ok_status();
  }
  // The share first: the payload is allocated only within the budget.
  if (budget_ != nullptr) {
    current_.bytes = budget_->try_take(length);
    if (!current_.bytes) {
      current_.dropped = true;
      return ok_status();
    }
  }
  try {
    current_.payload.resize(length);
  } catch (const std::bad_alloc&) {
    current_.bytes.reset();
    current_.dropped = true;
  }
  return ok_status();
}

frame frame_reader::take() {
  frame done = std::move(current_);
  current_ = frame{};
  in_frame_ = false;
  complete_ = false;
  have_ = 0;
  if (is_reply(done.header.kind)) discard_reply_ = false;
  return done;
}

void frame_reader::discard_reply() {
  discard_reply_ = true;
  if (in_frame_ && !complete_ && is_reply(current_.header.kind) && !current_.dropped) {
    current_.dropped = true;
    current_.bytes.reset();
    std::string().swap(current_.payload);
  }
}

}  // namespace eval
