#include "eval/syscall_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VALUE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VALUE_SANITIZED 1
#endif
#endif

#if defined(__x86_64__)
#define VALUE_FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define VALUE_FILTER_ARCH AUDIT_ARCH_AARCH64
#endif

namespace eval {

#if defined(VALUE_FILTER_ARCH) && !defined(VALUE_SANITIZED)

namespace {

// What the evaluator does after start-up: the frame channel (read, write,
// poll, yield while spinning), memory for Lua states (malloc), the clock
// (os.time, os.clock), the time zone file's status (os.date checks whether
// /etc/localtime changed; the zone itself is loaded before the filter), and
// leaving.
const long kAllowed[] = {
    SYS_read,        SYS_write,      SYS_readv,         SYS_writev,       SYS_ppoll,
    SYS_sched_yield, SYS_brk,        SYS_mmap,          SYS_munmap,       SYS_mremap,
    SYS_madvise,     SYS_mprotect,   SYS_clock_gettime, SYS_clock_getres, SYS_gettimeofday,
    SYS_futex,       SYS_newfstatat, SYS_fstat,         SYS_rt_sigreturn, SYS_rt_sigprocmask,
    SYS_exit,        SYS_exit_group,
#if defined(__x86_64__)
    SYS_poll,        SYS_time,       SYS_stat,
#endif
};

sock_filter load_word(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter jump_if_equal(uint32_t value, uint8_t if_true, uint8_t if_false) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_true, if_false);
}
sock_filter give(uint32_t verdict) { return BPF_STMT(BPF_RET | BPF_K, verdict); }

}  // namespace

bool syscall_filter_supported() { return true; }

status restrict_system_calls() {
  std::vector<sock_filter> program;
  // A call made through another architecture's numbering would mean
  // something else: the process ends instead.
  program.push_back(load_word(offsetof(seccomp_data, arch)));
  program.push_back(jump_if_equal(VALUE_FILTER_ARCH, 1, 0));
  program.push_back(give(SECCOMP_RET_KILL_PROCESS));
  program.push_back(load_word(offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 numbering shares this architecture's tag, with bit 30 set.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  program.push_back(give(SECCOMP_RET_ERRNO | EPERM));
#endif
  for (long call : kAllowed) {
    program.push_back(jump_if_equal(static_cast<uint32_t>(call), 0, 1));
    program.push_back(give(SECCOMP_RET_ALLOW));
  }
  program.push_back(give(SECCOMP_RET_ERRNO | EPERM));

  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without this the kernel accepts a filter only from a privileged process;
  // it also keeps set-user-id programs from gaining rights, though the
  // filter leaves no way to run one.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return status::failure(std::string("cannot install the system-call filter: ") +
                           std::strerror(errno));
  }
  return ok_status();
}

#else

bool syscall_filter_supported() { return false; }
status restrict_system_calls() { return ok_status(); }

#endif

}  // namespace eval
