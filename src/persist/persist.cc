#include "persist/persist.h"

#include <cstdlib>

namespace persist {

std::optional<std::string> cipher_key_from_environment(std::string* error) {
  const char* key = std::getenv("STORE_CIPHER_KEY");
  if (key == nullptr || *key == '\0') {
    *error = "STORE_CIPHER_KEY is not set";
    return std::nullopt;
  }
  return std::string(key);
}

bool load_store(const std::string&, std::string*) { return true; }
bool save_store(const store::record_effect&, std::string*) { return true; }

}  // namespace persist
