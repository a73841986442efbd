#include "persist/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "persist/test_dir.h"

namespace persist {
namespace {

// Fails the nth step from now (counting from 1) with `error`, and with
// `later_error` every step after it (0: let them run); remembers which step
// it failed.
struct step_failure {
  explicit step_failure(int n, int e = ENOSPC, int later = 0)
      : nth(n), error(e), later_error(later) {}

  int nth;
  int error;
  int later_error;
  int seen = 0;
  std::optional<file_step> failed;

  // The hook that fails the nth step; it refers to this object.
  fault_hook hook() {
    return [this](file_step step) {
      ++seen;
      if (seen < nth) return 0;
      if (seen == nth) {
        failed = step;
        return error;
      }
      return later_error;
    };
  }
};

class DurableFileTest : public ::testing::Test {
 protected:
  test_dir dir_;
};

bool replace(const test_dir& dir, const fault_hook& faults, std::string* error) {
  file_replacement replacement(dir.path(), "f", &faults);
  return replacement.begin(error) && replacement.write("new ", error) &&
         replacement.write("content", error) && replacement.commit(error);
}

TEST_F(DurableFileTest, FailedReplacementKeepsTheOldFileAndLeavesNoTemporary) {
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 20) << "the replacement never succeeded";
    dir_.write("f", "old");
    step_failure failure(n);
    std::string error;
    bool replaced = replace(dir_, failure.hook(), &error);
    if (replaced) {
      EXPECT_FALSE(failure.failed) << "a failed step went unnoticed";
      EXPECT_EQ(dir_.read("f"), "new content");
      break;
    }
    ASSERT_TRUE(failure.failed) << "failed without a failing step: " << error;
    EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    EXPECT_NE(error.find(" f"), std::string::npos) << "names the file: " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // Once renamed, the new content is the file; only its durability is in
    // doubt when the directory cannot be synced.
    EXPECT_EQ(dir_.read("f"), *failure.failed == file_step::sync_directory ? "new content" : "old")
        << "step " << n;
    EXPECT_FALSE(dir_.exists("f.tmp")) << "step " << n;
  }
}

TEST_F(DurableFileTest, FailedAppendCutsTheFileBack) {
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 20) << "the append never succeeded";
    dir_.write("f", "old");
    step_failure failure(n);
    std::string error;
    fault_hook faults = failure.hook();
    change_result result = append_durably(dir_.path(), "f", 3, " and more", &error, &faults);
    if (result == change_result::done) {
      EXPECT_FALSE(failure.failed);
      EXPECT_EQ(dir_.read("f"), "old and more");
      break;
    }
    ASSERT_EQ(result, change_result::failed);
    EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    EXPECT_NE(error.find(" f: "), std::string::npos) << error;
    EXPECT_EQ(dir_.read("f"), "old") << "step " << n << ": " << error;
  }
}

TEST_F(DurableFileTest, AppendThatCannotBeUndoneSaysSo) {
  // The sync fails (after open and write), and so does every step of
  // cutting the file back.
  dir_.write("f", "old");
  step_failure failure(3, ENOSPC, EIO);
  std::string error;
  fault_hook faults = failure.hook();
  EXPECT_EQ(append_durably(dir_.path(), "f", 3, " and more", &error, &faults),
            change_result::failed_uncut);
  EXPECT_EQ(failure.failed, file_step::sync);
  EXPECT_NE(error.find("cutting it back failed"), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
}

TEST_F(DurableFileTest, AppendToAFileChangedBehindItsBackWritesNothing) {
  dir_.write("f", "changed");
  std::string error;
  EXPECT_EQ(append_durably(dir_.path(), "f", 3, "more", &error), change_result::file_changed);
  EXPECT_EQ(dir_.read("f"), "changed");
  EXPECT_EQ(append_durably(dir_.path(), "gone", 3, "more", &error), change_result::file_changed);
  EXPECT_FALSE(dir_.exists("gone"));
}

TEST_F(DurableFileTest, ObstacleUnderTheTemporaryNameFailsTheReplacementAndStays) {
  // A directory cannot be opened for writing, not even by root.
  dir_.write("f", "old");
  ASSERT_EQ(::mkdir(dir_.file("f.tmp").c_str(), 0700), 0);
  std::string error;
  EXPECT_FALSE(replace(dir_, nullptr, &error));
  EXPECT_EQ(error, std::string("create f.tmp: ") + std::strerror(EISDIR));
  EXPECT_EQ(dir_.read("f"), "old");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("f.tmp")));
}

}  // namespace
}  // namespace persist
