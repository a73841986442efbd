#include "persist/persist.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"

extern char** environ;

namespace persist {
namespace {

// Sole owner of what libacl hands out.
class acl_owner {
 public:
  explicit acl_owner(void* object) : object_(object) {}
  ~acl_owner() {
    if (object_ != nullptr) ::acl_free(object_);
  }
  acl_owner(const acl_owner&) = delete;
  acl_owner& operator=(const acl_owner&) = delete;

 private:
  void* object_;
};

// Who besides the owner may read the open file fd, by its POSIX ACL: empty
// when nobody but the owner and the user `server_user` may, else who may
// ("its group", "user 1001", "group 27", "others"). Where the file system
// has no ACLs, its group's mode bit is the group's.
std::string readers_besides(int fd, uid_t server_user, mode_t mode) {
  acl_t acl = ::acl_get_fd(fd);
  if (acl == nullptr) return (mode & S_IRGRP) != 0 ? "its group" : "";
  acl_owner owned(acl);
  acl_entry_t entry;
  for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permissions;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permissions) != 0)
      return "an ACL entry that cannot be read";
    // The mask limits the named entries; it grants nothing itself.
    if (tag == ACL_USER_OBJ || tag == ACL_MASK) continue;
    if (::acl_get_perm(permissions, ACL_READ) != 1) continue;
    if (tag == ACL_GROUP_OBJ) return "its group";
    if (tag == ACL_OTHER) return "others";
    void* qualifier = ::acl_get_qualifier(entry);
    if (qualifier == nullptr) return "an ACL entry that cannot be read";
    acl_owner owned_qualifier(qualifier);
    if (tag == ACL_USER) {
      uid_t user = *static_cast<uid_t*>(qualifier);
      if (user != server_user) return "user " + std::to_string(user);
      continue;
    }
    if (tag == ACL_GROUP) return "group " + std::to_string(*static_cast<gid_t*>(qualifier));
    return "an unknown ACL entry";
  }
  return "";
}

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
  auto failure = [&](const std::string& reason) {
    return status::failure("cannot take the cipher key from " + path + ": " + reason);
  };
  // O_NONBLOCK: a pipe or a device under that name must not hold the start up.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failure(std::strerror(errno));
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return failure(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return failure("not a regular file");
  // Where the mode lets the group read, the file may hold an ACL (as
  // systemd's credentials do) whose mask those bits are: then the entries
  // decide, and only the owner and this process's user may read.
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::string readers = (status.st_mode & S_IROTH) != 0
                              ? std::string("others")
                              : readers_besides(fd.get(), ::geteuid(), status.st_mode);
    if (!readers.empty()) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      return failure(std::string("its group or others may read it (mode ") + mode +
                     ", readable by " + readers +
                     "); make it readable by its owner only, e.g. chmod 600");
    }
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
  wipe_and_unset(kKeyVariable);
  wipe_and_unset(kKeyFileVariable);
}

}  // namespace persist
