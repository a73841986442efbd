// temp_dir: sole owner of a fresh, empty folder under the system's temporary
// folder, removed with everything in it when the temp_dir goes. For tests and
// benchmarks, which each work in a folder of their own.
#ifndef VALUE_COMMON_TEMP_DIR_H_
#define VALUE_COMMON_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

class temp_dir {
 public:
  // Throws std::runtime_error when the folder cannot be made.
  // under: the folder to make it in (the system's temporary folder when
  // empty).
  explicit temp_dir(std::string_view prefix = "value-server", const std::string& under = "") {
    std::filesystem::path base =
        under.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(under);
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~temp_dir() {
    std::error_code ignored;
    // A test may have taken the write bit away to make saves fail.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

#endif  // VALUE_COMMON_TEMP_DIR_H_
