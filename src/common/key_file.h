// Reading a file that holds a secret key (the store's cipher key, a TLS
// private key): the one place that decides who else may read such a file.
//
// A key file must be a regular file that nobody but its owner and this
// process's user may read: neither its group nor others by its mode, nor
// anyone else through a POSIX ACL (systemd hands a credential over as a file
// of root's with an ACL entry that lets the service's user read it, which
// shows as mode 0440). Where the file system has no ACLs, the group's mode
// bit is the group's.
//
// A failure is one line without the path (the caller puts its own context,
// with the path, in front) and never holds any of the file's bytes.
#ifndef VALUE_COMMON_KEY_FILE_H_
#define VALUE_COMMON_KEY_FILE_H_

#include <cstddef>
#include <string>

#include "common/result.h"

// Every byte of the key file at path, under the rules above. A file longer
// than `longest` bytes is refused ("longer than N bytes, so not a key"), as
// is one that grows past it while being read. Other reasons: the system's
// (strerror), "not a regular file", "its group or others may read it (mode
// 0640, readable by its group); make it readable by its owner only, e.g.
// chmod 600". The file is opened O_NONBLOCK, so a pipe or a device under
// that name cannot hold the caller up.
result<std::string> read_key_file(const std::string& path, size_t longest);

#endif  // VALUE_COMMON_KEY_FILE_H_
