// A fresh folder for one test, removed with its content afterwards.
#ifndef VALUE_PERSIST_TEST_DIR_H_
#define VALUE_PERSIST_TEST_DIR_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace persist {

class test_dir {
 public:
  test_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "persist-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~test_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  test_dir(const test_dir&) = delete;
  test_dir& operator=(const test_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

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

 private:
  std::string path_;
};

}  // namespace persist

#endif  // VALUE_PERSIST_TEST_DIR_H_
