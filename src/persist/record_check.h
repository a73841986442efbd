// The start-up check of a store file's plain stream: every complete line
// must be empty or a well-formed record, so that a cipher key that is off by
// a letter (which deciphers most bytes right and some wrong) is refused
// before a save could write the store back under it.
//
// A complete line ends with a line feed, optionally preceded by one CR. A
// well-formed record is one or more key groups "|I|I|I|", where I is an
// optional sign and one or more decimal digits, then "=", a number, then
// ";". The number is an optional sign and either decimal digits with an
// optional fraction and exponent ("12", "2.500000", "-1.5e3", ".5") or one of
// the words inf, infinity and nan in any case. Every line this server or an
// older installation writes is one ("|1|2|3|=2.500000;", "|0|0|-12|=-nan;",
// "|1|2|3||4|5|6|=7.000000;").
//
// A line longer than kLongestReadLine bytes before its line feed
// (record_line.h) is not well-formed, whatever it holds: no writer of this
// format writes one, and readers do not hold one whole.
//
// What follows the last line feed is not checked (it is the cut tail of an
// append or a stray byte, and the reader decides what it stores), unless it
// is longer than kLongestReadLine: then finish counts it as a bad line.
//
// The checker reads the stream in pieces of any size, split anywhere, in
// constant memory. It cannot tell a wrong key that happens to decipher to
// well-formed records (possible for a file of one short line): the format
// has no checksum.
#ifndef VALUE_PERSIST_RECORD_CHECK_H_
#define VALUE_PERSIST_RECORD_CHECK_H_

#include <cstdint>
#include <string_view>

namespace persist {

class record_checker {
 public:
  // Checks the plain bytes that follow those fed before.
  void feed(std::string_view plain);
  // The end of the stream: a tail longer than kLongestReadLine is a bad line.
  void finish();

  // True while every complete line so far is empty or well-formed.
  bool sound() const { return first_bad_line_ == 0; }
  // True when the line that goes on (after the last line feed) can no
  // longer become a well-formed record, whatever follows.
  bool line_going_bad() const;
  // The number (from 1) of the first complete line that is neither; 0 if none.
  uint64_t first_bad_line() const { return first_bad_line_; }
  // Complete lines seen so far.
  uint64_t complete_lines() const { return complete_lines_; }

 private:
  void end_line(bool good);

  uint8_t state_ = 0;  // where the current line stands (record_check.cc); 0 at a line's start
  uint8_t field_ = 0;  // which of a group's three integers is being read
  uint8_t word_ = 0;   // characters of inf/infinity/nan matched so far
  bool word_is_nan_ = false;
  uint64_t line_length_ = 0;  // bytes of the current line so far
  uint64_t complete_lines_ = 0;
  uint64_t first_bad_line_ = 0;
};

// The whole check over one plain stream (feed, then finish): the first bad
// line's number, or 0.
uint64_t first_bad_line(std::string_view plain);

}  // namespace persist

#endif  // VALUE_PERSIST_RECORD_CHECK_H_
