// The sync calls of the C library, interposed for a library that a test or a
// benchmark preloads into a server (LD_PRELOAD): fsync, fdatasync, syncfs,
// and sync_file_range when it waits for the disk (SYNC_FILE_RANGE_WRITE
// alone only starts write-back, which would not wait on a slow disk either)
// each call before_sync() first, then do what they were asked.
//
// Include it in exactly one file of such a library, after defining
//   void before_sync();
// in the enclosing (anonymous) namespace. The real functions are found with
// dlsym(RTLD_NEXT) at each call; one that cannot be found fails with ENOSYS.
#ifndef VALUE_COMMON_SYNC_INTERPOSER_H_
#define VALUE_COMMON_SYNC_INTERPOSER_H_

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>

namespace {

template <class Function>
Function real_function(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The real one-descriptor sync call `name` on fd, after before_sync().
int sync_through(const char* name, int fd) {
  auto next = real_function<int (*)(int)>(name);
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  before_sync();
  return next(fd);
}

}  // namespace

extern "C" {

int fsync(int fd) { return sync_through("fsync", fd); }
int fdatasync(int fd) { return sync_through("fdatasync", fd); }
int syncfs(int fd) { return sync_through("syncfs", fd); }

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
  using function = int (*)(int, off64_t, off64_t, unsigned int);
  auto next = real_function<function>("sync_file_range");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if ((flags & (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)) != 0) before_sync();
  return next(fd, offset, bytes, flags);
}

}  // extern "C"

#endif  // VALUE_COMMON_SYNC_INTERPOSER_H_
