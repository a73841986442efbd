/*
 * Prepares the process, then runs it as evaluator or server, depending on the arguments.
 */
#include <cstdio>
#include <cstring>

#include "eval/evaluator_main.h"
#include "server/process_start.h"
#include "server/server.h"

int main(int argc, char** argv) {
  // Comes first, since a later open could otherwise land on descriptor 0, 1 or 2.
  if (!server::open_closed_standard_descriptors()) {
    std::perror("value-server: cannot open /dev/null for a closed standard descriptor");
    return server::kExitRefused;
  }
  server::ignore_file_size_signal();
  // The server re-executes itself in this mode for its evaluator process.
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--evaluator") == 0)
    return eval::evaluator_main(argc == 3 ? argv[2] : nullptr);
  // Also reached when --evaluator is followed by two or more arguments.
  return server::run_server(argc, argv);
}
