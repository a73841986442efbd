#include "persist/plain_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "persist/cipher.h"

namespace persist {
namespace {

using namespace std::string_literals;

// Every split of a file into two pieces reads as the whole, for plain
// streams whose disk bytes hold pairs, lone 0x0D bytes and a final 0x0D.
TEST(PlainReader, AnySplitReadsAsTheWhole) {
  const std::string key = "kbqzxwvat";
  const std::string plains[] = {
      "|1|2|3|=2.500000;\n|0|0|-12|=-0.500000;\n",
      // Bytes that encipher to 0x0A, 0x0D and 0x0D at the very end.
      std::string{static_cast<char>('k' ^ 0x0A), static_cast<char>('b' ^ 0x0D), 'x',
                  static_cast<char>('z' ^ 0x0D)},
  };
  for (const std::string& plain : plains) {
    std::string disk;
    persist::encipher(plain, key, 0, &disk);
    for (size_t cut = 0; cut <= disk.size(); ++cut) {
      plain_reader reader(key);
      std::string out;
      reader.feed(std::string_view(disk).substr(0, cut), &out);
      reader.feed(std::string_view(disk).substr(cut), &out);
      reader.finish(&out);
      EXPECT_EQ(out, plain) << "cut at " << cut;
      EXPECT_EQ(reader.plain_size(), plain.size());
    }
  }
}

}  // namespace
}  // namespace persist
