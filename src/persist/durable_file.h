// Durable changes to one file, the two ways the store file changes:
//
//   - Replacement: the new content goes to a temporary file beside the target
//     (its name with ".tmp"), which is synced, closed and renamed over the
//     target, and then the directory is synced. The rename is atomic, so the
//     target holds its old or its new complete content at every moment, and
//     the new content only once it is on stable storage. On any failure
//     before the rename the temporary file is removed and the target is left
//     as it was.
//   - Append: bytes are written at the end of the file and synced. A failed
//     append cuts the file back to its old size (and syncs that).
//   - Cut: the file is cut back to a given size and synced.
//
// Errors come back as one line naming the step, the file and the system's
// reason, e.g. "write db.qeldb.tmp: No space left on device".
//
// The fault seam: every operation takes an optional fault hook (nullptr or an
// empty hook: none), which each step asks first; a non-zero answer makes the
// step fail with that errno (a close still releases its descriptor). Tests
// use it to fail a save at step N. The caller keeps the hook alive while the
// operation (or the file_replacement) lasts.
#ifndef VALUE_PERSIST_DURABLE_FILE_H_
#define VALUE_PERSIST_DURABLE_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace persist {

enum class file_step { open, write, sync, close, rename, sync_directory, truncate, remove };

// Returns 0 to let the step run, or the errno it is to fail with.
using fault_hook = std::function<int(file_step)>;

// The temporary file that a replacement of `name` writes.
std::string temporary_name(const std::string& name);

// Removes the file at path (a remove step); 0 or the errno it failed with.
int remove_file(const std::string& path, const fault_hook* faults = nullptr);

// One replacement of dir/name. Use: begin, write as often as needed, commit.
// Destroying it before a successful commit discards the temporary file.
// temp is the temporary file's name in dir (by default temporary_name(name)).
class file_replacement {
 public:
  file_replacement(std::string dir, std::string name, const fault_hook* faults = nullptr);
  file_replacement(std::string dir, std::string name, std::string temp,
                   const fault_hook* faults = nullptr);
  ~file_replacement();
  file_replacement(const file_replacement&) = delete;
  file_replacement& operator=(const file_replacement&) = delete;

  // Creates (or empties) the temporary file, readable by the owner only.
  bool begin(std::string* error);
  bool write(std::string_view bytes, std::string* error);
  // Syncs the temporary file without closing it.
  bool sync(std::string* error);
  // The temporary file's descriptor (-1 before begin): a child process may
  // write through it.
  int descriptor() const { return fd_.get(); }
  // The temporary file holds `size` bytes written through another handle of
  // it (a child process's); the next write goes after them.
  void resume_at(uint64_t size) { written_ = static_cast<off_t>(size); }
  // Syncs, closes and renames the temporary file over the target, then syncs
  // the directory. False when a step failed: before the rename the target is
  // untouched; after it (the directory sync) the target has the new content,
  // whose durability is then not known.
  bool commit(std::string* error);
  // True once commit has renamed the temporary file over the target (also
  // when the directory sync after it failed).
  bool renamed() const { return renamed_; }

 private:
  void discard(std::string* error);

  std::string dir_;
  std::string name_;
  std::string temp_;
  unique_fd fd_;
  off_t written_ = 0;     // bytes written to the temporary file so far
  bool created_ = false;  // the temporary file exists and is ours to remove
  bool renamed_ = false;
  const fault_hook* faults_;
};

// How an append or a cut went.
enum class change_result {
  done,          // on stable storage
  file_changed,  // the file is gone or not old_size bytes long; nothing was done
  failed,        // *error says why; an append left the file as it was (or cut it back)
  failed_uncut,  // *error says why; cutting back failed too, so part of the bytes may stay
};

// Appends bytes to dir/name, which must hold old_size bytes, and syncs it.
change_result append_durably(const std::string& dir, const std::string& name, uint64_t old_size,
                             std::string_view bytes, std::string* error,
                             const fault_hook* faults = nullptr);

// Cuts dir/name, which must hold old_size bytes, back to new_size bytes and
// syncs it. On failure the file holds old_size or new_size bytes.
change_result cut_durably(const std::string& dir, const std::string& name, uint64_t old_size,
                          uint64_t new_size, std::string* error,
                          const fault_hook* faults = nullptr);

// Syncs the directory dir, which makes the renames in it durable. False
// (with *error naming what of) when it failed.
bool sync_directory(const std::string& dir, const std::string& what, std::string* error,
                    const fault_hook* faults = nullptr);

}  // namespace persist

#endif  // VALUE_PERSIST_DURABLE_FILE_H_
