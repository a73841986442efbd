// Persistence of the value store in the ciphered store file "db.qeldb".
// (Interface in progress; load and save arrive with their own change.)
#ifndef VALUE_PERSIST_PERSIST_H_
#define VALUE_PERSIST_PERSIST_H_

#include <optional>
#include <string>

#include "store/record.h"

namespace persist {

// The cipher key from STORE_CIPHER_KEY; nullopt (and *error) when absent or empty.
std::optional<std::string> cipher_key_from_environment(std::string* error);

// Loads the store file into the value store. False (and *error) when the
// server must refuse to start.
bool load_store(const std::string& key, std::string* error);

// Persists what one set request did. False (and *error) when the save failed.
bool save_store(const store::record_effect& effect, std::string* error);

}  // namespace persist

#endif  // VALUE_PERSIST_PERSIST_H_
