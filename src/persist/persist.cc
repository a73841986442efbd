#include "persist/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"

namespace persist {

result<std::string> cipher_key_from_file(const std::string& path) {
  auto failure = [&](const std::string& reason) {
    return status::failure("cannot take the cipher key from " + path + ": " + reason);
  };
  // O_NONBLOCK: a pipe or a device under that name must not hold the start up.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failure(std::strerror(errno));
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return failure(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return failure("not a regular file");
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return failure(std::string("its group or others may read it (mode ") + mode +
                   "); make it readable by its owner only, e.g. chmod 600");
  }
  if (status.st_size > static_cast<off_t>(kLongestKeyFile)) {
    return failure("longer than " + std::to_string(kLongestKeyFile) + " bytes, so not a key");
  }
  // Read one byte more than allowed, so a file that grew since fstat shows.
  std::string key(kLongestKeyFile + 1, '\0');
  size_t length = 0;
  while (length < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + length, key.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(std::strerror(errno));
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > kLongestKeyFile) {
    return failure("longer than " + std::to_string(kLongestKeyFile) + " bytes, so not a key");
  }
  key.resize(length);
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (key.empty()) return failure("it holds no key (it is empty, or only a line feed)");
  return key;
}

result<std::string> cipher_key_from_environment() {
  const char* key = std::getenv(kKeyVariable);
  const char* file = std::getenv(kKeyFileVariable);
  if (key != nullptr && file != nullptr) {
    return status::failure(std::string("both ") + kKeyVariable + " and " + kKeyFileVariable +
                           " are set: set only one of them");
  }
  if (file != nullptr) {
    if (*file == '\0') return status::failure(std::string(kKeyFileVariable) + " is empty");
    return cipher_key_from_file(file);
  }
  if (key == nullptr || *key == '\0') {
    return status::failure(std::string(kKeyVariable) + " is not set or empty: it, or " +
                           kKeyFileVariable + ", must give the store file's cipher key");
  }
  return std::string(key);
}

void clear_cipher_key_environment() {
  ::unsetenv(kKeyVariable);
  ::unsetenv(kKeyFileVariable);
}

}  // namespace persist
