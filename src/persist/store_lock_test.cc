#include "persist/store_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include "persist/test_dir.h"

namespace persist {
namespace {

// flock locks belong to the open file description, so one process can test
// exclusion by locking twice.
TEST(StoreLock, OneHolderAtATimeUntilReleased) {
  test_dir dir;
  std::string store = dir.file("db.qeldb");
  std::optional<result<store_lock>> first(store_lock::acquire(store));
  ASSERT_TRUE(first->ok()) << first->error().message();
  EXPECT_TRUE(dir.exists("db.qeldb.lock"));
  EXPECT_FALSE(dir.exists("db.qeldb"));  // the store itself is not touched

  result<store_lock> second = store_lock::acquire(store);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("is in use"), std::string::npos);

  first.reset();
  EXPECT_TRUE(store_lock::acquire(store).ok());
}

TEST(StoreLock, NotInheritedByAProgramStartedFromTheHolder) {
  test_dir dir;
  std::string store = dir.file("db.qeldb");
  std::optional<result<store_lock>> held(store_lock::acquire(store));
  ASSERT_TRUE(held->ok());
  // The pipe's write end is close-on-exec too: its end of file tells that the
  // child has run exec.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte;
  EXPECT_EQ(::read(exec_done[0], &byte, 1), 0);
  ::close(exec_done[0]);
  held.reset();
  EXPECT_TRUE(store_lock::acquire(store).ok());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(StoreLock, LockFileThatCannotBeMade) {
  test_dir dir;
  result<store_lock> lock = store_lock::acquire(dir.file("absent/db.qeldb"));
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().message().find("cannot open the lock file"), std::string::npos);
}

}  // namespace
}  // namespace persist
