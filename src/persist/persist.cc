#include "persist/persist.h"

#include <cstdlib>

namespace persist {

result<std::string> cipher_key_from_environment() {
  const char* key = std::getenv("STORE_CIPHER_KEY");
  if (key == nullptr || *key == '\0') {
    return status::failure(
        "STORE_CIPHER_KEY is not set or empty: it must hold the store file's cipher key");
  }
  return std::string(key);
}

}  // namespace persist
