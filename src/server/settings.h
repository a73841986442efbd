// The server's settings from its environment: one table of every variable
// the server reads besides the cipher key's (persist.h), each with its range,
// its default and what it is, and one strict parser for all of them.
//
// A value is a whole number written in decimal digits only (no sign, no
// spaces, no other base), within its setting's range; anything else, an
// empty value included, refuses the start with one line naming the setting
// and its range. A variable that is not set gives its default. The settings
// are read once, at start (run_server); nothing else reads the environment.
//
// Adding a setting is one field in server_settings and one row in
// kSettings (settings.cc); the README's and the manual's tables list them.
#ifndef VALUE_SERVER_SETTINGS_H_
#define VALUE_SERVER_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <span>

#include "common/result.h"

namespace server {

struct server_settings {
  // Evaluator processes; 0: one per processor the server may run on, at
  // least 2 (eval::default_evaluator_count).
  uint64_t evaluators = 0;
  uint64_t compact_idle_ms = 0;    // persist::compaction_settings::idle_time
  uint64_t compact_min_bytes = 0;  // persist::compaction_settings::min_journal_bytes
  // I/O threads; 0: one per processor the server may run on, fewer if the
  // descriptor limit leaves too little room (descriptors.h).
  uint64_t io_threads = 0;
  uint64_t reply_budget_mib = 0;  // memory for replies waiting to be sent, in MiB
};

struct setting {
  const char* name;  // the environment variable
  uint64_t server_settings::*field;
  uint64_t low;  // the range, both ends included
  uint64_t high;
  uint64_t fallback;  // when the variable is not set (may lie outside the range: "automatic")
  const char* what;   // for a person: what it is, and what the default means
};

// Every setting, in the order the README lists them.
std::span<const setting> settings_table();

// Reads every setting through lookup (the value of a variable, or nullptr
// when it is not set). A failure names the first bad setting, its range and
// the value given: "VALUE_EVALUATORS must be a whole number from 1 to 64,
// not 'two'".
result<server_settings> read_settings(const std::function<const char*(const char*)>& lookup);

// read_settings over the process's environment.
result<server_settings> settings_from_environment();

}  // namespace server

#endif  // VALUE_SERVER_SETTINGS_H_
