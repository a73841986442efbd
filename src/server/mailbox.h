// mailbox: items handed from the threads that post them to the one thread
// that takes them, with a descriptor that wakes the taker.
//
// Posting appends a whole batch under a lock; taking moves everything posted
// so far, in the order it was posted (per poster: in its order of posting).
// The wake descriptor (an eventfd) becomes readable after a post only when
// the taker has said it is about to sleep (prepare_to_sleep), so a busy or
// spinning taker costs posters no system call. The taker watches
// wake_fd() in its epoll set and calls clear_wake() when it is reported.
//
// Thread-safe for any number of posters and one taker.
#ifndef VALUE_SERVER_MAILBOX_H_
#define VALUE_SERVER_MAILBOX_H_

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace server {

template <class T>
class mailbox {
 public:
  // A mailbox whose wake descriptor could not be made fails at open().
  mailbox() = default;
  mailbox(const mailbox&) = delete;
  mailbox& operator=(const mailbox&) = delete;

  status open() {
    wake_ = unique_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) return status::failure(std::string("eventfd: ") + std::strerror(errno));
    return ok_status();
  }

  int wake_fd() const { return wake_.get(); }

  // Appends *items, leaving it empty (its capacity kept for reuse).
  void post(std::vector<T>* items) {
    if (items->empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) {
        items_.swap(*items);
      } else {
        for (T& item : *items) items_.push_back(std::move(item));
        items->clear();
      }
      waiting_.store(true, std::memory_order_release);
    }
    if (sleeping_.exchange(false)) wake();
  }
  void post(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
      waiting_.store(true, std::memory_order_release);
    }
    if (sleeping_.exchange(false)) wake();
  }

  // Cheap check without the lock: something may have been posted.
  bool maybe_waiting() const { return waiting_.load(std::memory_order_acquire); }

  // Appends everything posted so far to *into.
  void take(std::vector<T>* into) {
    if (!maybe_waiting()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (into->empty()) {
      into->swap(items_);
    } else {
      for (T& item : items_) into->push_back(std::move(item));
      items_.clear();
    }
    waiting_.store(false, std::memory_order_relaxed);
  }

  // The taker is about to sleep until wake_fd() is readable. False if
  // something was posted meanwhile (then it must not sleep). After a true,
  // the next post makes wake_fd() readable.
  bool prepare_to_sleep() {
    sleeping_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!items_.empty()) {
      sleeping_.store(false);
      return false;
    }
    return true;
  }
  // The taker is awake again (whatever woke it).
  void awake() { sleeping_.store(false); }

  // The taker's wait: epoll_wait on epoll_fd (which watches wake_fd()) for
  // at most timeout_ms, without sleeping if something was posted meanwhile.
  // What epoll_wait returns.
  int wait(int epoll_fd, epoll_event* events, int most, int timeout_ms) {
    if (timeout_ms != 0 && !prepare_to_sleep()) timeout_ms = 0;
    int ready = ::epoll_wait(epoll_fd, events, most, timeout_ms);
    awake();
    return ready;
  }

  // Makes wake_fd() readable whatever the taker is doing: for a request
  // that is not an item (to stop), which the taker checks when it wakes.
  void wake() {
    uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // wake_fd() was reported readable: makes it unreadable again.
  void clear_wake() {
    uint64_t count;
    while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

 private:
  unique_fd wake_;
  std::mutex mutex_;
  std::vector<T> items_;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> sleeping_{false};
};

}  // namespace server

#endif  // VALUE_SERVER_MAILBOX_H_
