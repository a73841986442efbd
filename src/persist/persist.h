// Persistence of the value store in the ciphered store file "db.qeldb" in the
// working directory. The server creates one store_file (store_file.h) for it
// at start and passes it to whatever loads or saves; this header holds what
// comes before that: the cipher key.
//
// The key comes from one of two settings:
//   - STORE_CIPHER_KEY: the key's bytes;
//   - STORE_CIPHER_KEY_FILE: the path of a file that holds them, as systemd
//     credentials and container secrets hand keys over. One trailing line
//     feed is not part of the key. Who may read the file is checked as for
//     every key file (common/key_file.h): nobody but its owner and this
//     process's user, by its mode and its POSIX ACL.
// Setting both is an error, as is an empty key. The key itself never appears
// in a message (a path may).
#ifndef VALUE_PERSIST_PERSIST_H_
#define VALUE_PERSIST_PERSIST_H_

#include <string>

#include "common/result.h"

namespace persist {

inline constexpr const char* kKeyVariable = "STORE_CIPHER_KEY";
inline constexpr const char* kKeyFileVariable = "STORE_CIPHER_KEY_FILE";

// A key file longer than this is refused: it is not a key.
inline constexpr size_t kLongestKeyFile = 4096;

// The cipher key from STORE_CIPHER_KEY or STORE_CIPHER_KEY_FILE.
result<std::string> cipher_key_from_environment();

// The cipher key held by the file at path, under the rules above.
result<std::string> cipher_key_from_file(const std::string& path);

// Removes both key settings from the environment, so that nothing started
// from this process inherits the key or the way to it, and overwrites their
// values where they lay, so that the environment the kernel shows as
// /proc/PID/environ no longer holds them either. REQUIRES: no other thread
// reads the environment meanwhile, and the values are no longer used (a
// getenv pointer to them then points to zeros).
void clear_cipher_key_environment();

}  // namespace persist

#endif  // VALUE_PERSIST_PERSIST_H_
