#include "server/server.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eval/evaluator_pool.h"
#include "persist/persist.h"
#include "persist/store_file.h"
#include "server/loop.h"
#include "server/net.h"

namespace server {
namespace {

constexpr const char kUsage[] =
    "usage: value-server PORT\n"
    "\n"
    "Serves a table of numbers over TCP on PORT (all IPv4 interfaces), one\n"
    "request per connection, and keeps it in db.qeldb in the working directory.\n"
    "STORE_CIPHER_KEY must hold the store file's cipher key; VALUE_EVALUATORS\n"
    "may set the number of evaluator processes (1 to 64; default: one per\n"
    "processor, at least 2, at most 4).\n";

void print_mark(const char* mark) {
  std::fputs(mark, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int refuse(const status& failure, int exit_status) {
  std::fprintf(stderr, "value-server: %s\n", failure.message().c_str());
  return exit_status;
}

// Every connection held open takes a descriptor: as many as the hard limit
// allows. Failing to raise it only lowers the connection cap.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

uint16_t parse_port(const char* argument) {
  // atoi is strtol converted to int; strtol is defined for every input.
  long value = std::strtol(argument, nullptr, 10);
  return static_cast<uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu);
}

int run_server(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // A client that has gone away must not end the process, nor a store file
  // that may not grow (a save then fails with EFBIG and is reported).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  raise_descriptor_limit();

  result<std::string> key = persist::cipher_key_from_environment();
  if (!key) return refuse(key.error(), kExitRefused);
  // The key stays in this process only; nothing started from here inherits it.
  ::unsetenv("STORE_CIPHER_KEY");
  result<size_t> evaluators = eval::evaluator_count_setting(std::getenv("VALUE_EVALUATORS"));
  if (!evaluators) return refuse(evaluators.error(), kExitRefused);
  result<eval::evaluator_pool> pool = eval::evaluator_pool::start(*evaluators);
  if (!pool) return refuse(pool.error(), kExitRefused);

  uint16_t port = parse_port(argv[1]);
  result<unique_fd> listener = open_listener(port);
  if (!listener) return refuse(listener.error(), kExitListener);
  // Every accepted connection inherits this. Until its request has been
  // carried out, closing a connection resets it: if the process dies during a
  // save, the client sees a reset, never the clean close that means
  // "persisted".
  if (status reset = set_reset_on_close(listener->get(), true); !reset)
    return refuse(reset.with_context("on port " + std::to_string(port) + ": "), kExitListener);
  print_mark("...");

  persist::store_file file(".", *key);
  std::string error;
  if (!file.load(&error)) return refuse(status::failure(error), kExitRefused);
  std::fprintf(stderr, "value-server: listening on port %u\n", bound_port(listener->get()));

  loop_settings settings;
  settings.connection_cap = connection_cap_for_descriptor_limit();
  event_loop loop(std::move(*listener), file, *pool, settings);
  status ended = loop.run();
  return refuse(ended, kExitRefused);
}

}  // namespace server
