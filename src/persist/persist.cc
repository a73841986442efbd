#include "persist/persist.h"

#include <cstdlib>

#include "persist/store_file.h"

namespace persist {
namespace {

// The working directory's store file, once loaded.
std::optional<store_file>& the_store_file() {
  static std::optional<store_file> file;
  return file;
}

}  // namespace

std::optional<std::string> cipher_key_from_environment(std::string* error) {
  const char* key = std::getenv("STORE_CIPHER_KEY");
  if (key == nullptr || *key == '\0') {
    *error = "STORE_CIPHER_KEY is not set or empty: it must hold the store file's cipher key";
    return std::nullopt;
  }
  return std::string(key);
}

bool load_store(const std::string& key, std::string* error) {
  std::optional<store_file>& file = the_store_file();
  file.emplace(".", key);
  return file->load(error);
}

bool save_store(const store::record_effect& effect, std::string* error) {
  std::optional<store_file>& file = the_store_file();
  if (!file) {
    *error = "the store file was not loaded";
    return false;
  }
  return file->save(effect, error);
}

}  // namespace persist
