#include "persist/record_check.h"

#include "persist/record_line.h"

namespace persist {

namespace {

enum class state : uint8_t {
  line_start,    // nothing of the line read yet
  empty_cr,      // an empty line's CR: only a line feed may follow
  field_start,   // after a "|" that opens an integer
  field_sign,    // after the integer's sign
  field_digits,  // inside the integer's digits
  group_end,     // after a group's fourth "|": another group or "="
  number_start,  // after "="
  number_sign,   // after the number's sign
  int_digits,    // digits before any point
  point_only,    // a point with no digit before it: a digit must follow
  fraction,      // after the point (digits optional if some came before)
  exp_start,     // after "e"
  exp_sign,      // after the exponent's sign
  exp_digits,    // inside the exponent's digits
  word,          // inside inf, infinity or nan
  after_value,   // after ";": a line feed, or a CR then a line feed
  end_cr,        // the CR after ";"
  bad,           // the line is not a record; skip to its line feed
};

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_sign(char ch) { return ch == '+' || ch == '-'; }
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

constexpr std::string_view kInfinity = "infinity";
constexpr std::string_view kNan = "nan";

}  // namespace

void record_checker::end_line(bool good) {
  ++complete_lines_;
  if (!good && first_bad_line_ == 0) first_bad_line_ = complete_lines_;
  state_ = 0;  // state::line_start
  line_length_ = 0;
}

bool record_checker::line_going_bad() const {
  return static_cast<state>(state_) == state::bad || line_length_ > kLongestReadLine;
}

void record_checker::finish() {
  if (line_length_ > kLongestReadLine && first_bad_line_ == 0)
    first_bad_line_ = complete_lines_ + 1;
}

void record_checker::feed(std::string_view plain) {
  auto s = static_cast<state>(state_);
  for (char ch : plain) {
    if (ch == '\n') {
      bool good = s == state::line_start || s == state::empty_cr || s == state::after_value ||
                  s == state::end_cr;
      end_line(good && line_length_ <= kLongestReadLine);
      s = state::line_start;
      continue;
    }
    ++line_length_;
    switch (s) {
      case state::line_start:
        s = ch == '\r' ? state::empty_cr : ch == '|' ? state::field_start : state::bad;
        field_ = 0;
        break;
      case state::field_start:
        s = is_sign(ch) ? state::field_sign : is_digit(ch) ? state::field_digits : state::bad;
        break;
      case state::field_sign:
        s = is_digit(ch) ? state::field_digits : state::bad;
        break;
      case state::field_digits:
        if (is_digit(ch)) break;
        if (ch != '|') {
          s = state::bad;
        } else if (field_ < 2) {
          ++field_;
          s = state::field_start;
        } else {
          s = state::group_end;
        }
        break;
      case state::group_end:
        if (ch == '|') {
          field_ = 0;
          s = state::field_start;
        } else {
          s = ch == '=' ? state::number_start : state::bad;
        }
        break;
      case state::number_start:
      case state::number_sign:
        if (is_sign(ch) && s == state::number_start) {
          s = state::number_sign;
        } else if (is_digit(ch)) {
          s = state::int_digits;
        } else if (ch == '.') {
          s = state::point_only;
        } else if (lower(ch) == 'i' || lower(ch) == 'n') {
          word_is_nan_ = lower(ch) == 'n';
          word_ = 1;
          s = state::word;
        } else {
          s = state::bad;
        }
        break;
      case state::int_digits:
      case state::fraction:
        if (is_digit(ch)) break;
        if (ch == '.' && s == state::int_digits) {
          s = state::fraction;
        } else if (ch == 'e' || ch == 'E') {
          s = state::exp_start;
        } else {
          s = ch == ';' ? state::after_value : state::bad;
        }
        break;
      case state::point_only:
        s = is_digit(ch) ? state::fraction : state::bad;
        break;
      case state::exp_start:
        s = is_sign(ch) ? state::exp_sign : is_digit(ch) ? state::exp_digits : state::bad;
        break;
      case state::exp_sign:
        s = is_digit(ch) ? state::exp_digits : state::bad;
        break;
      case state::exp_digits:
        if (!is_digit(ch)) s = ch == ';' ? state::after_value : state::bad;
        break;
      case state::word: {
        std::string_view word = word_is_nan_ ? kNan : kInfinity;
        // A word may end after "nan", "inf" or "infinity".
        bool whole = word_is_nan_ ? word_ == 3 : (word_ == 3 || word_ == 8);
        if (ch == ';' && whole) {
          s = state::after_value;
        } else if (word_ < word.size() && lower(ch) == word[word_]) {
          ++word_;
        } else {
          s = state::bad;
        }
        break;
      }
      case state::after_value:
        s = ch == '\r' ? state::end_cr : state::bad;
        break;
      case state::empty_cr:
      case state::end_cr:
      case state::bad:
        s = state::bad;
        break;
    }
  }
  state_ = static_cast<uint8_t>(s);
}

uint64_t first_bad_line(std::string_view plain) {
  record_checker checker;
  checker.feed(plain);
  checker.finish();
  return checker.first_bad_line();
}

}  // namespace persist
