#include "persist/cipher.h"

namespace persist {
namespace {

constexpr char kLineFeed = '\x0A';
constexpr char kCarriageReturn = '\x0D';

size_t key_position(uint64_t offset, std::string_view key) {
  return static_cast<size_t>(offset % key.size());
}

}  // namespace

void encipher(std::string_view plain, std::string_view key, uint64_t offset, std::string* disk) {
  size_t start = disk->size();
  disk->resize(start + 2 * plain.size());
  char* out = disk->data() + start;
  size_t k = key_position(offset, key);
  for (char byte : plain) {
    char cipher = static_cast<char>(byte ^ key[k]);
    if (++k == key.size()) k = 0;
    if (cipher == kLineFeed) *out++ = kCarriageReturn;
    *out++ = cipher;
  }
  disk->resize(static_cast<size_t>(out - disk->data()));
}

void decipher(std::string_view disk, std::string_view key, uint64_t offset, std::string* plain) {
  size_t start = plain->size();
  plain->resize(start + disk.size());
  char* out = plain->data() + start;
  size_t k = key_position(offset, key);
  for (size_t i = 0; i < disk.size(); ++i) {
    char cipher = disk[i];
    if (cipher == kCarriageReturn && i + 1 < disk.size() && disk[i + 1] == kLineFeed) {
      cipher = kLineFeed;
      ++i;
    }
    *out++ = static_cast<char>(cipher ^ key[k]);
    if (++k == key.size()) k = 0;
  }
  plain->resize(static_cast<size_t>(out - plain->data()));
}

}  // namespace persist
