#include "persist/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace persist {

std::string lock_file_name(const std::string& store_path) { return store_path + ".lock"; }

result<store_lock> store_lock::acquire(const std::string& store_path) {
  std::string name = lock_file_name(store_path);
  // 0644 before the umask: the file is empty, and any user that may write the
  // store must be able to open it.
  unique_fd fd(::open(name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH));
  if (!fd)
    return status::failure("cannot open the lock file " + name + ": " + std::strerror(errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return store_lock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return status::failure(store_path +
                             " is in use: another process (a running value-server,"
                             " or value-store) holds its lock file " +
                             name);
    }
    return status::failure("cannot lock " + name + ": " + std::strerror(errno));
  }
}

}  // namespace persist
