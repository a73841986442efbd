// plain_reader: a store file's plain stream from its disk bytes, fed in
// pieces split anywhere.
//
// It deciphers as cipher.h describes and holds a final 0x0D back until the next piece shows
// whether it starts a 0x0D 0x0A pair; at the end of the file it is a byte of
// its own. However the bytes are split, the plain bytes appended are those of
// deciphering the whole file at once.
#ifndef VALUE_PERSIST_PLAIN_READER_H_
#define VALUE_PERSIST_PLAIN_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace persist {

class plain_reader {
 public:
  // REQUIRES: key is not empty.
  explicit plain_reader(std::string key) : key_(std::move(key)) {}

  // Appends to *plain what disk, the bytes after those fed before, stands for
  // as far as it is known. REQUIRES: finish was not called.
  void feed(std::string_view disk, std::string* plain);
  // The end of the file: appends the held 0x0D's byte, if any.
  void finish(std::string* plain);

  // Plain bytes appended so far.
  uint64_t plain_size() const { return offset_; }

 private:
  void put(std::string_view disk, std::string* plain);

  std::string key_;
  uint64_t offset_ = 0;
  bool return_held_ = false;
};

}  // namespace persist

#endif  // VALUE_PERSIST_PLAIN_READER_H_
