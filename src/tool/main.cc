// value-store COMMAND [OPTION...] FILE: checks, dumps, loads, rekeys or
// compacts a store file (tool/store_tool.h).
#include <cstdio>

#include "tool/store_tool.h"

int main(int argc, char** argv) {
  tool::command_line line = tool::parse_command_line(argc, argv);
  if (!line.error.empty()) {
    std::fprintf(stderr, "value-store: %s (see value-store --help)\n", line.error.c_str());
    return tool::kExitUsage;
  }
  int status = tool::run_command(line);
  if (std::fflush(stdout) != 0 && status == tool::kExitOk) return tool::kExitFailed;
  return status;
}
