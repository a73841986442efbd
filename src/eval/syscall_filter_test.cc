#include "eval/syscall_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace eval {
namespace {

// Runs `attempt` in a child process under the filter; the child's exit code
// is 0 when the attempt was refused with EPERM, 1 when it succeeded, 2 when
// it failed otherwise.
int refused_under_filter(const std::function<int()>& attempt) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!restrict_system_calls()) ::_exit(3);
    errno = 0;
    int result = attempt();
    ::_exit(result >= 0 ? 1 : errno == EPERM ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SyscallFilter, RefusesFilesSocketsProcessesAndSignals) {
  if (!syscall_filter_supported()) GTEST_SKIP() << "no filter in this build";
  const struct {
    const char* what;
    std::function<int()> attempt;
  } cases[] = {
      {"open a file", [] { return ::open("/etc/hostname", O_RDONLY); }},
      {"create a file", [] { return ::open("/tmp/value-filter-test", O_WRONLY | O_CREAT, 0600); }},
      {"open a socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }},
      {"start a process", [] { return static_cast<int>(::fork()); }},
      {"signal the parent", [] { return ::kill(::getppid(), 0); }},
      {"duplicate a descriptor", [] { return ::dup(STDERR_FILENO); }},
      {"change directory", [] { return ::chdir("/tmp"); }},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_under_filter(c.attempt), 0) << c.what;
}

TEST(SyscallFilter, LeavesMemoryAndTheChannelWorking) {
  if (!syscall_filter_supported()) GTEST_SKIP() << "no filter in this build";
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!restrict_system_calls()) ::_exit(3);
    std::string big(size_t{64} << 20, 'x');  // beyond malloc's mmap threshold
    big.resize(size_t{100} << 20, 'y');      // grows by mremap or a new block
    char byte = big.back();
    ::_exit(::write(ends[1], &byte, 1) == 1 ? 0 : 1);
  }
  ::close(ends[1]);
  char byte = 0;
  EXPECT_EQ(::read(ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Waits (up to 5 s) until the process sleeps, as in a poll.
bool wait_until_sleeping(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
    ::usleep(10'000);
  }
  return false;
}

// An evaluator waiting in poll with a time-out is stopped and continued, or
// a tracer attaches and leaves: the kernel resumes the wait through
// restart_syscall, which must not fail. The child sleeps in poll for 300 ms
// and exits 0 only if the poll returned its time-out.
TEST(SyscallFilter, AWaitSurvivesAStopAndATracer) {
  if (!syscall_filter_supported()) GTEST_SKIP() << "no filter in this build";
  const struct {
    const char* what;
    void (*interrupt)(pid_t);
  } cases[] = {
      {"SIGSTOP then SIGCONT",
       [](pid_t pid) {
         ::kill(pid, SIGSTOP);
         int status = 0;
         ::waitpid(pid, &status, WUNTRACED);
         ::kill(pid, SIGCONT);
       }},
      {"a tracer attaches, stops it and leaves",
       [](pid_t pid) {
         if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return;
         ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
         int status = 0;
         ::waitpid(pid, &status, 0);
         ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
       }},
  };
  for (const auto& c : cases) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!restrict_system_calls()) ::_exit(3);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      int slept = ::poll(nullptr, 0, 300);
      ::_exit(slept == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << c.what;
    ::close(ready[0]);
    ASSERT_TRUE(wait_until_sleeping(pid)) << c.what;  // in its poll
    c.interrupt(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
  }
}

// Every allowed name is one libseccomp knows, so none is silently lost to
// a typing mistake (names of other architectures resolve to pseudo-numbers).
TEST(SyscallFilter, AllowsCallsByNamesLibseccompKnows) {
  for (const char* name : allowed_system_calls()) {
    EXPECT_NE(seccomp_syscall_resolve_name(name), __NR_SCMP_ERROR) << name;
  }
}

}  // namespace
}  // namespace eval
