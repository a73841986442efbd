#include <cstring>

#include "eval/evaluator_main.h"
#include "server/server.h"

int main(int argc, char** argv) {
  // The server re-executes itself in this mode for its evaluator process.
  if (argc == 2 && std::strcmp(argv[1], "--evaluator") == 0) return eval::evaluator_main();
  return server::run_server(argc, argv);
}
