#include "server/server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "eval/eval.h"
#include "persist/persist.h"
#include "persist/store_file.h"
#include "persist/store_lock.h"
#include "server/net.h"
#include "server/options.h"
#include "store/record.h"
#include "store/store.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// A client that connects and sends nothing is dropped after this long, so
// the clients queued behind it are served; one that does not take its reply
// within kSendTimeout (in all, however long the reply) likewise.
constexpr auto kReceiveTimeout = 5s;
constexpr auto kSendTimeout = 5s;
// Pause before retrying accept when the process is out of descriptors or
// memory: retrying at once would spin without making progress.
constexpr auto kAcceptBackoff = 100ms;

void print_mark(const char* mark) {
  std::fputs(mark, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool accept_failure_is_resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A set request: store the values, then persist them before the connection
// closes, so a clean close tells the client its value is on stable storage.
// False when the save failed.
bool handle_set(persist::store_file& file, std::string_view text) {
  store::applied_set applied = store::apply_set_request(text);
  status saved = file.save_batch(std::span(&applied, 1));
  if (!saved) {
    std::fprintf(stderr, "value-server: %s\n", saved.message().c_str());
    return false;
  }
  return true;
}

void handle_evaluation(const unique_fd& connection, std::string_view text) {
  std::string reply = eval::evaluate_request(text);
  send_all(connection.get(), reply, kSendTimeout);
}

// One connection, from accept to close. Returns false when accept failed.
bool serve_connection(int listener, persist::store_file& file) {
  unique_fd connection = accept_connection(listener);
  if (!connection) {
    if (accept_failure_is_resource_shortage(errno)) std::this_thread::sleep_for(kAcceptBackoff);
    return false;
  }
  print_mark("1");
  // The connection starts with the listener's options: time-outs, and reset
  // on close until its request has been carried out.
  bool carried_out = true;
  if (std::optional<std::string> request = receive_request(connection.get())) {
    if (request->find('=') != std::string::npos) {
      carried_out = handle_set(file, *request);
    } else {
      handle_evaluation(connection, *request);
    }
  }
  if (carried_out) set_reset_on_close(connection.get(), false);
  connection.reset();
  print_mark("0");
  return true;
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
  // A client that has gone away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  result<std::string> key = persist::cipher_key_from_environment();
  if (!key) {
    std::fprintf(stderr, "value-server: %s\n", key.error().message().c_str());
    return kExitRefused;
  }
  // The key stays in this process only; nothing started from here inherits it.
  persist::clear_cipher_key_environment();
  std::string error;
  if (!eval::start_evaluator(&error)) {
    std::fprintf(stderr, "value-server: %s\n", error.c_str());
    return kExitRefused;
  }

  uint16_t port = options.port;
  std::string failed_step;
  unique_fd listener = open_listener(port, &failed_step);
  if (!listener) {
    std::fprintf(stderr, "value-server: %s on port %u: %s\n", failed_step.c_str(), port,
                 std::strerror(errno));
    return kExitListener;
  }
  // Every accepted connection inherits these. Until its request has been
  // carried out, closing a connection resets it: if the process dies during a
  // save, the client sees a reset, never the clean close that means
  // "persisted".
  if (!set_io_timeouts(listener.get(), kReceiveTimeout, kSendTimeout) ||
      !set_reset_on_close(listener.get(), true)) {
    std::fprintf(stderr, "value-server: setsockopt on port %u: %s\n", port, std::strerror(errno));
    return kExitListener;
  }
  print_mark("...");

  // One writer per store file: a second server in this folder, or value-store
  // rewriting the file, is refused while this one runs.
  result<persist::store_lock> lock = persist::store_lock::acquire(persist::kStoreFileName);
  if (!lock) {
    std::fprintf(stderr, "value-server: %s\n", lock.error().message().c_str());
    return kExitRefused;
  }
  persist::store_file file(".", *key);
  file.set_loose_records(options.loose_records);
  auto load_start = std::chrono::steady_clock::now();
  if (!file.load(&error)) {
    std::fprintf(stderr, "value-server: %s\n", error.c_str());
    return kExitRefused;
  }
  std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - load_start;
  std::fprintf(stderr, "%s\n",
               start_line(bound_port(listener.get()), working_store_path(), store::key_count(),
                          file.disk_size(), load_time.count())
                   .c_str());

  for (;;) serve_connection(listener.get(), file);
}

}  // namespace server
