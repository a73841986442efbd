// A test folder with the file helpers the persistence tests use.
#ifndef VALUE_PERSIST_TEST_DIR_H_
#define VALUE_PERSIST_TEST_DIR_H_

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/temp_dir.h"

namespace persist {

// A temp_dir with the file helpers the persistence tests use.
class test_dir : public temp_dir {
 public:
  test_dir() : temp_dir("persist-test") {}

  void write(std::string_view name, std::string_view bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The file's bytes; nullopt when it does not exist.
  std::optional<std::string> read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  bool exists(std::string_view name) const {
    struct stat status;
    return ::lstat(file(name).c_str(), &status) == 0;
  }
  // The file's inode: it changes when the file is replaced, not when it is
  // appended to.
  ino_t inode(std::string_view name) const {
    struct stat status;
    return ::stat(file(name).c_str(), &status) == 0 ? status.st_ino : 0;
  }
};

}  // namespace persist

#endif  // VALUE_PERSIST_TEST_DIR_H_
