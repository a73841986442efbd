/*
 * Leaves the checksum to liblzma and keeps no state between calls.
 */
#include "persist/crc64.h"

#include <lzma.h>

namespace persist {

uint64_t crc64(uint64_t crc, std::string_view bytes) {
  // liblzma takes the running value last.
  return lzma_crc64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), crc);
}

}  // namespace persist
