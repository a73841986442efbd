#include "server/server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/memory_budget.h"
#include "eval/evaluator_pool.h"
#include "persist/persist.h"
#include "persist/store_file.h"
#include "persist/store_lock.h"
#include "server/console.h"
#include "server/descriptors.h"
#include "server/io_loop.h"
#include "server/mailbox.h"
#include "server/store_loop.h"
#include "server/metrics.h"
#include "server/metrics_endpoint.h"
#include "server/net.h"
#include "server/options.h"
#include "server/replication_follower.h"
#include "server/replication_source.h"
#include "server/set_forwarder.h"
#include "replication/applier.h"
#include "replication/position.h"
#include "server/systemd.h"
#include "server/settings.h"
#include "server/signals.h"
#include "server/peer_tls.h"
#include "server/tls.h"
#include "store/durable_view.h"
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

// The listeners, and which of them are TLS (tls[i] for sockets[i]).
struct opened_listeners {
  std::vector<unique_fd> sockets;
  std::vector<bool> tls;
  bool any_tls() const { return std::find(tls.begin(), tls.end(), true) != tls.end(); }
};

// The listeners the options and systemd ask for: systemd's sockets, or
// PORT's, each --listen address and each TLS address (tls_listen), in that
// order. Every accepted
// connection inherits a listener's reset-on-close: until its request has
// been carried out, closing a connection resets it, so if the process dies
// during a save, the client sees a reset, never the clean close that means
// "persisted". So it is set on every listener, whoever opened it.
result<opened_listeners> open_listeners(const server_options& options,
                                        std::vector<activated_listener> given,
                                        const std::vector<listen_address>& tls_listen) {
  opened_listeners listeners;
  for (activated_listener& socket : given) {
    listeners.sockets.push_back(std::move(socket.socket));
    listeners.tls.push_back(socket.tls);
  }
  if (options.port) {
    result<unique_fd> listener = open_listener(*options.port);
    if (!listener) return listener.error();
    listeners.sockets.push_back(std::move(*listener));
    listeners.tls.push_back(false);
  }
  for (const listen_address& address : options.listen) {
    result<unique_fd> listener = open_listener(address);
    if (!listener) return listener.error();
    listeners.sockets.push_back(std::move(*listener));
    listeners.tls.push_back(false);
  }
  for (const listen_address& address : tls_listen) {
    result<unique_fd> listener = open_listener(address);
    if (!listener) return listener.error().with_context("TLS: ");
    listeners.sockets.push_back(std::move(*listener));
    listeners.tls.push_back(true);
  }
  for (size_t i = 0; i < listeners.sockets.size(); ++i) {
    int listener = listeners.sockets[i].get();
    if (status reset = set_reset_on_close(listener, true); !reset)
      return reset.with_context("on " + bound_address(listener) + ": ");
    // A TLS connection's several small writes go out at once. (A plain
    // connection writes once, then closes.)
    if (!listeners.tls[i]) continue;
    if (status no_delay = set_no_delay(listener); !no_delay)
      return no_delay.with_context("on " + bound_address(listener) + ": ");
  }
  return listeners;
}

// The TLS settings: each option given instead of its setting.
tls_settings tls_settings_of(const server_options& options, const server_settings& configured) {
  auto either = [](const std::string& given, const std::string& set) {
    return given.empty() ? set : given;
  };
  tls_settings settings;
  settings.certificate_file = either(options.tls_certificate_file, configured.tls_certificate_file);
  settings.key_file = either(options.tls_key_file, configured.tls_key_file);
  settings.client_ca_file = either(options.tls_client_ca_file, configured.tls_client_ca_file);
  settings.client_certificates =
      options.tls_client_certificates.value_or(configured.tls_client_certificates);
  return settings;
}

// What SIGHUP does with TLS: reads the files again, for clients (tls) and for
// the replication link (peer), whichever there is; a file that cannot
// be used leaves the old context in use, and says why.
signal_thread::actions::said reload_tls(tls_server* tls, peer_tls* peer, metrics& counters) {
  status reloaded = tls != nullptr ? tls->reload() : ok_status();
  if (peer != nullptr && reloaded.ok()) {
    reloaded = peer->reload().with_context("for the replication link: ");
  }
  counters.tls_reloads(reloaded.ok()).add();
  if (reloaded.ok())
    return {logging::level::info, "reloaded the TLS certificate, key and clients' CA"};
  return {logging::level::error,
          "cannot reload TLS, the old certificate, key and clients' CA stay in use: " +
              reloaded.message()};
}

// "port 7000" for the PORT argument alone, as scripts read it; otherwise
// every address, "127.0.0.1:7000, [::1]:7000". PORT's listener, the first,
// says which number gave its port when that was not the port itself:
// "port 4464 (from 70000)".
std::string listening_text(const server_options& options, const opened_listeners& opened) {
  const std::vector<unique_fd>& listeners = opened.sockets;
  std::string from = options.port_from.empty() ? "" : " (from " + options.port_from + ")";
  if (options.port && options.listen.empty() && listeners.size() == 1)
    return "port " + std::to_string(bound_port(listeners.front().get())) + from;
  std::string text;
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (!text.empty()) text += ", ";
    text += bound_address(listeners[i].get());
    if (options.port && i == 0) text += from;
    if (opened.tls[i]) text += " (TLS)";
  }
  return text;
}

// The I/O threads, each with its loop open (its epoll set and mailbox made,
// the listeners watched), not yet running.
result<std::vector<std::unique_ptr<io_loop>>> open_io_loops(
    size_t count, const opened_listeners& listeners, mailbox<request_message>& to_store,
    eval::evaluator_pool& pool, io_shared& shared, mark_writer marks,
    const io_settings& settings) {
  std::vector<listener_socket> listening;
  for (size_t i = 0; i < listeners.sockets.size(); ++i)
    listening.push_back({listeners.sockets[i].get(), listeners.tls[i]});
  std::vector<std::unique_ptr<io_loop>> loops;
  for (uint32_t index = 0; index < count; ++index) {
    loops.push_back(
        std::make_unique<io_loop>(index, listening, to_store, pool, shared, marks, settings));
    if (status opened = loops.back()->open(); !opened) return opened;
  }
  return loops;
}

// The pool's counts as the metrics page shows them: what changed since the
// last page is added to its counters. For the endpoint's thread alone.
class pool_counts_on_page {
 public:
  pool_counts_on_page(const eval::evaluator_pool& pool, metrics& counters)
      : pool_(pool), counters_(counters) {}
  void update() {
    eval::pool_counts now = pool_.counts();
    counters_.evaluator_restarts(restart_reason::time_limit)
        .add(now.restarts_runaway - seen_.restarts_runaway);
    counters_.evaluator_restarts(restart_reason::died).add(now.restarts_died - seen_.restarts_died);
    counters_.evaluator_restarts(restart_reason::cancelled)
        .add(now.restarts_cancelled - seen_.restarts_cancelled);
    counters_.long_lane_moves.add(now.moved_to_long_lane - seen_.moved_to_long_lane);
    counters_.evaluator_start_failures.add(now.start_failures - seen_.start_failures);
    seen_ = now;
  }

 private:
  const eval::evaluator_pool& pool_;
  metrics& counters_;
  eval::pool_counts seen_;
};

// Runs each I/O loop on a thread of its own until the loops stop.
class io_threads {
 public:
  explicit io_threads(std::span<io_loop* const> loops) : loops_(loops.begin(), loops.end()) {}
  ~io_threads() { stop_and_join(); }
  void stop_and_join() {
    for (io_loop* loop : loops_) loop->stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  io_threads(const io_threads&) = delete;
  io_threads& operator=(const io_threads&) = delete;

  status start() {
    try {
      for (io_loop* loop : loops_) threads_.emplace_back([loop] { loop->run(); });
    } catch (const std::system_error& failed) {
      return status::failure(std::string("cannot start the I/O threads: ") + failed.what());
    }
    return ok_status();
  }

 private:
  std::vector<io_loop*> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::optional<uint16_t> parse_port(std::string_view argument) {
  if (argument.empty()) return std::nullopt;
  // The value modulo 65,536, digit by digit: exact for any length.
  uint32_t port = 0;
  for (char ch : argument) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = (port * 10 + static_cast<uint32_t>(ch - '0')) & 0xFFFFu;
  }
  return static_cast<uint16_t>(port);
}

int run_server(int argc, char** argv) {
  logging::init_from_environment();
  // Before the options: given sockets forbid PORT and --listen. (Sockets
  // that cannot be used are refused below, not taken for none.)
  result<std::vector<activated_listener>> given = take_activated_listeners();
  server_options options = parse_options(argc, argv, !given.ok() || !given->empty(),
                                         std::getenv("VALUE_TLS_LISTEN") != nullptr);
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
  result<server_settings> configured = settings_from_environment();
  if (!configured) return refuse(configured.error(), kExitRefused);
  size_t evaluators = configured->evaluators != 0 ? static_cast<size_t>(configured->evaluators)
                                                  : eval::default_evaluator_count();
  std::optional<size_t> io_thread_count;
  if (configured->io_threads != 0) io_thread_count = static_cast<size_t>(configured->io_threads);
  // Before any thread exists, so that every thread inherits the mask.
  result<unique_fd> signals = block_signals();
  if (!signals) return refuse(signals.error(), kExitRefused);

  // Replies waiting to be sent share this much memory.
  memory_budget reply_budget(static_cast<size_t>(configured->reply_budget_mib) << 20);
  eval::pool_settings pool_settings;
  pool_settings.evaluators = evaluators;
  pool_settings.reply_budget = &reply_budget;
  result<std::unique_ptr<eval::evaluator_pool>> started_pool =
      eval::evaluator_pool::start(pool_settings);
  if (!started_pool) return refuse(started_pool.error(), kExitRefused);
  std::unique_ptr<eval::evaluator_pool> pool = std::move(*started_pool);

  if (!given->empty() && configured->tls_listen.size() != 0) {
    return refuse(status::failure("systemd passed listening sockets: VALUE_TLS_LISTEN may not be "
                                  "set (a socket named \"" +
                                  std::string(kTlsSocketName) + "\" is served over TLS)"),
                  kExitUsage);
  }
  const std::vector<listen_address>& tls_listen =
      options.tls_listen.empty() ? configured->tls_listen : options.tls_listen;
  result<opened_listeners> listeners = open_listeners(options, std::move(*given), tls_listen);
  if (!listeners) return refuse(listeners.error(), kExitListener);
  // The TLS contexts, made from the files before anything is served: a file
  // that cannot be used refuses the start.
  tls_settings tls_wanted = tls_settings_of(options, *configured);
  std::unique_ptr<tls_server> tls;
  if (listeners->any_tls()) {
    result<std::unique_ptr<tls_server>> opened = tls_server::open(tls_wanted);
    if (!opened) return refuse(opened.error().with_context("TLS: "), kExitRefused);
    tls = std::move(*opened);
  }
  // The replication link is TLS when the server has a certificate and key.
  bool replicating = options.replication || configured->replication || !options.replica_of.empty();
  std::unique_ptr<peer_tls> peer;
  if (replicating && peer_tls::wanted(tls_wanted)) {
    result<std::unique_ptr<peer_tls>> opened = peer_tls::open(tls_wanted);
    if (!opened) return refuse(opened.error().with_context("TLS for replication: "), kExitRefused);
    peer = std::move(*opened);
  } else if (replicating &&
             (!tls_wanted.certificate_file.empty() || !tls_wanted.key_file.empty())) {
    // Never a plain link where TLS was meant.
    return refuse(status::failure("TLS for replication needs both a certificate and a key "
                                  "(--tls-cert and --tls-key)"),
                  kExitRefused);
  } else if (!tls && (!tls_wanted.certificate_file.empty() || !tls_wanted.key_file.empty())) {
    logging::warning("a TLS certificate or key is given, but no TLS listener (--tls-listen): "
                     "nothing is served over TLS");
  }
  // The metrics page: --metrics, or else VALUE_METRICS.
  std::optional<listen_address> metrics_at = options.metrics ? options.metrics : configured->metrics;
  std::optional<unique_fd> metrics_listener;
  if (metrics_at) {
    result<unique_fd> opened = open_listener(*metrics_at);
    if (!opened) return refuse(opened.error().with_context("metrics: "), kExitListener);
    metrics_listener = std::move(*opened);
  }
  // Replication: --replication, or else VALUE_REPLICATION, for a primary;
  // --replica-of for a replica.
  std::optional<listen_address> replication_at =
      options.replication ? options.replication : configured->replication;
  bool replica = !options.replica_of.empty();
  if (replica && replication_at) {
    return refuse(status::failure("VALUE_REPLICATION is set, and --replica-of given: a replica "
                                  "does not serve replicas of its own"),
                  kExitRefused);
  }
  if (options.sync_replicas > 0 && !replication_at) {
    return refuse(status::failure("--sync-replicas needs --replication (or VALUE_REPLICATION)"),
                  kExitRefused);
  }
  std::optional<unique_fd> replication_listener;
  if (replication_at) {
    result<unique_fd> opened = open_listener(*replication_at);
    if (!opened) return refuse(opened.error().with_context("replication: "), kExitListener);
    // Each durable group is sent as soon as it is written; held back for
    // the ACK of the last (which a replica delays), it would wait some 40 ms.
    if (status no_delay = set_no_delay(opened->get()); !no_delay)
      return refuse(no_delay.with_context("replication: "), kExitListener);
    replication_listener = std::move(*opened);
  }
  // What the server keeps for itself comes first; the rest of the
  // descriptor limit is for connections.
  descriptor_needs needs;
  needs.listeners = listeners->sockets.size() + (replication_listener ? 1 : 0);
  needs.evaluator_processes = eval::evaluator_pool::most_processes(pool_settings);
  needs.metrics = metrics_listener.has_value();
  needs.io_threads = io_thread_count;
  needs.processors = usable_processors();
  result<descriptor_plan> plan = plan_descriptors(descriptor_limit(), needs);
  if (!plan) return refuse(plan.error(), kExitRefused);

  // From here on, marks never wait for standard output's reader.
  console marks;
  marks.put("...\n");

  // One writer per store file: a second server in this folder, or value-store
  // rewriting the file, is refused while this one runs.
  result<persist::store_lock> lock = persist::store_lock::acquire(persist::kStoreFileName);
  if (!lock) return refuse(lock.error(), kExitRefused);
  persist::store_file file(
      ".", *key,
      {std::chrono::milliseconds(configured->compact_idle_ms), configured->compact_min_bytes});
  file.set_loose_records(options.loose_records);
  notify_status("loading");
  auto load_start = std::chrono::steady_clock::now();
  if (status loaded = file.load(); !loaded) return refuse(loaded, kExitRefused);
  std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - load_start;
  // Everything loaded is durable: evaluations may read it.
  store::publish_whole_store();
  counters.load_seconds.set(load_time.count());
  counters.keys.set(store::key_count());
  counters.store_file_bytes.set(static_cast<double>(file.disk_size()));

  // The epoch: a primary begins a new one at each start, a replica keeps its
  // primary's (doc/replication.md).
  uint64_t epoch = 0;
  std::string replication_text;
  std::unique_ptr<replication_source> source;
  std::unique_ptr<replication::applier> applier;
  std::unique_ptr<replication_follower> follower;
  std::unique_ptr<set_forwarder> forwarder;
  if (replication_listener || replica) {
    result<uint64_t> stored = replication::read_epoch(".");
    if (!stored) return refuse(stored.error(), kExitRefused);
    epoch = *stored;
  }
  if (replication_listener) {
    epoch += 1;
    if (status written = replication::write_epoch(".", epoch); !written)
      return refuse(written, kExitRefused);
    replication_text = "replication on " + bound_address(replication_listener->get()) +
                       (peer ? " over TLS" : "") + ", epoch " + std::to_string(epoch);
    if (options.sync_replicas > 0) {
      replication_text += ", sets acknowledged once on " + std::to_string(options.sync_replicas) +
                          " replica" + (options.sync_replicas > 1 ? "s" : "");
    }
    // A replica passes its sets on to the first plain client listener, or
    // over TLS to the first TLS one.
    uint16_t client_port = 0;
    uint16_t tls_client_port = 0;
    for (size_t i = 0; i < listeners->sockets.size(); ++i) {
      uint16_t& first = listeners->tls[i] ? tls_client_port : client_port;
      if (first == 0) first = bound_port(listeners->sockets[i].get());
    }
    if (peer && tls_client_port == 0) {
      logging::warning("replication is over TLS, but there is no TLS client listener "
                       "(--tls-listen): sets sent to replicas are not carried out");
    }
    source = std::make_unique<replication_source>(std::move(*replication_listener), ".", epoch,
                                                  client_port, options.replication_allow,
                                                  counters);
    source->set_prompt_acknowledgements(options.sync_replicas > 0);
    source->set_queue_bytes(static_cast<size_t>(configured->replication_queue_bytes));
    source->set_tls(peer.get(), tls_client_port);
    source->file_replaced(file.disk_size());
    counters.replication_role.set(1);
  } else if (replica) {
    applier = std::make_unique<replication::applier>(".", *key);
    if (status opened = applier->open(epoch); !opened) return refuse(opened, kExitRefused);
    follower = std::make_unique<replication_follower>(options.replica_of, counters);
    if (status checked = follower->check_address(); !checked) return refuse(checked, kExitRefused);
    follower->set_tls(peer.get());
    forwarder = std::make_unique<set_forwarder>(follower->host());
    forwarder->set_tls(peer.get());
    if (status started = forwarder->start(); !started) return refuse(started, kExitRefused);
    replication_text = "replica of " + options.replica_of + (peer ? " over TLS" : "") +
                       ", epoch " + std::to_string(epoch);
    counters.replication_role.set(2);
    counters.replication_position_bytes.set(static_cast<double>(applier->at().offset));
  }
  counters.replication_epoch.set(static_cast<double>(epoch));
  counters.replication_tls.set(peer ? 1 : 0);

  // The I/O threads around the store thread, which is this one: the
  // evaluators and the compaction's child are its children, made to die
  // with it. Every descriptor they need is made before the start-up line.
  io_settings io;
  io.connection_cap = plan->connection_cap;
  io_shared shared(counters);
  shared.tls = tls.get();
  mailbox<request_message> to_store;
  if (status made = to_store.open(); !made) return refuse(made, kExitRefused);
  mark_writer write_marks = [&marks](std::string_view text) { marks.put(text); };
  result<std::vector<std::unique_ptr<io_loop>>> io_loops =
      open_io_loops(plan->io_threads, *listeners, to_store, *pool, shared, write_marks, io);
  if (!io_loops) return refuse(io_loops.error(), kExitRefused);
  std::vector<io_loop*> io_pointers;
  std::vector<eval::pool_client> pool_clients;
  for (const std::unique_ptr<io_loop>& loop : *io_loops) {
    io_pointers.push_back(loop.get());
    pool_clients.push_back(loop->as_pool_client());
  }
  shared.loops = io_pointers;
  if (status serving = pool->serve(std::move(pool_clients)); !serving)
    return refuse(serving, kExitRefused);
  std::string listening = listening_text(options, *listeners);
  store_loop loop(file, to_store, io_pointers, listeners->sockets, counters);
  if (source) loop.set_replication_source(source.get());
  if (source && options.sync_replicas > 0) {
    loop.set_sync_replicas(options.sync_replicas,
                           std::chrono::milliseconds(configured->sync_replicas_timeout_ms));
  }
  if (follower) loop.set_replica(follower.get(), applier.get(), forwarder.get());
  if (status opened = loop.open(); !opened) return refuse(opened, kExitRefused);

  std::unique_ptr<metrics_endpoint> endpoint;
  std::string metrics_address;
  pool_counts_on_page pool_page(*pool, counters);
  if (metrics_listener) {
    metrics_address = bound_address(metrics_listener->get());
    result<std::unique_ptr<metrics_endpoint>> started =
        metrics_endpoint::start(std::move(*metrics_listener), [&counters, &pool_page] {
          counters.metrics_pages.add();
          pool_page.update();
          return render_metrics(counters);
        });
    if (!started) return refuse(started.error(), kExitListener);
    endpoint = std::move(*started);
  }
  io_threads threads(io_pointers);
  if (status started = threads.start(); !started) return refuse(started, kExitRefused);
  signal_thread::actions on_signals;
  on_signals.on_stop = [&loop](const char* name) { loop.request_stop(name); };
  if (tls || peer) {
    on_signals.on_reload = [&tls, &peer, &counters] {
      return reload_tls(tls.get(), peer.get(), counters);
    };
  }
  result<std::unique_ptr<signal_thread>> signal_taker =
      signal_thread::start(std::move(*signals), std::move(on_signals));
  if (!signal_taker) return refuse(signal_taker.error(), kExitRefused);
  if (source) {
    if (status started = source->start(); !started) return refuse(started, kExitRefused);
  }
  if (follower) {
    if (status started = follower->start(applier->at()); !started)
      return refuse(started, kExitRefused);
  }
  // From here on it serves. (The summary comes first: whoever waits for the
  // start-up line has both.)
  logging::info(std::to_string(plan->io_threads) + " I/O threads, " +
                std::to_string(pool_settings.evaluators) + " evaluators, up to " +
                std::to_string(plan->connection_cap) + " connections at once");
  logging::info(start_line(listening, metrics_address, working_store_path(), store::key_count(),
                           file.disk_size(), load_time.count(), replication_text));
  notify_ready(static_cast<size_t>(store::key_count()));
  status ended = loop.run();
  if (follower) follower->stop();
  if (forwarder) forwarder->stop();
  if (source) source->stop();
  // The evaluators go before the I/O threads' epoll sets, where their
  // channels are registered.
  threads.stop_and_join();
  endpoint.reset();
  pool.reset();
  if (!ended) return refuse(ended, kExitRefused);
  return 0;
}

}  // namespace server
