/*
 * Checks log lines by capturing the process's real standard error, and repeated_line by handing it
 * a collecting sink and made-up times, so no test has to sleep. Whether lines carry priorities is
 * process-wide state that init_from_environment sets from JOURNAL_STREAM, so the first test calls
 * it after each change of the variable and once more at the end, leaving plain lines for the tests
 * that follow.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/captured_stderr.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

// Builds a JOURNAL_STREAM value from the descriptor's own numbers; an offset of 1 yields an inode
// that does not match it.
std::string device_and_inode(int fd, long inode_offset) {
  struct stat status {};
  ::fstat(fd, &status);
  return std::to_string(status.st_dev) + ":" + std::to_string(long(status.st_ino) + inode_offset);
}

TEST(Log, PrioritiesOnlyWhenStandardErrorIsTheJournal) {
  struct Case {
    const char* name;
    bool set_stream;
    long inode_offset;  // 0: JOURNAL_STREAM names standard error itself
    const char* expected;
  } cases[] = {
      {"journal", true, 0, "<3>value-server: e\n<4>value-server: w\n<6>value-server: i\n"},
      {"another stream", true, 1, "value-server: e\nvalue-server: w\nvalue-server: i\n"},
      {"no JOURNAL_STREAM", false, 0, "value-server: e\nvalue-server: w\nvalue-server: i\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    {
      // The capture has to start before device_and_inode runs, since the numbers must be those of
      // the file that standard error now points to.
      captured_stderr captured;
      if (c.set_stream) {
        ::setenv("JOURNAL_STREAM", device_and_inode(STDERR_FILENO, c.inode_offset).c_str(), 1);
      } else {
        ::unsetenv("JOURNAL_STREAM");
      }
      init_from_environment();
      error("e");
      warning("w");
      info("i");
      // Copied out here because captured ends with this block, while the comparison comes after
      // it.
      text = captured.text();
    }
    EXPECT_EQ(text, c.expected);
  }
  ::unsetenv("JOURNAL_STREAM");
  // Unsetting the variable does not change the stored choice; only this call does.
  init_from_environment();
}

TEST(Log, LongMessageIsCutToOneLine) {
  captured_stderr captured;
  info(std::string(10'000, 'x'));
  std::string text = captured.text();
  // The prefix and message are cut to 2048 bytes together, and the line end makes 2049, just under
  // this bound.
  EXPECT_LT(text.size(), 2100u);
  // The first line end being the last byte shows both that there is one line and that the cut did
  // not lose its end.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// What a repeated_line writes for a series of steps: at each time, the
// condition occurs (message "fail") or ends (message "works again").
TEST(RepeatedLine, FirstAtOnceThenOnePerIntervalWithTheCountThenTheEnd) {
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
  // In "a burst past the interval" the occurrences at 100 and 200 ms are hidden. The one at 1000
  // ms is no longer less than 1 s after the first, so it is written with the count 2. The one at
  // 1100 ms is hidden again, which gives 5 in all and 3 not shown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    repeated_line line(level::warning, 1s, [&](level at, std::string_view text) {
      lines.push_back(std::string(at == level::warning ? "W " : "I ") + std::string(text));
    });
    // This equals the initial last_line_, so the occurrence at 0 ms is written because the
    // condition was not on, not because an interval has passed.
    repeated_line::clock::time_point start{};
    for (const step& s : c.steps) {
      if (s.occurs) {
        line.occurred("fail", start + std::chrono::milliseconds(s.at_ms));
      } else {
        // ended takes no time, so at_ms of an ending step only shows its place in the series.
        line.ended("works again");
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(RepeatedLine, CountsOccurrencesUntilTheEnd) {
  repeated_line line(level::error, 1s, [](level, std::string_view) {});
  // These calls use the real clock, but shown and hidden occurrences both count, so the total of 5
  // does not depend on how fast the loop runs.
  for (int i = 0; i < 5; ++i) line.occurred("x");
  EXPECT_EQ(line.occurrences(), 5u);
  line.ended("y");
  EXPECT_EQ(line.occurrences(), 0u);
}

}  // namespace
}  // namespace logging
