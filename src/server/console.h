// Console marks on standard output ("...", "1", "0", one line each) that
// never block a server thread.
//
// Any thread puts marks into a bounded buffer; one console thread of its own
// takes them out and writes them, and it alone may wait in write(2) for a
// slow reader (a paused terminal, "| less", a stuck log collector). When the
// buffer is full, the marks that do not fit are dropped, whole lines only,
// and counted; once the reader has caught up (the buffer is empty again), one
// warning line on standard error says how many were dropped. Marks keep the
// order in which they were put, so whenever the reader keeps up they keep
// their meaning.
//
// Should standard output fail (closed, a broken pipe), marks are no longer
// written, and one line says so. REQUIRES: SIGPIPE is ignored (run_server
// ignores it), or a broken pipe ends the process. Thread-safe; nothing here throws once
// started, and put() never waits for the writer (only for a short lock).
#ifndef VALUE_SERVER_CONSOLE_H_
#define VALUE_SERVER_CONSOLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "common/log.h"

namespace server {

class console {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024;
  static constexpr std::chrono::milliseconds kDefaultDrain{500};

  // Starts the console thread writing to fd (standard output; not owned,
  // and left in the blocking mode it has). Buffers at most `capacity` bytes
  // of marks besides the piece being written. Lines about dropped marks go
  // to `report`.
  explicit console(int fd = 1, size_t capacity = kDefaultCapacity,
                   logging::sink report = logging::write);
  // stop(kDefaultDrain), if not stopped yet.
  ~console();
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  // Adds marks: one or more whole lines, each ending with "\n" (e.g. one
  // turn's "1\n0\n1\n" in one call). Of a call that does not fit, its first
  // lines that fit are kept and the rest are dropped.
  void put(std::string_view marks);

  // Writes what is buffered within about `bound`, then ends the console
  // thread; what is left then is dropped. A console thread still held in
  // write(2) past the bound is left to end with the process. Marks put
  // afterwards are dropped. Call once, from one thread.
  void stop(std::chrono::milliseconds bound = kDefaultDrain);

  // Marks dropped in all (for counters and tests).
  uint64_t dropped() const;

 private:
  struct shared;
  std::shared_ptr<shared> shared_;
  std::thread writer_;
  bool stopped_ = false;
};

}  // namespace server

#endif  // VALUE_SERVER_CONSOLE_H_
