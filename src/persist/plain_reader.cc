/*
 * Deciphers disk pieces in order, carrying the plain offset and a held final 0x0D from one call to
 * the next.
 */
#include "persist/plain_reader.h"

#include "persist/cipher.h"

namespace persist {
namespace {

constexpr char kPair[] = {'\x0D', '\x0A'};

}  // namespace

void plain_reader::put(std::string_view disk, std::string* plain) {
  size_t before = plain->size();
  decipher(disk, key_, offset_, plain);
  // Advances by plain bytes appended, not disk bytes read: the two can differ.
  offset_ += plain->size() - before;
}

void plain_reader::feed(std::string_view disk, std::string* plain) {
  if (disk.empty()) return;
  if (return_held_) {
    return_held_ = false;
    bool pair = disk.front() == kPair[1];
    put(std::string_view(kPair, pair ? 2 : 1), plain);
    if (pair) disk.remove_prefix(1);
  }
  // A piece of only 0x0A that completed a pair is empty by now, and back() needs a byte.
  if (!disk.empty() && disk.back() == kPair[0]) {
    return_held_ = true;
    disk.remove_suffix(1);
  }
  put(disk, plain);
}

void plain_reader::finish(std::string* plain) {
  if (!return_held_) return;
  return_held_ = false;
  put(std::string_view(kPair, 1), plain);
}

}  // namespace persist
