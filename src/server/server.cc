#include "server/server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <mutex>

#include "common/log.h"
#include "common/memory_budget.h"
#include "eval/evaluator_pool.h"
#include "persist/persist.h"
#include "persist/store_file.h"
#include "persist/store_lock.h"
#include "server/descriptors.h"
#include "server/io_loop.h"
#include "server/mailbox.h"
#include "server/store_loop.h"
#include "server/net.h"
#include "server/options.h"
#include "store/store.h"

namespace server {
namespace {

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
  logging::init_from_environment();
  // A client that has gone away must not end the process. (main ignores
  // SIGXFSZ for the whole process: a store file that may not grow makes its
  // save fail with EFBIG, which is reported.)
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  result<std::string> key = persist::cipher_key_from_environment();
  if (!key) return refuse(key.error(), kExitRefused);
  // The key stays in this process only; nothing started from here inherits it.
  persist::clear_cipher_key_environment();
  result<size_t> evaluators = eval::evaluator_count_setting(std::getenv("VALUE_EVALUATORS"));
  if (!evaluators) return refuse(evaluators.error(), kExitRefused);
  result<std::optional<size_t>> io_threads =
      io_thread_count_setting(std::getenv("VALUE_IO_THREADS"));
  if (!io_threads) return refuse(io_threads.error(), kExitRefused);

  // The stop signals are taken by the store thread from a signalfd: blocked
  // here, before any thread exists, so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, number);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  unique_fd signals(::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) return refuse(status::failure(std::string("signalfd: ") + std::strerror(errno)),
                              kExitRefused);

  // Replies waiting to be sent share this much memory.
  memory_budget reply_budget(size_t{256} << 20);
  eval::pool_settings pool_settings;
  pool_settings.evaluators = *evaluators;
  pool_settings.reply_budget = &reply_budget;
  // What the server keeps for itself comes first; the rest of the
  // descriptor limit is for connections.
  descriptor_needs needs;
  needs.listeners = 1;
  needs.evaluator_processes = eval::evaluator_pool::most_processes(pool_settings);
  needs.io_threads = *io_threads;
  needs.processors = usable_processors();
  result<descriptor_plan> plan = plan_descriptors(descriptor_limit(), needs);
  if (!plan) return refuse(plan.error(), kExitRefused);
  result<eval::evaluator_pool> pool = eval::evaluator_pool::start(pool_settings);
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
  std::mutex marks_mutex;
  mark_writer write_marks = [&marks_mutex](std::string_view marks) {
    std::lock_guard<std::mutex> lock(marks_mutex);
    std::fwrite(marks.data(), 1, marks.size(), stdout);
    std::fflush(stdout);
  };
  write_marks("...\n");

  // One writer per store file: a second server in this folder, or value-store
  // rewriting the file, is refused while this one runs.
  result<persist::store_lock> lock = persist::store_lock::acquire(persist::kStoreFileName);
  if (!lock) return refuse(lock.error(), kExitRefused);
  persist::store_file file(".", *key);
  file.set_loose_records(options.loose_records);
  auto load_start = std::chrono::steady_clock::now();
  if (status loaded = file.load(); !loaded) return refuse(loaded, kExitRefused);
  std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - load_start;

  // The I/O threads around the store thread, which is this one: the
  // evaluators and the compaction's child are its children, made to die
  // with it.
  std::vector<unique_fd> listeners;
  listeners.push_back(std::move(*listener));
  std::vector<int> listening{listeners.back().get()};
  io_settings io;
  io.connection_cap = plan->connection_cap;
  io_shared shared;
  mailbox<request_message> to_store;
  if (status made = to_store.open(); !made) return refuse(made, kExitRefused);
  std::vector<std::unique_ptr<io_loop>> io_loops;
  std::vector<io_loop*> io_pointers;
  for (uint32_t index = 0; index < plan->io_threads; ++index) {
    io_loops.push_back(
        std::make_unique<io_loop>(index, listening, to_store, shared, write_marks, io));
    if (status opened = io_loops.back()->open(); !opened) return refuse(opened, kExitRefused);
    io_pointers.push_back(io_loops.back().get());
  }
  store_loop loop(file, *pool, to_store, io_pointers, listeners, std::move(signals));
  if (status opened = loop.open(); !opened) return refuse(opened, kExitRefused);
  std::vector<std::thread> threads;
  try {
    for (io_loop* io_thread : io_pointers) threads.emplace_back([io_thread] { io_thread->run(); });
  } catch (const std::system_error& failed) {
    for (io_loop* io_thread : io_pointers) io_thread->stop();
    for (std::thread& thread : threads) thread.join();
    return refuse(status::failure(std::string("cannot start the I/O threads: ") + failed.what()),
                  kExitRefused);
  }
  // Everything it needs is open: from here on it serves.
  logging::write_as_is(logging::level::info,
                       start_line(bound_port(listening[0]), working_store_path(),
                                  store::key_count(), file.disk_size(), load_time.count()));
  logging::info(std::to_string(plan->io_threads) + " I/O threads, " +
                std::to_string(pool_settings.evaluators) + " evaluators, up to " +
                std::to_string(plan->connection_cap) + " connections at once");
  status ended = loop.run();
  for (std::thread& thread : threads) thread.join();
  if (!ended) return refuse(ended, kExitRefused);
  return 0;
}

}  // namespace server
