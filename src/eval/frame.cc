#include "eval/frame.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace eval {
namespace {

int milliseconds_until(frame_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - frame_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events, or until the deadline if it has one.
// False on time-out (*timed_out set) or error.
bool wait_ready(int fd, short events, std::optional<frame_clock::time_point> deadline,
                bool* timed_out) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, deadline ? milliseconds_until(*deadline) : -1);
    if (ready > 0) return true;
    if (ready == 0) {
      *timed_out = true;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Reads at least `least` and at most `size` bytes from a non-blocking fd,
// spinning for up to `spin` before it sleeps in poll. The count; 0 at end of
// input before `least` bytes; -1 on error or at the deadline.
ssize_t read_at_least(int fd, char* data, size_t least, size_t size, std::chrono::microseconds spin,
                      std::optional<frame_clock::time_point> deadline, bool* timed_out) {
  auto spin_end = frame_clock::now() + spin;
  size_t have = 0;
  while (have < least) {
    ssize_t n = ::read(fd, data + have, size - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      return 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (frame_clock::now() < spin_end) {
        ::sched_yield();
      } else if (!wait_ready(fd, POLLIN, deadline, timed_out)) {
        return -1;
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

std::string frame_header(size_t size) {
  auto length = static_cast<uint32_t>(size);
  return std::string(reinterpret_cast<const char*>(&length), kFrameHeaderSize);
}

}  // namespace

std::string encode_frame(std::string_view payload) {
  return frame_header(payload.size()).append(payload);
}

bool write_frame(int fd, std::string_view payload) {
  // A short frame goes in one write; a long one is not copied.
  constexpr size_t kCopiedUpTo = 4096;
  if (payload.size() <= kCopiedUpTo) return write_all(fd, encode_frame(payload));
  return write_all(fd, frame_header(payload.size())) && write_all(fd, payload);
}

read_result read_frame(int fd, std::chrono::microseconds spin,
                       std::optional<frame_clock::time_point> deadline, std::string* payload) {
  bool timed_out = false;
  auto failure = [&](ssize_t have) {
    return have == 0   ? read_result::ended
           : timed_out ? read_result::timed_out
                       : read_result::failed;
  };
  char first[4096];
  ssize_t have =
      read_at_least(fd, first, kFrameHeaderSize, sizeof first, spin, deadline, &timed_out);
  if (have <= 0) return failure(have);
  uint32_t length = 0;
  std::memcpy(&length, first, kFrameHeaderSize);
  size_t received = static_cast<size_t>(have) - kFrameHeaderSize;
  if (length > kFrameLimit || received > length) return read_result::failed;
  payload->assign(first + kFrameHeaderSize, received);
  payload->resize(length);
  size_t missing = length - received;
  if (missing > 0) {
    have =
        read_at_least(fd, payload->data() + received, missing, missing, spin, deadline, &timed_out);
    if (have <= 0) return failure(have);
  }
  return read_result::complete;
}

std::span<char> frame_reader::space() {
  if (!sized_) return std::span<char>(first_).subspan(first_have_);
  return std::span<char>(payload_.data() + have_, payload_.size() - have_);
}

status frame_reader::received(size_t count) {
  if (sized_) {
    have_ += count;
    return ok_status();
  }
  // The header and whatever followed it are in first_ (a header cut short
  // is kept until the rest of it comes).
  first_have_ += count;
  if (first_have_ < kFrameHeaderSize) return ok_status();
  uint32_t length = 0;
  std::memcpy(&length, first_, kFrameHeaderSize);
  size_t body = first_have_ - kFrameHeaderSize;
  if (length > kFrameLimit) return status::failure("evaluator reply longer than the frame limit");
  if (body > length) return status::failure("evaluator sent more than one reply");
  payload_.assign(first_ + kFrameHeaderSize, body);
  payload_.resize(length);
  have_ = body;
  sized_ = true;
  return ok_status();
}

std::string frame_reader::take() {
  std::string payload = std::move(payload_);
  payload_.clear();
  have_ = 0;
  first_have_ = 0;
  sized_ = false;
  return payload;
}

}  // namespace eval
