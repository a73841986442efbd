// epoll_watch and watched_fd: a descriptor's registration in an epoll set,
// owned by whoever owns the descriptor.
//
// An epoll_watch is one descriptor's membership in one epoll set. It is
// removed when the watch goes, by the descriptor it was made for, while that
// descriptor is still open: a registration is never removed by a number
// remembered from earlier, which by then may name another file.
//
// A watched_fd owns a descriptor and its watch together; the watch goes
// first, then the descriptor is closed.
//
// Neither is thread-safe; an epoll set may hold watches of several owners.
// The epoll set must outlive every watch in it.
#ifndef VALUE_COMMON_WATCHED_FD_H_
#define VALUE_COMMON_WATCHED_FD_H_

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

class epoll_watch {
 public:
  epoll_watch() = default;
  // Adds fd to epoll_fd for events, reported with tag.
  static result<epoll_watch> add(int epoll_fd, int fd, uint32_t events, uint64_t tag) {
    epoll_event interest{};
    interest.events = events;
    interest.data.u64 = tag;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &interest) != 0)
      return status::failure(std::string("epoll_ctl: ") + std::strerror(errno));
    epoll_watch watch;
    watch.epoll_ = epoll_fd;
    watch.fd_ = fd;
    watch.tag_ = tag;
    return watch;
  }
  epoll_watch(epoll_watch&& other) noexcept
      : epoll_(std::exchange(other.epoll_, -1)),
        fd_(std::exchange(other.fd_, -1)),
        tag_(other.tag_) {}
  epoll_watch& operator=(epoll_watch&& other) noexcept {
    if (this != &other) {
      remove();
      epoll_ = std::exchange(other.epoll_, -1);
      fd_ = std::exchange(other.fd_, -1);
      tag_ = other.tag_;
    }
    return *this;
  }
  epoll_watch(const epoll_watch&) = delete;
  epoll_watch& operator=(const epoll_watch&) = delete;
  ~epoll_watch() { remove(); }

  explicit operator bool() const { return epoll_ >= 0; }

  // Watches for other events (not for an EPOLLEXCLUSIVE watch, which can
  // only be removed and added again). REQUIRES: *this.
  status modify(uint32_t events) {
    epoll_event interest{};
    interest.events = events;
    interest.data.u64 = tag_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &interest) != 0)
      return status::failure(std::string("epoll_ctl: ") + std::strerror(errno));
    return ok_status();
  }

  void remove() {
    if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd_, nullptr);
    epoll_ = -1;
    fd_ = -1;
  }

 private:
  int epoll_ = -1;
  int fd_ = -1;
  uint64_t tag_ = 0;
};

class watched_fd {
 public:
  watched_fd() = default;
  // Takes fd and adds it to epoll_fd; on failure fd is closed.
  static result<watched_fd> add(int epoll_fd, unique_fd fd, uint32_t events, uint64_t tag) {
    result<epoll_watch> watch = epoll_watch::add(epoll_fd, fd.get(), events, tag);
    if (!watch) return watch.error();
    watched_fd owned;
    owned.fd_ = std::move(fd);
    owned.watch_ = std::move(*watch);
    return owned;
  }
  watched_fd(watched_fd&&) noexcept = default;
  watched_fd& operator=(watched_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
      watch_ = std::move(other.watch_);
    }
    return *this;
  }
  ~watched_fd() { reset(); }

  int get() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  status modify(uint32_t events) { return watch_.modify(events); }
  // Removes the watch, then closes the descriptor.
  void reset() {
    watch_.remove();
    fd_.reset();
  }

 private:
  unique_fd fd_;  // declared first: destroyed after the watch
  epoll_watch watch_;
};

#endif  // VALUE_COMMON_WATCHED_FD_H_
