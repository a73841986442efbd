#include "common/key_file.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"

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

std::string too_long(size_t longest) {
  return "longer than " + std::to_string(longest) + " bytes, so not a key";
}

}  // namespace

result<std::string> read_key_file(const std::string& path, size_t longest) {
  // O_NONBLOCK: a pipe or a device under that name must not hold the start up.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return status::failure(std::strerror(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return status::failure(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return status::failure("not a regular file");
  // Where the mode lets the group read, the file may hold an ACL (as
  // systemd's credentials do) whose mask those bits are: then the entries
  // decide, and only the owner and this process's user may read.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::string readers = (info.st_mode & S_IROTH) != 0
                              ? std::string("others")
                              : readers_besides(fd.get(), ::geteuid(), info.st_mode);
    if (!readers.empty()) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return status::failure(std::string("its group or others may read it (mode ") + mode +
                             ", readable by " + readers +
                             "); make it readable by its owner only, e.g. chmod 600");
    }
  }
  if (info.st_size > static_cast<off_t>(longest)) return status::failure(too_long(longest));
  // Read one byte more than allowed, so a file that grew since fstat shows.
  std::string bytes(longest + 1, '\0');
  size_t length = 0;
  while (length < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + length, bytes.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status::failure(std::strerror(errno));
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > longest) return status::failure(too_long(longest));
  bytes.resize(length);
  return bytes;
}
