// For tests: the store file's bytes for a plain stream, made from the
// format's rules alone (not through persist's code, which they check): byte i
// is plain byte i XOR key[i mod key length], counted from the file's start,
// and every cipher byte 0x0A is written as 0x0D 0x0A.
#ifndef VALUE_COMMON_REFERENCE_CIPHER_H_
#define VALUE_COMMON_REFERENCE_CIPHER_H_

#include <string>
#include <string_view>

// REQUIRES: key is not empty.
inline std::string reference_encipher(std::string_view plain, std::string_view key) {
  std::string disk;
  for (size_t i = 0; i < plain.size(); ++i) {
    char cipher = static_cast<char>(plain[i] ^ key[i % key.size()]);
    if (cipher == '\n') disk += '\r';
    disk += cipher;
  }
  return disk;
}

#endif  // VALUE_COMMON_REFERENCE_CIPHER_H_
