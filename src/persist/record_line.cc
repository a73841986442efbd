#include "persist/record_line.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>

namespace persist {
namespace {

// Each field is converted into a buffer of its longest size, so no
// conversion can run out of room, and the line buffer holds the longest of
// each field at once.
class line_builder {
 public:
  void put(char ch) { line_[length_++] = ch; }
  void put(int32_t field) {
    char digits[kLongestInt];
    put_chars(digits, std::to_chars(digits, std::end(digits), field).ptr);
  }
  // to_chars writes "inf", "-inf", "nan" and "-nan" for the values without a
  // fixed form, as printf "%f" does here.
  void put(double value) {
    char digits[kLongestValue];
    put_chars(digits, std::to_chars(digits, std::end(digits), value, std::chars_format::fixed, 6).ptr);
  }
  std::string_view text() const { return {line_, length_}; }

 private:
  void put_chars(const char* begin, const char* end) {
    size_t count = static_cast<size_t>(end - begin);
    std::memcpy(line_ + length_, begin, count);
    length_ += count;
  }

  char line_[kLongestLine];
  size_t length_ = 0;
};

}  // namespace

void append_line(store::store_key key, double value, std::string* out) {
  line_builder line;
  line.put('|');
  line.put(key.a);
  line.put('|');
  line.put(key.b);
  line.put('|');
  line.put(key.c);
  line.put('|');
  line.put('=');
  line.put(value);
  line.put(';');
  line.put('\n');
  out->append(line.text());
}

}  // namespace persist
