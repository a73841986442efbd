// slow_sync_preload: a shared library that load_bench puts in front of a
// server with LD_PRELOAD, so that the disk seems slow: every fsync,
// fdatasync and syncfs, and every sync_file_range that waits for the disk,
// sleeps kSyncDelay first and then does what it was asked. A sync that
// only starts write-back (SYNC_FILE_RANGE_WRITE alone) is not delayed, as
// it would not wait on a slow disk either.
//
// It holds no state; the real functions are found with dlsym(RTLD_NEXT) at
// each call (a lookup costs far less than the sleep). Built without the
// sanitizers, so that it can be preloaded into a release build.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr long kSyncDelayNanos = 20'000'000;  // 20 ms

void delay() {
  timespec left{0, kSyncDelayNanos};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  using function = int (*)(int);
  auto next = real<function>("fsync");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  delay();
  return next(fd);
}

int fdatasync(int fd) {
  using function = int (*)(int);
  auto next = real<function>("fdatasync");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  delay();
  return next(fd);
}

int syncfs(int fd) {
  using function = int (*)(int);
  auto next = real<function>("syncfs");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  delay();
  return next(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
  using function = int (*)(int, off64_t, off64_t, unsigned int);
  auto next = real<function>("sync_file_range");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if ((flags & (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)) != 0) delay();
  return next(fd, offset, bytes, flags);
}

}  // extern "C"
