#include "server/server.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "eval/evaluator_pool.h"
#include "persist/persist.h"
#include "persist/store_file.h"
#include "persist/store_lock.h"
#include "server/loop.h"
#include "server/net.h"
#include "server/options.h"
#include "server/settings.h"
#include "store/store.h"

namespace server {
namespace {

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
  server_options options = parse_options(argc, argv);
  if (std::optional<int> answered = answer_without_serving(options)) return *answered;
  // A client that has gone away must not end the process. (main ignores
  // SIGXFSZ for the whole process: a store file that may not grow makes its
  // save fail with EFBIG, which is reported.)
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  result<std::string> key = persist::cipher_key_from_environment();
  if (!key) return refuse(key.error(), kExitRefused);
  // The key stays in this process only; nothing started from here inherits it.
  persist::clear_cipher_key_environment();
  result<server_settings> configured = settings_from_environment();
  if (!configured) return refuse(configured.error(), kExitRefused);
  size_t evaluators = configured->evaluators != 0 ? static_cast<size_t>(configured->evaluators)
                                                  : eval::default_evaluator_count();
  result<eval::evaluator_pool> pool = eval::evaluator_pool::start(evaluators);
  if (!pool) return refuse(pool.error(), kExitRefused);

  uint16_t port = options.port;
  result<unique_fd> listener = open_listener(port);
  if (!listener) return refuse(listener.error(), kExitListener);
  // Every accepted connection inherits this. Until its request has been
  // carried out, closing a connection resets it: if the process dies during a
  // save, the client sees a reset, never the clean close that means
  // "persisted".
  if (status reset = set_reset_on_close(listener->get(), true); !reset)
    return refuse(reset.with_context("on port " + std::to_string(port) + ": "), kExitListener);
  print_mark("...");

  // One writer per store file: a second server in this folder, or value-store
  // rewriting the file, is refused while this one runs.
  result<persist::store_lock> lock = persist::store_lock::acquire(persist::kStoreFileName);
  if (!lock) return refuse(lock.error(), kExitRefused);
  persist::store_file file(
      ".", *key,
      {std::chrono::milliseconds(configured->compact_idle_ms), configured->compact_min_bytes});
  file.set_loose_records(options.loose_records);
  auto load_start = std::chrono::steady_clock::now();
  if (status loaded = file.load(); !loaded) return refuse(loaded, kExitRefused);
  std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - load_start;
  std::fprintf(stderr, "%s\n",
               start_line(bound_port(listener->get()), working_store_path(), store::key_count(),
                          file.disk_size(), load_time.count())
                   .c_str());

  loop_settings settings;
  settings.connection_cap = connection_cap_for_descriptor_limit();
  event_loop loop(std::move(*listener), file, *pool, settings);
  status ended = loop.run();
  return refuse(ended, kExitRefused);
}

}  // namespace server
