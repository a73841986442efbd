/*
 * Tests of how log lines are written and of how repeated_line limits its rate. The line tests
 * capture standard error and read back what was written; the repeated_line tests pass a sink
 * instead, and the table of steps supplies its own times, so nothing has to sleep. Whether lines
 * carry a priority or the time is one setting for the whole process, which init_from_environment
 * takes from JOURNAL_STREAM, so a test that changes it has to put it back.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/captured_stderr.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

// An offset of 1 keeps the device right and makes only the inode differ, so a check of the device
// alone would not pass.
std::string device_and_inode(int fd, long inode_offset) {
  struct stat status {};
  ::fstat(fd, &status);
  return std::to_string(status.st_dev) + ":" + std::to_string(long(status.st_ino) + inode_offset);
}

std::string utc_text(std::chrono::system_clock::time_point when) {
  char text[kTimeTextSize];
  format_utc_time(when, text, sizeof text);
  return text;
}

// The lines of error("e"), warning("w") and info("i"): with their
// priorities when standard error is the journal, otherwise each with the
// time it was written (the fixed-width text sorts as the times do).
TEST(Log, PrioritiesWhenStandardErrorIsTheJournalOtherwiseTheTime) {
  struct Case {
    const char* name;
    bool set_stream;
    long inode_offset;  // 0: JOURNAL_STREAM names standard error itself
    bool journal;
  } cases[] = {
      {"journal", true, 0, true},
      {"another stream", true, 1, false},
      {"no JOURNAL_STREAM", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::string before;
    std::string after;
    {
      // The capture comes first: JOURNAL_STREAM has to name the descriptor that
      // init_from_environment then examines.
      captured_stderr captured;
      if (c.set_stream) {
        ::setenv("JOURNAL_STREAM", device_and_inode(STDERR_FILENO, c.inode_offset).c_str(), 1);
      } else {
        ::unsetenv("JOURNAL_STREAM");
      }
      init_from_environment();
      // Cut to the millisecond just as the lines are, so a line written within the same
      // millisecond compares equal, not earlier.
      before = utc_text(std::chrono::system_clock::now());
      error("e");
      warning("w");
      info("i");
      after = utc_text(std::chrono::system_clock::now());
      text = captured.text();
    }
    if (c.journal) {
      EXPECT_EQ(text, "<3>value-server: e\n<4>value-server: w\n<6>value-server: i\n");
      continue;
    }
    std::istringstream lines(text);
    std::string line;
    for (const char* message : {"e", "w", "i"}) {
      ASSERT_TRUE(std::getline(lines, line)) << text;
      // kTimeTextSize counts the NUL, so the time is 24 characters and the space after it is at
      // index 24, where the last comparison starts.
      ASSERT_GT(line.size(), kTimeTextSize) << line;
      std::string time = line.substr(0, kTimeTextSize - 1);
      EXPECT_GE(time, before) << line;
      EXPECT_LE(time, after) << line;
      EXPECT_EQ(line.substr(kTimeTextSize - 1), std::string(" value-server: ") + message);
    }
    EXPECT_FALSE(std::getline(lines, line)) << text;
  }
  ::unsetenv("JOURNAL_STREAM");
  // With the variable gone this sets the process back to lines that start with the time.
  init_from_environment();
}

TEST(Log, TimeIsUtcToTheMillisecond) {
  using namespace std::chrono;
  // 999999 ns is still millisecond 000, as nothing rounds up. 1 ms before 1970 has to fall on the
  // day before; rounding towards zero would give day 0 and a negative time.
  struct Case {
    sys_time<nanoseconds> when;
    const char* text;
  } cases[] = {
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00.000Z"},
      {sys_days{2026y / 12 / 31} + 16h + 48min + 28s + 123ms, "2026-12-31T16:48:28.123Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
      {sys_days{2000y / 3 / 1} + 7h + 5min + 9s + 999999ns, "2000-03-01T07:05:09.000Z"},
      {sys_days{1970y / 1 / 1} - 1ms, "1969-12-31T23:59:59.999Z"},
      {sys_days{2199y / 12 / 31} + 23h + 59min + 59s + 999ms, "2199-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utc_text(time_point_cast<system_clock::duration>(c.when)), c.text);
  }
}

TEST(Log, LongMessageIsCutToOneLine) {
  captured_stderr captured;
  info(std::string(10'000, 'x'));
  std::string text = captured.text();
  // At most 2048 bytes, prefix included, and the newline, which has a byte of its own and so
  // survives the cut.
  EXPECT_LT(text.size(), 2100u);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// What a repeated_line writes for a series of steps: at each time, the
// condition occurs (message "fail") or ends (message "works again").
TEST(RepeatedLine, FirstAtOnceThenOnePerIntervalWithTheCountThenTheEnd) {
  // In "a burst past the interval", 100 and 200 are hidden; 1000 is a full interval after the line
  // at 0, so it is shown and reports those 2; 1100 is hidden again, which makes 5 in all and 3 not
  // shown.
  struct step {
    int at_ms;
    bool occurs;  // false: the condition ends
  };
  struct Case {
    const char* name;
    std::vector<step> steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"once, then over",
       {{0, true}, {10, false}},
       {"W fail", "I works again (1 in all, 0 not shown)"}},
      {"over without having occurred", {{0, false}}, {}},
      {"a burst",
       {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}},
       {"W fail", "I works again (4 in all, 3 not shown)"}},
      {"a burst past the interval",
       {{0, true}, {100, true}, {200, true}, {1000, true}, {1100, true}, {2100, false}},
       {"W fail", "W fail (2 more like it not shown)", "I works again (5 in all, 3 not shown)"}},
      {"once a second: every one shown",
       {{0, true}, {1000, true}, {2000, true}},
       {"W fail", "W fail", "W fail"}},
      {"a new condition after the end starts afresh",
       {{0, true}, {1, true}, {2, false}, {3, true}, {4, false}},
       {"W fail", "I works again (2 in all, 1 not shown)", "W fail",
        "I works again (1 in all, 0 not shown)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    repeated_line line(level::warning, 1s, [&](level at, std::string_view text) {
      lines.push_back(std::string(at == level::warning ? "W " : "I ") + std::string(text));
    });
    // Equal to last_line_'s initial value: the first occurrence is shown because the condition is
    // off, not because an interval has passed.
    repeated_line::clock::time_point start{};
    for (const step& s : c.steps) {
      if (s.occurs) {
        line.occurred("fail", start + std::chrono::milliseconds(s.at_ms));
      } else {
        line.ended("works again");
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// Occurrences that write no line count too, so the result does not depend on how fast the loop
// runs.
TEST(RepeatedLine, CountsOccurrencesUntilTheEnd) {
  repeated_line line(level::error, 1s, [](level, std::string_view) {});
  for (int i = 0; i < 5; ++i) line.occurred("x");
  EXPECT_EQ(line.occurrences(), 5u);
  line.ended("y");
  EXPECT_EQ(line.occurrences(), 0u);
}

}  // namespace
}  // namespace logging
