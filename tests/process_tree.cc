/*
 * Answers questions about live processes by parsing text under /proc, keeping no state between
 * calls. A file that cannot be read becomes an empty string, and the callers turn that into their
 * answer for a process that has gone.
 */
#include "process_tree.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace harness {
namespace {

std::string proc_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The fields of /proc/PID/stat after the command name (which is in
// parentheses and may hold spaces), from the state on; empty if gone.
std::string stat_fields(pid_t pid) {
  std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? std::string()
                                                                : stat.substr(close + 2);
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long candidate = std::strtol(entry->d_name, &end, 10);
    // Keeps only names that are numbers to the last character, which drops entries such as `self`.
    if (*end != '\0' || candidate <= 0) continue;
    std::istringstream fields(stat_fields(static_cast<pid_t>(candidate)));
    char state = 0;
    long parent = 0;
    // A process that vanished since readdir gives no fields, so the extraction fails and it is
    // skipped.
    if (fields >> state >> parent && parent == pid)
      children.push_back(static_cast<pid_t>(candidate));
  }
  ::closedir(proc);
  return children;
}

bool has_ended(pid_t pid) {
  std::string fields = stat_fields(pid);
  return fields.empty() || fields[0] == 'Z';
}

std::vector<pid_t> evaluators_of(pid_t server) {
  std::vector<pid_t> evaluators;
  for (pid_t child : children_of(server)) {
    if (has_ended(child)) continue;
    // Arguments in cmdline each end in a NUL. The length 25 (12 + 1 + 11 + 1) is explicit because
    // a plain C string would stop at the first NUL. The match is exact: one more argument and the
    // child is not counted.
    if (proc_text("/proc/" + std::to_string(child) + "/cmdline") ==
        std::string("value-server\0--evaluator\0", 25))
      evaluators.push_back(child);
  }
  std::sort(evaluators.begin(), evaluators.end());
  return evaluators;
}

long processor_ticks(pid_t pid) {
  std::istringstream fields(stat_fields(pid));
  std::string field;
  long ticks = 0;
  // Fields 3 (the state) to 15; 14 and 15 are utime and stime.
  int number = 3;
  // A failed read leaves number where it was, so only a full run of 13 fields ends at 16; a
  // process that has gone stops at 3 and gives -1.
  for (; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stol(field);
  }
  return number == 16 ? ticks : -1;
}

bool signal_pending(pid_t pid, int number) {
  std::istringstream status(proc_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM (15) shows as 0x4000. The range
    // check on number keeps the shift below 64 bits.
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return number >= 1 && number <= 64 && (mask >> (number - 1) & 1) != 0;
  }
  return false;
}

}  // namespace harness
