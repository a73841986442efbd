#include "persist/cipher.h"

#include <algorithm>
#include <cstring>

namespace persist {
namespace {

constexpr char kLineFeed = '\x0A';
constexpr char kCarriageReturn = '\x0D';

size_t key_position(uint64_t offset, std::string_view key) {
  return static_cast<size_t>(offset % key.size());
}

// out[i] = in[i] XOR key[(k + i) mod key length] for i < count. The key is
// laid out once over a block whose length is a multiple of its own, so the
// inner loop XORs two arrays a word at a time.
void xor_with_key(const char* in, size_t count, std::string_view key, size_t k, char* out) {
  constexpr size_t kBlockLimit = 4096;
  size_t block = key.size() <= kBlockLimit ? kBlockLimit / key.size() * key.size() : 0;
  // A short stream (a line of an append) lays out no more of the key than it uses.
  if (count < block) block = (count + key.size() - 1) / key.size() * key.size();
  if (block == 0) {
    for (size_t i = 0; i < count; ++i) {
      out[i] = static_cast<char>(in[i] ^ key[k]);
      if (++k == key.size()) k = 0;
    }
    return;
  }
  char stream[kBlockLimit];
  for (size_t i = 0; i < block; ++i) {
    stream[i] = key[k];
    if (++k == key.size()) k = 0;
  }
  for (size_t done = 0; done < count; done += block) {
    size_t length = std::min(block, count - done);
    const char* from = in + done;
    char* to = out + done;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
      uint64_t text;
      uint64_t mask;
      std::memcpy(&text, from + i, sizeof text);
      std::memcpy(&mask, stream + i, sizeof mask);
      text ^= mask;
      std::memcpy(to + i, &text, sizeof text);
    }
    for (; i < length; ++i) to[i] = static_cast<char>(from[i] ^ stream[i]);
  }
}

size_t count_line_feeds(const char* bytes, size_t count) {
  size_t found = 0;
  const char* end = bytes + count;
  while (const void* at = std::memchr(bytes, kLineFeed, static_cast<size_t>(end - bytes))) {
    ++found;
    bytes = static_cast<const char*>(at) + 1;
  }
  return found;
}

}  // namespace

void encipher(std::string_view plain, std::string_view key, uint64_t offset, std::string* disk) {
  size_t start = disk->size();
  disk->resize(start + plain.size());
  xor_with_key(plain.data(), plain.size(), key, key_position(offset, key), disk->data() + start);
  const char* cipher = disk->data() + start;
  size_t line_feeds = count_line_feeds(cipher, plain.size());
  if (line_feeds == 0) return;
  // Each 0x0A gains a 0x0D before it: move the bytes after each one by the
  // number of 0x0A up to it, from the last one backwards.
  disk->resize(start + plain.size() + line_feeds);
  char* first = disk->data() + start;
  char* end = first + plain.size();
  for (size_t shift = line_feeds; shift > 0; --shift) {
    char* line_feed =
        static_cast<char*>(::memrchr(first, kLineFeed, static_cast<size_t>(end - first)));
    std::memmove(line_feed + 1 + shift, line_feed + 1, static_cast<size_t>(end - (line_feed + 1)));
    line_feed[shift] = kLineFeed;
    line_feed[shift - 1] = kCarriageReturn;
    end = line_feed;
  }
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
