// value-store: reads, checks and rewrites a store file outside the server.
//
//   value-store check FILE     the start-up check of every line, and the facts
//   value-store dump FILE      the plain record lines on standard output
//   value-store load FILE      record lines from standard input into FILE
//   value-store rekey FILE     FILE under a new cipher key
//   value-store compact FILE   FILE rewritten canonical
//
// The cipher key comes from --key-file PATH, or else from the server's
// settings (persist.h); rekey's new key from STORE_CIPHER_KEY_NEW or
// --new-key-file PATH (the same rules as a key file). Nothing plain is ever written to a file by
// the tool itself: dump writes to its standard output only, and load enciphers in memory.
//
// The writers (load, rekey, compact) follow a symbolic link to the file it
// names and refuse a file with other names (hard links), so they rewrite the
// file itself, never a name beside it. They take the store's lock
// (store_lock.h) first, so they refuse a store that a running server holds;
// compact --load-loose-records keeps a file that is not sound as it was
// (persist::keep_copy) before rewriting it. They write the
// new file through persist::file_replacement (temporary file, sync, rename,
// directory sync) and before the rename read the temporary file back with the
// key it was written with: its plain stream must be exactly the lines meant.
// A replaced file keeps its owner and group. The readers (check, dump) take
// no lock: a running server's store file is always complete.
//
// Each command runs once per process: they load the file into the
// process-wide value store (store.h), which must be empty. Results and
// errors: run_command writes them (the facts and the data to standard output,
// refusals and errors to standard error as "value-store: ...") and returns
// the exit status.
#ifndef VALUE_TOOL_STORE_TOOL_H_
#define VALUE_TOOL_STORE_TOOL_H_

#include <cstdint>
#include <string>

namespace tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // unsound, refused, or an error
inline constexpr int kExitUsage = 2;

inline constexpr const char* kNewKeyVariable = "STORE_CIPHER_KEY_NEW";

struct command_line {
  enum class command { none, help, version, check, dump, load, rekey, compact };
  command what = command::none;
  std::string file;
  bool force = false;          // dump to a terminal; load over an existing file
  std::string new_key_file;    // rekey: --new-key-file PATH
  std::string key_file;        // --key-file PATH, instead of the environment
  bool loose_records = false;  // compact: --load-loose-records
  std::string error;           // set when the command line is wrong
};

// value-store COMMAND [OPTION...] FILE, in getopt_long's syntax
// (common/command_line.h): "--key-file PATH" or "--key-file=PATH", options
// anywhere (before COMMAND too), "--" ends them. COMMAND is the first
// operand, FILE the second. --help or --version anywhere wins. An unknown
// option or one that COMMAND does not take, a missing or empty PATH, no
// COMMAND or FILE, or a second FILE is an error (line.error). A repeated
// option: the last one counts.
command_line parse_command_line(int argc, const char* const* argv);

// Carries out the command, with standard input and output as the command
// says. REQUIRES: line.error is empty; the value store is empty.
int run_command(const command_line& line);

}  // namespace tool

#endif  // VALUE_TOOL_STORE_TOOL_H_
