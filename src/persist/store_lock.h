// store_lock: the advisory lock that makes one process at a time the writer
// of a store file.
//
// The lock belongs to the file the store's path names: a symbolic link is
// followed first (real_store_path), so every path to one file meets one
// lock. It is an exclusive flock on a lock file beside that file, its name
// with ".lock" ("db.qeldb.lock"). Through a link, the lock file of the
// link's own name is held as well (where it can be made): a rewrite by that
// name (the server's) replaces the link with a regular file, and whoever
// opens the name afterwards must still meet the lock. The server holds it for its lifetime; the
// value-store commands that write a store take it too, so neither starts
// while the other runs. Readers (value-store check and dump) need no lock:
// the store file is always complete.
//
// The lock file is created if missing (readable by all, empty; it is never
// removed, since removing a lock file races with a process about to lock
// it) and opened read-only, so a lock file created by root does not keep a
// server running as another user from locking.
//
// Where the lock file can be neither opened nor made (a read-only folder, or
// one this process may not write), the store file itself is locked instead:
// there this process cannot replace it, so the lock stays on the one file.
// Every holder of the lock file also checks the store file's own lock, so it
// meets such a holder. Where neither the lock file nor the store file is
// there, this process can write nothing (a store file would have to be
// created beside it): acquire succeeds holding nothing.
//
// The descriptors are close-on-exec: processes started from the holder do
// not hold the lock. The kernel releases the lock when the holder ends,
// however it ends.
//
// Errors come back as one line naming the lock file and the reason; a lock
// held by another process says so.
#ifndef VALUE_PERSIST_STORE_LOCK_H_
#define VALUE_PERSIST_STORE_LOCK_H_

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "persist/durable_file.h"

namespace persist {

// The lock file of the store file at store_path (as given, not followed).
std::string lock_file_name(const std::string& store_path);

// The path of the file that store_path names: a symbolic link followed to
// its target's real path, any other path as it is (also one that does not
// exist yet). A link whose target is missing is an error.
result<std::string> real_store_path(const std::string& store_path);

class store_lock {
 public:
  // Takes the lock of the store file at store_path without waiting. faults
  // (tests) may fail the opening of the lock file (file_step::open).
  static result<store_lock> acquire(const std::string& store_path,
                                    const fault_hook* faults = nullptr);

  store_lock(store_lock&&) = default;
  store_lock& operator=(store_lock&&) = default;
  // Releases the lock (closing the descriptor does).
  ~store_lock() = default;

  // Which file holds the lock: the lock file, the store file itself (in a
  // folder where the lock file cannot be made), or none.
  enum class held_on { lock_file, store_file, nothing };
  held_on held() const { return held_; }

 private:
  store_lock(unique_fd fd, held_on held, unique_fd link_lock)
      : fd_(std::move(fd)), held_(held), link_lock_(std::move(link_lock)) {}
  unique_fd fd_;
  held_on held_;
  unique_fd link_lock_;  // the lock file of the link's own name, if there is one
};

}  // namespace persist

#endif  // VALUE_PERSIST_STORE_LOCK_H_
