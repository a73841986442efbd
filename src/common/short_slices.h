// Short scheduler slices for the threads that answer clients.
//
// A thread that sleeps most of the time and must answer soon when woken (an
// I/O thread, the store thread) asks Linux for short slices (sched_setattr's
// sched_runtime for a normal task, Linux 6.12 and later). A woken thread with
// a shorter slice than the one running preempts it at once; otherwise it
// waits behind a CPU-bound evaluator until that one's slice ends or the next
// scheduler tick (4 ms at 250 Hz), on every wake-up of a request's way. Its
// share of the processor is unchanged. On an older kernel the call fails and
// nothing changes.
#ifndef VALUE_COMMON_SHORT_SLICES_H_
#define VALUE_COMMON_SHORT_SLICES_H_

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

// sched_setattr's argument as the kernel's uapi header has it, up to its
// first version's end (48 bytes); glibc has no wrapper, and the uapi header
// clashes with <sched.h>.
struct slice_request {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};
static_assert(sizeof(slice_request) == 48);

// Asks for slices of `slice` (0.1 to 100 ms) for the calling thread, at its
// present nice value. True if the kernel took it.
inline bool ask_for_short_slices(std::chrono::microseconds slice) {
  slice_request attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return false;
  attr.sched_nice = nice;
  attr.sched_runtime = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count());
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

#endif  // VALUE_COMMON_SHORT_SLICES_H_
