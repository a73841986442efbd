#include "eval/syscall_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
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

}  // namespace
}  // namespace eval
