// Persistence of the value store in the ciphered store file "db.qeldb" in the
// working directory: the cipher key, the load at start, and the save after
// each set request. The server calls these, in this order, from its one
// thread; store_file.h describes what load and save do to the file.
#ifndef VALUE_PERSIST_PERSIST_H_
#define VALUE_PERSIST_PERSIST_H_

#include <optional>
#include <string>

#include "store/record.h"

namespace persist {

// The cipher key: the bytes of STORE_CIPHER_KEY. nullopt (and *error) when
// it is absent or empty. The key itself never appears in *error.
std::optional<std::string> cipher_key_from_environment(std::string* error);

// Removes stale files from the working directory and loads the store file
// into the (empty) value store. False (and *error) when the server must
// refuse to start; the store file is left untouched then.
bool load_store(const std::string& key, std::string* error);

// Brings the store file up to date with what one set request did, durably:
// when it returns true the request's values are on stable storage. False
// (and *error, one line naming the file and the system's reason) when the
// save failed; the previous file is then intact and the next save writes the
// whole state. REQUIRES: load_store succeeded.
bool save_store(const store::record_effect& effect, std::string* error);

}  // namespace persist

#endif  // VALUE_PERSIST_PERSIST_H_
