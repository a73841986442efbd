#include "persist/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace persist {
namespace {

std::string in_use(const std::string& store_path, const std::string& held) {
  return store_path +
         " is in use: another process (a running value-server, or value-store) holds " + held;
}

// Locks fd without waiting: 0, EWOULDBLOCK when another holds it, or the errno.
int lock_now(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Opens (making it if missing) and locks the lock file `name` of
// store_path. An invalid descriptor and no error where the file cannot be
// made (a read-only folder, or one this process may not write).
result<unique_fd> lock_lock_file(const std::string& store_path, const std::string& name,
                                 const fault_hook* faults) {
  // 0644 before the umask: the file is empty, and any user that may write the
  // store must be able to open it.
  int injected = faults != nullptr && *faults ? (*faults)(file_step::open) : 0;
  unique_fd lock_file(
      injected == 0 ? ::open(name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH)
                    : -1);
  if (injected != 0) errno = injected;
  if (!lock_file) {
    if (errno == EROFS || errno == EACCES || errno == EPERM) return unique_fd();
    return status::failure("cannot open the lock file " + name + ": " + std::strerror(errno));
  }
  int failed = lock_now(lock_file.get());
  if (failed == EWOULDBLOCK) return status::failure(in_use(store_path, "its lock file " + name));
  if (failed != 0) return status::failure("cannot lock " + name + ": " + std::strerror(failed));
  return lock_file;
}

}  // namespace

std::string lock_file_name(const std::string& store_path) { return store_path + ".lock"; }

result<std::string> real_store_path(const std::string& store_path) {
  struct stat status;
  if (::lstat(store_path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return store_path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(store_path.c_str(), nullptr),
                                                   &std::free);
  if (!real) {
    return status::failure(store_path +
                           " is a symbolic link that cannot be followed: " + std::strerror(errno));
  }
  return std::string(real.get());
}

result<store_lock> store_lock::acquire(const std::string& store_path, const fault_hook* faults) {
  result<std::string> real = real_store_path(store_path);
  if (!real) return real.error();
  const std::string& path = *real;
  result<unique_fd> locked = lock_lock_file(store_path, lock_file_name(path), faults);
  if (!locked) return locked.error();
  unique_fd lock_file = std::move(*locked);
  // The store file's own lock: held where the lock file cannot be made,
  // otherwise only looked at, for a holder that could not make it either.
  unique_fd store_file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (store_file) {
    int failed = lock_now(store_file.get());
    if (failed == EWOULDBLOCK) return status::failure(in_use(store_path, "its lock on " + path));
    if (failed != 0) return status::failure("cannot lock " + path + ": " + std::strerror(failed));
  }
  // A link's own name is locked too: the server writes its store file by
  // that name, and replacing the file there replaces the link, after which
  // the name leads to its own lock file.
  unique_fd link_lock;
  if (path != store_path) {
    result<unique_fd> link_locked = lock_lock_file(store_path, lock_file_name(store_path), nullptr);
    if (!link_locked) return link_locked.error();
    link_lock = std::move(*link_locked);
  }
  if (lock_file) return store_lock(std::move(lock_file), held_on::lock_file, std::move(link_lock));
  if (store_file)
    return store_lock(std::move(store_file), held_on::store_file, std::move(link_lock));
  return store_lock(unique_fd(), held_on::nothing, std::move(link_lock));
}

}  // namespace persist
