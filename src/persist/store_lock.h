// store_lock: the advisory lock that makes one process at a time the writer
// of a store file.
//
// The lock is an exclusive flock on a lock file beside the store, its name
// with ".lock" ("db.qeldb.lock"). The server holds it for its lifetime; the
// value-store commands that write a store take it too, so neither starts
// while the other runs. Readers (value-store check and dump) need no lock:
// the store file is always complete.
//
// The lock file is created if missing (readable by all, empty; it is never
// removed, since removing a lock file races with a process about to lock
// it) and opened read-only, so a lock file created by root does not keep a
// server running as another user from locking. The descriptor is close-on-
// exec: processes started from the holder do not hold the lock. The kernel
// releases the lock when the holder ends, however it ends.
//
// Errors come back as one line naming the lock file and the reason; a lock
// held by another process says so.
#ifndef VALUE_PERSIST_STORE_LOCK_H_
#define VALUE_PERSIST_STORE_LOCK_H_

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace persist {

// The lock file of the store file at store_path.
std::string lock_file_name(const std::string& store_path);

class store_lock {
 public:
  // Takes the lock of the store file at store_path without waiting.
  static result<store_lock> acquire(const std::string& store_path);

  store_lock(store_lock&&) = default;
  store_lock& operator=(store_lock&&) = default;
  // Releases the lock (closing the descriptor does).
  ~store_lock() = default;

 private:
  explicit store_lock(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;
};

}  // namespace persist

#endif  // VALUE_PERSIST_STORE_LOCK_H_
