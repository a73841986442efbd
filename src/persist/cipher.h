// The store file's cipher and its rendering on disk.
//
// The plain stream (the record lines) is enciphered byte by byte: cipher byte
// i is plain byte i XOR key[i mod key length], with i counted from 0 at the
// first byte of the file. On disk every cipher byte 0x0A is written as the two
// bytes 0x0D 0x0A; reading turns each pair 0x0D 0x0A back into 0x0A, and every
// other byte, a lone 0x0D and 0x1A included, stands for itself.
//
// Both functions are pure over bytes, so a stream can be handled in pieces:
// each piece is passed with its offset in the plain stream. Rendering is a
// byte-by-byte map, so the pieces' disk bytes concatenate to the whole's.
//
// REQUIRES for both: key is not empty.
#ifndef VALUE_PERSIST_CIPHER_H_
#define VALUE_PERSIST_CIPHER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace persist {

// Appends to *disk the on-disk bytes of plain, whose first byte is byte
// `offset` of the plain stream. Appends at most 2 * plain.size() bytes.
void encipher(std::string_view plain, std::string_view key, uint64_t offset, std::string* disk);

// Appends to *plain the plain bytes that disk stands for; `offset` is the
// plain-stream offset of the first byte it yields. Appends at most
// disk.size() bytes. REQUIRES: disk does not end between the two bytes of a
// pair; a reader that reads in pieces holds a final 0x0D back until it knows
// what follows (at the end of the file it is a byte of its own).
void decipher(std::string_view disk, std::string_view key, uint64_t offset, std::string* plain);

}  // namespace persist

#endif  // VALUE_PERSIST_CIPHER_H_
