/*
 * Replaces, extends, cuts and removes files, syncing changes to disk and reporting each failure as
 * text or an error number. A replacement is built under a temporary name through begin, write and
 * commit, and takes the target's name only once its content is synced. Appending and cutting first
 * compare the file's size with the one the caller expects, and a failed append is cut back. Most
 * steps first ask an optional fault hook, whose injected error travels through errno like a real
 * one.
 */
#include "persist/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace persist {
namespace {

// False (with errno set) when the fault hook, if any, fails this step.
bool step_allowed(const fault_hook* faults, file_step step) {
  // A null pointer and an empty function both mean that no faults are injected. Otherwise the hook
  // returns 0 to let the step run, or the errno value to fail it with.
  if (faults == nullptr || !*faults) return true;
  int injected = (*faults)(step);
  if (injected == 0) return true;
  errno = injected;
  return false;
}

// Reads errno before building the text, because the string's allocations may change it. Call it
// straight after the failing step.
std::string describe(std::string_view what, std::string_view file) {
  int saved = errno;
  std::string text(what);
  text += ' ';
  text += file;
  text += ": ";
  text += std::strerror(saved);
  return text;
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// An empty descriptor means failure, with errno set by the hook or by open. O_CLOEXEC keeps the
// descriptor out of programs this process executes.
unique_fd open_file(const fault_hook* faults, const std::string& path, int flags, mode_t mode = 0) {
  if (!step_allowed(faults, file_step::open)) return unique_fd();
  return unique_fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

// Writes all of bytes at offset, looping over partial writes.
bool write_all(const fault_hook* faults, int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    // Asked on each pass, so a hook can fail a later part of a write after earlier bytes have
    // reached the file. The callers undo such a partial write.
    if (!step_allowed(faults, file_step::write)) return false;
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a regular file that takes nothing cannot take the rest
      return false;
    }
    // If 4 of 10 bytes at offset 100 were taken, the next pass writes the other 6 at 104.
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

bool sync_file(const fault_hook* faults, int fd) {
  return step_allowed(faults, file_step::sync) && ::fsync(fd) == 0;
}

// Closes fd; the descriptor is released even when the step fails.
bool close_file(const fault_hook* faults, unique_fd& fd) {
  bool allowed = step_allowed(faults, file_step::close);
  // The real close below may overwrite errno, so an injected error is kept here and put back.
  int saved = errno;
  bool closed = fd.reset() == 0;
  if (!allowed) errno = saved;
  return allowed && closed;
}

// Syncing a directory makes changes to its entries, such as a rename, durable. The directory is
// opened directly rather than through open_file, so the hook sees one step and not an extra open.
bool sync_directory_step(const fault_hook* faults, const std::string& dir) {
  if (!step_allowed(faults, file_step::sync_directory)) return false;
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0 && fd.reset() == 0;
}

// Cuts dir/name back to size and syncs it; "" on success, else why not.
std::string cut_back(const fault_hook* faults, const std::string& dir, const std::string& name,
                     uint64_t size) {
  // Opens the file again by name, since a caller may have closed its own descriptor or never had
  // one.
  unique_fd fd = open_file(faults, join(dir, name), O_WRONLY);
  if (!fd) return describe("open", name);
  if (!step_allowed(faults, file_step::truncate) ||
      ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return describe("truncate", name);
  }
  if (!sync_file(faults, fd.get())) return describe("sync", name);
  if (!close_file(faults, fd)) return describe("close", name);
  return "";
}

}  // namespace

std::string temporary_name(const std::string& name) { return name + ".tmp"; }

// Returns 0 or the error number, ENOENT included when there is no such file. The removal is not
// synced here; sync_directory does that.
int remove_file(const std::string& path, const fault_hook* faults) {
  if (!step_allowed(faults, file_step::remove)) return errno;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// dir and name are copied, not moved, because temporary_name(name) reads name in the same argument
// list, whose evaluation order is unspecified.
file_replacement::file_replacement(std::string dir, std::string name, const fault_hook* faults)
    : file_replacement(dir, name, temporary_name(name), faults) {}

file_replacement::file_replacement(std::string dir, std::string name, std::string temp,
                                   const fault_hook* faults)
    : dir_(std::move(dir)), name_(std::move(name)), temp_(std::move(temp)), faults_(faults) {}

// Removes a temporary file that was never committed. There is nobody left to tell if that fails,
// hence the null error.
file_replacement::~file_replacement() { discard(nullptr); }

bool file_replacement::begin(std::string* error) {
  const std::string& temp = temp_;
  // O_NOFOLLOW: a link planted under the temporary name must not redirect
  // the store's content elsewhere.
  fd_ = open_file(faults_, join(dir_, temp), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd_) {
    *error = describe("create", temp);
    return false;
  }
  // Set only once the open has succeeded, so discard never unlinks a file that this object did not
  // open.
  created_ = true;
  return true;
}

// Each call continues where the last one ended. A failure discards the temporary file, so the
// replacement cannot be carried on after false.
bool file_replacement::write(std::string_view bytes, std::string* error) {
  if (!write_all(faults_, fd_.get(), bytes, written_)) {
    *error = describe("write", temp_);
    discard(error);
    return false;
  }
  written_ += static_cast<off_t>(bytes.size());
  return true;
}

// Unlike write and commit, a failure here leaves the temporary file in place, to be removed by
// discard or the destructor.
bool file_replacement::sync(std::string* error) {
  if (sync_file(faults_, fd_.get())) return true;
  *error = describe("sync", temp_);
  return false;
}

// The order matters: content is synced before the rename, so a crash cannot leave the target's
// name on content that never reached the disk.
bool file_replacement::commit(std::string* error) {
  const std::string& temp = temp_;
  if (!sync_file(faults_, fd_.get())) {
    *error = describe("sync", temp);
  } else if (!close_file(faults_, fd_)) {
    *error = describe("close", temp);
  } else if (!step_allowed(faults_, file_step::rename) ||
             ::rename(join(dir_, temp).c_str(), join(dir_, name_).c_str()) != 0) {
    *error = describe("rename", temp + " to " + name_);
  } else {
    created_ = false;  // the temporary file is the target now
    renamed_ = true;
    // Past the rename there is nothing to roll back. If this step fails, the target already has
    // the new content and only its survival of a crash is in doubt; renamed_ tells this false from
    // the earlier ones.
    if (!sync_directory_step(faults_, dir_)) {
      *error = describe("sync the directory of", name_);
      return false;
    }
    return true;
  }
  // Only failures before the rename get here, so the target still has its old content.
  discard(error);
  return false;
}

// Can be called repeatedly: created_ is cleared on the first pass. A temporary file that is
// already gone counts as removed, and any other failure is added to the message already in *error.
void file_replacement::discard(std::string* error) {
  fd_.reset();
  if (!created_) return;
  created_ = false;
  const std::string& temp = temp_;
  if (::unlink(join(dir_, temp).c_str()) != 0 && errno != ENOENT && error != nullptr) {
    *error += " (and " + describe("remove", temp) + ")";
  }
}

// file_changed means that the file is missing, not regular or of another size, and that nothing
// was written. failed leaves the file at its old size, while failed_uncut means that some of the
// new bytes may remain.
change_result append_durably(const std::string& dir, const std::string& name, uint64_t old_size,
                             std::string_view bytes, std::string* error, const fault_hook* faults) {
  unique_fd fd = open_file(faults, join(dir, name), O_WRONLY);
  if (!fd) {
    if (errno == ENOENT) return change_result::file_changed;
    *error = describe("open", name);
    return change_result::failed;  // nothing was written
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    *error = describe("stat", name);
    return change_result::failed;
  }
  // Writing starts at old_size, so a stale size would do damage: in a file of 120 bytes believed
  // to have 100, the last 20 would be overwritten.
  if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != old_size) {
    return change_result::file_changed;
  }
  if (!write_all(faults, fd.get(), bytes, static_cast<off_t>(old_size))) {
    *error = describe("write", name);
  } else if (!sync_file(faults, fd.get())) {
    *error = describe("sync", name);
  } else if (!close_file(faults, fd)) {
    *error = describe("close", name);
  } else {
    return change_result::done;
  }
  fd.reset();
  // Even a complete write is taken back if its sync or close failed: 30 bytes added to a file of
  // 100 are cut off again, so a later reader does not find an append that was reported as failed.
  std::string not_cut = cut_back(faults, dir, name, old_size);
  if (not_cut.empty()) return change_result::failed;
  *error += " (and cutting it back failed: " + not_cut + ")";
  return change_result::failed_uncut;
}

// new_size must not exceed old_size, because ftruncate would extend the file with zero bytes. A
// missing file or a different size is reported as file_changed before anything is touched.
change_result cut_durably(const std::string& dir, const std::string& name, uint64_t old_size,
                          uint64_t new_size, std::string* error, const fault_hook* faults) {
  struct stat status;
  if (::stat(join(dir, name).c_str(), &status) != 0) {
    if (errno == ENOENT) return change_result::file_changed;
    *error = describe("stat", name);
    return change_result::failed;
  }
  if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != old_size) {
    return change_result::file_changed;
  }
  std::string not_cut = cut_back(faults, dir, name, new_size);
  if (not_cut.empty()) return change_result::done;
  *error = not_cut;
  return change_result::failed;
}

// Gives callers the directory sync on its own, for instance after remove_file. what only names the
// file in the message.
bool sync_directory(const std::string& dir, const std::string& what, std::string* error,
                    const fault_hook* faults) {
  if (sync_directory_step(faults, dir)) return true;
  *error = describe("sync the directory of", what);
  return false;
}

}  // namespace persist
