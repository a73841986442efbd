// captured_stderr: for tests, this process's standard error sent to a file
// of its own while the captured_stderr lives, then given back.
#ifndef VALUE_COMMON_CAPTURED_STDERR_H_
#define VALUE_COMMON_CAPTURED_STDERR_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/temp_dir.h"

class captured_stderr {
 public:
  captured_stderr() : path_(dir_.file("stderr")) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~captured_stderr() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  captured_stderr(const captured_stderr&) = delete;
  captured_stderr& operator=(const captured_stderr&) = delete;

  // What was written so far.
  std::string text() const {
    std::ifstream in(path_);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // The occurrences of needle in text().
  size_t count(std::string_view needle) const {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  temp_dir dir_;
  std::string path_;
  int saved_ = -1;
};

#endif  // VALUE_COMMON_CAPTURED_STDERR_H_
