#include "eval/syscall_filter.h"

#include <seccomp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VALUE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VALUE_SANITIZED 1
#endif
#endif

namespace eval {

// What the evaluator does after start-up, by name; libseccomp turns the
// names into this architecture's numbers, and a name this architecture
// does not have is left out:
// - the frame channel: read, write (and their vector forms), poll while
//   waiting, yield while spinning;
// - memory for Lua states: brk, mmap, munmap, mremap, madvise, mprotect
//   (malloc, and the arena giving pages back);
// - the clock (os.time, os.clock), and the time zone file's status (os.date
//   checks whether /etc/localtime changed; the zone itself is loaded before
//   the filter);
// - futex (the C library's locks), signal returns and masks;
// - setitimer: each evaluation's processor-time alarm;
// - restart_syscall: the kernel resumes an interrupted wait with it after a
//   stop and continue (SIGSTOP, SIGCONT) or while a tracer (strace, gdb)
//   attaches, so refusing it would end the evaluator;
// - leaving.
// The 32-bit names (mmap2, the *_time64 forms) are for 32-bit builds.
namespace {
const char* const kAllowedCalls[] = {
    "read",          "write",           "readv",          "writev",
    "poll",          "ppoll",           "ppoll_time64",   "sched_yield",
    "brk",           "mmap",            "mmap2",          "munmap",
    "mremap",        "madvise",         "mprotect",       "clock_gettime",
    "clock_gettime64", "clock_getres",  "clock_getres_time64", "gettimeofday",
    "time",          "futex",           "futex_time64",   "newfstatat",
    "fstatat64",     "fstat",           "fstat64",        "stat",
    "stat64",        "statx",           "rt_sigreturn",   "sigreturn",
    "rt_sigprocmask", "restart_syscall", "exit",          "exit_group",
    "setitimer",
};
}  // namespace

std::span<const char* const> allowed_system_calls() { return kAllowedCalls; }

#if !defined(VALUE_SANITIZED)

namespace {

struct context_deleter {
  void operator()(void* context) const { seccomp_release(context); }
};
using filter_context = std::unique_ptr<void, context_deleter>;

status failed(const char* step, int error) {
  // libseccomp returns negative error numbers.
  return status::failure(std::string("cannot install the system-call filter: ") + step + ": " +
                         std::strerror(error < 0 ? -error : error));
}

}  // namespace

bool syscall_filter_supported() { return true; }

status restrict_system_calls() {
  // Anything not allowed fails with EPERM. A call made through another
  // architecture's numbering (x32, or 32-bit calls on a 64-bit kernel)
  // would mean something else: the process ends instead.
  filter_context context(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!context) return failed("seccomp_init", ENOMEM);
  if (int error = seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
      error != 0)
    return failed("bad architecture action", error);
  for (const char* name : kAllowedCalls) {
    int number = seccomp_syscall_resolve_name(name);
    if (number < 0) continue;  // not a call of this architecture
    if (int error = seccomp_rule_add(context.get(), SCMP_ACT_ALLOW, number, 0); error != 0)
      return failed(name, error);
  }
  // seccomp_load sets no_new_privs first, without which the kernel accepts
  // a filter only from a privileged process.
  if (int error = seccomp_load(context.get()); error != 0) return failed("seccomp_load", error);
  return ok_status();
}

#else

bool syscall_filter_supported() { return false; }
status restrict_system_calls() { return ok_status(); }

#endif

}  // namespace eval
