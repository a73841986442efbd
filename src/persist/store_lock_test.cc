#include "persist/store_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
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

// In a folder where the lock file can be neither opened nor made, the store
// file itself is locked, and a holder of the lock file meets that lock;
// with no store file either, nothing can be written there and nothing is
// locked.
TEST(StoreLock, ReadOnlyFolderLocksTheStoreFileItself) {
  for (int error : {EROFS, EACCES}) {
    test_dir dir;
    std::string store = dir.file("db.qeldb");
    fault_hook read_only = [error](file_step step) { return step == file_step::open ? error : 0; };
    {
      result<store_lock> nothing = store_lock::acquire(store, &read_only);
      ASSERT_TRUE(nothing.ok()) << nothing.error().message();
      EXPECT_EQ(nothing->held(), store_lock::held_on::nothing);
      EXPECT_FALSE(dir.exists("db.qeldb.lock"));
    }
    dir.write("db.qeldb", "");
    std::optional<result<store_lock>> fallback(store_lock::acquire(store, &read_only));
    ASSERT_TRUE(fallback->ok()) << fallback->error().message();
    EXPECT_EQ((*fallback)->held(), store_lock::held_on::store_file);
    for (const fault_hook* faults : std::initializer_list<const fault_hook*>{nullptr, &read_only}) {
      result<store_lock> second = store_lock::acquire(store, faults);
      ASSERT_FALSE(second.ok());
      EXPECT_NE(second.error().message().find("is in use"), std::string::npos);
    }
    fallback.reset();
    result<store_lock> usual = store_lock::acquire(store);
    ASSERT_TRUE(usual.ok());
    EXPECT_EQ(usual->held(), store_lock::held_on::lock_file);
  }
}

// Every path to one file meets one lock: a symbolic link is followed to the
// file it names, and its lock file lies beside that file.
TEST(StoreLock, LinkLeadsToTheLockOfTheFileItNames) {
  test_dir dir;
  std::string store = dir.file("db.qeldb");
  dir.write("db.qeldb", "");
  ASSERT_EQ(::symlink(store.c_str(), dir.file("link").c_str()), 0);
  std::optional<result<store_lock>> held(store_lock::acquire(store));
  ASSERT_TRUE(held->ok());
  result<store_lock> through_link = store_lock::acquire(dir.file("link"));
  ASSERT_FALSE(through_link.ok());
  EXPECT_NE(through_link.error().message().find("is in use"), std::string::npos);
  EXPECT_FALSE(dir.exists("link.lock"));
  EXPECT_EQ(real_store_path(dir.file("link")).value(), std::filesystem::canonical(store).string());
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  EXPECT_FALSE(real_store_path(dir.file("dangling")).ok());
}

// The server writes its store file by the link's name, and a rewrite there
// replaces the link with a regular file: the lock taken through the link
// holds the link's own name too, so a process that opens that name later
// still meets it.
TEST(StoreLock, ThroughALinkItsOwnNameStaysLockedWhenTheLinkIsReplaced) {
  test_dir dir;
  std::string real = dir.file("real.qeldb");
  std::string named = dir.file("db.qeldb");
  dir.write("real.qeldb", "");
  ASSERT_EQ(::symlink(real.c_str(), named.c_str()), 0);
  result<store_lock> held = store_lock::acquire(named);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(dir.exists("real.qeldb.lock"));
  EXPECT_TRUE(dir.exists("db.qeldb.lock"));
  ASSERT_EQ(::unlink(named.c_str()), 0);
  dir.write("db.qeldb", "");  // what a rewrite by that name leaves
  for (const std::string& path : {named, real}) {
    result<store_lock> other = store_lock::acquire(path);
    ASSERT_FALSE(other.ok()) << path;
    EXPECT_NE(other.error().message().find("is in use"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace persist
