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

void before_sync() { delay(); }

}  // namespace

#include "common/sync_interposer.h"
