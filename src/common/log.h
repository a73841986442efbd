// Log lines on standard error, for every thread of the server and for the
// evaluator processes.
//
// A line is "value-server: " and the message, written with one write(2), so
// lines of different threads never mix. When standard error is the journal
// (systemd's JOURNAL_STREAM names its device and inode), each line starts
// with its syslog priority as sd-daemon(3) describes ("<3>" error, "<4>"
// warning, "<6>" info), so journald files it at that level; otherwise lines
// are plain.
//
// A message never holds a secret (the cipher key is never put into one).
// Rate limits belong to the callers that may repeat a line (a failing save).
// Thread-safe; the functions never throw.
#ifndef VALUE_COMMON_LOG_H_
#define VALUE_COMMON_LOG_H_

#include <string_view>

namespace logging {

enum class level { error = 3, warning = 4, info = 6 };

// Looks once whether standard error is the journal. Called at start, before
// other threads exist; until then lines are plain.
void init_from_environment();

void write(level at, std::string_view message);
// The same for a line that names the program itself and so takes no
// "value-server: " in front (the start-up line, "value-server 1.1.0: ...").
void write_as_is(level at, std::string_view line);

inline void error(std::string_view message) { write(level::error, message); }
inline void warning(std::string_view message) { write(level::warning, message); }
inline void info(std::string_view message) { write(level::info, message); }

}  // namespace logging

#endif  // VALUE_COMMON_LOG_H_
