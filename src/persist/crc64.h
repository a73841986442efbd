// CRC-64 of a file's bytes: what names a replica's position in its primary's
// history (doc/replication.md) and what a compaction reports of the file it
// wrote. Pure function over bytes.
#ifndef VALUE_PERSIST_CRC64_H_
#define VALUE_PERSIST_CRC64_H_

#include <cstdint>
#include <string_view>

namespace persist {

// CRC-64 (ECMA-182 polynomial, reflected, initial and final value all ones:
// the variant xz uses, from liblzma), continued from `crc` over bytes. It rolls forward:
// crc64(crc64(0, a), b) == crc64(0, a + b). crc64(0, "") == 0,
// crc64(0, "123456789") == 0x995DC9BBDF1939FA.
uint64_t crc64(uint64_t crc, std::string_view bytes);

}  // namespace persist

#endif  // VALUE_PERSIST_CRC64_H_
