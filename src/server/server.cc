#include "server/server.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "eval/evaluator_pool.h"
#include "persist/persist.h"
#include "persist/store_file.h"
#include "persist/store_lock.h"
#include "server/console.h"
#include "server/loop.h"
#include "server/metrics.h"
#include "server/metrics_endpoint.h"
#include "server/net.h"
#include "server/options.h"
#include "server/systemd.h"
#include "store/store.h"

namespace server {
namespace {

int refuse(const status& failure, int exit_status) {
  logging::error(failure.message());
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

// The listeners the options and systemd ask for: systemd's sockets, or
// PORT's and then each --listen address, in that order. Every accepted
// connection inherits a listener's reset-on-close: until its request has
// been carried out, closing a connection resets it, so if the process dies
// during a save, the client sees a reset, never the clean close that means
// "persisted". So it is set on every listener, whoever opened it.
result<std::vector<unique_fd>> open_listeners(const server_options& options,
                                              std::vector<unique_fd> given) {
  std::vector<unique_fd> listeners = std::move(given);
  if (options.port) {
    result<unique_fd> listener = open_listener(*options.port);
    if (!listener) return listener.error();
    listeners.push_back(std::move(*listener));
  }
  for (const listen_address& address : options.listen) {
    result<unique_fd> listener = open_listener(address);
    if (!listener) return listener.error();
    listeners.push_back(std::move(*listener));
  }
  for (const unique_fd& listener : listeners) {
    if (status reset = set_reset_on_close(listener.get(), true); !reset)
      return reset.with_context("on " + bound_address(listener.get()) + ": ");
  }
  return listeners;
}

// "port 7000" for the PORT argument alone, as scripts read it; otherwise
// every address, "127.0.0.1:7000, [::1]:7000".
std::string listening_text(const server_options& options, const std::vector<unique_fd>& listeners) {
  if (options.port && options.listen.empty() && listeners.size() == 1)
    return "port " + std::to_string(bound_port(listeners.front().get()));
  std::string text;
  for (const unique_fd& listener : listeners) {
    if (!text.empty()) text += ", ";
    text += bound_address(listener.get());
  }
  return text;
}

}  // namespace

uint16_t parse_port(const char* argument) {
  // atoi is strtol converted to int; strtol is defined for every input.
  long value = std::strtol(argument, nullptr, 10);
  return static_cast<uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu);
}

int run_server(int argc, char** argv) {
  logging::init_from_environment();
  // Before the options: given sockets forbid PORT and --listen. (Sockets
  // that cannot be used are refused below, not taken for none.)
  result<std::vector<unique_fd>> given = take_activated_listeners();
  server_options options = parse_options(argc, argv, !given.ok() || !given->empty());
  if (std::optional<int> answered = answer_without_serving(options)) return *answered;
  if (!given) return refuse(given.error(), kExitListener);
  // A client that has gone away must not end the process. (main ignores
  // SIGXFSZ for the whole process: a store file that may not grow makes its
  // save fail with EFBIG, which is reported.)
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  // For the process's life: whatever counts is handed a reference to it.
  metrics counters;

  result<std::string> key = persist::cipher_key_from_environment();
  if (!key) return refuse(key.error(), kExitRefused);
  // The key stays in this process only; nothing started from here inherits
  // it, and /proc/PID/environ no longer shows it.
  persist::clear_cipher_key_environment();
  result<size_t> evaluators = eval::evaluator_count_setting(std::getenv("VALUE_EVALUATORS"));
  if (!evaluators) return refuse(evaluators.error(), kExitRefused);
  result<eval::evaluator_pool> pool = eval::evaluator_pool::start(*evaluators);
  if (!pool) return refuse(pool.error(), kExitRefused);

  result<std::vector<unique_fd>> listeners = open_listeners(options, std::move(*given));
  if (!listeners) return refuse(listeners.error(), kExitListener);
  std::optional<unique_fd> metrics_listener;
  if (options.metrics) {
    result<unique_fd> opened = open_listener(*options.metrics);
    if (!opened) return refuse(opened.error().with_context("metrics: "), kExitListener);
    metrics_listener = std::move(*opened);
  }
  // From here on, marks never wait for standard output's reader.
  console marks;
  marks.put("...\n");

  // One writer per store file: a second server in this folder, or value-store
  // rewriting the file, is refused while this one runs.
  result<persist::store_lock> lock = persist::store_lock::acquire(persist::kStoreFileName);
  if (!lock) return refuse(lock.error(), kExitRefused);
  persist::store_file file(".", *key);
  file.set_loose_records(options.loose_records);
  auto load_start = std::chrono::steady_clock::now();
  if (status loaded = file.load(); !loaded) return refuse(loaded, kExitRefused);
  std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - load_start;

  counters.load_seconds.set(load_time.count());
  counters.keys.set(store::key_count());
  counters.store_file_bytes.set(static_cast<double>(file.disk_size()));
  std::unique_ptr<metrics_endpoint> endpoint;
  std::string metrics_address;
  if (metrics_listener) {
    metrics_address = bound_address(metrics_listener->get());
    result<std::unique_ptr<metrics_endpoint>> started =
        metrics_endpoint::start(std::move(*metrics_listener), [&counters] {
          counters.metrics_pages.add();
          return render_metrics(counters);
        });
    if (!started) return refuse(started.error(), kExitListener);
    endpoint = std::move(*started);
  }
  logging::info(start_line(listening_text(options, *listeners), metrics_address,
                           working_store_path(), store::key_count(), file.disk_size(),
                           load_time.count()));
  notify_ready();

  loop_settings settings;
  settings.connection_cap = connection_cap_for_descriptor_limit();
  settings.marks = &marks;
  event_loop loop(std::move(*listeners), file, *pool, settings);
  status ended = loop.run();
  return refuse(ended, kExitRefused);
}

}  // namespace server
