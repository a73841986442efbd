#include "persist/persist.h"

#include <string.h>

#include <cstdlib>
#include <cstring>

#include "common/key_file.h"

extern char** environ;

namespace persist {
namespace {

// Overwrites the value of every `name=` entry in the environment where it
// lies, then removes the variable. The values of the variables a process
// started with lie in the block the kernel shows as /proc/PID/environ;
// unsetenv alone only takes the entry out of the list, and the bytes stay
// there for the process's life.
void wipe_and_unset(const char* name) {
  size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      char* value = *entry + length + 1;
      ::explicit_bzero(value, std::strlen(value));
    }
  }
  ::unsetenv(name);
}

}  // namespace

result<std::string> cipher_key_from_file(const std::string& path) {
  result<std::string> key = read_key_file(path, kLongestKeyFile);
  if (!key) return key.error().with_context("cannot take the cipher key from " + path + ": ");
  if (!key->empty() && key->back() == '\n') key->pop_back();
  if (key->empty()) {
    return status::failure("cannot take the cipher key from " + path +
                           ": it holds no key (it is empty, or only a line feed)");
  }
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
  wipe_and_unset(kKeyVariable);
  wipe_and_unset(kKeyFileVariable);
}

}  // namespace persist
