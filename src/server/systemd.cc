/*
 * Takes over the sockets systemd passed to the process and tells systemd the service's state
 * through one send helper, which hands a failure back as text. The one-off notifications log that
 * text at once, while service_notifier, which may send again and again, feeds it to a rate-limited
 * line. on_turn and next_deadline test the same fields for the same conditions, so that a loop
 * sleeping until the deadline wakes when there is something to send; change the two together.
 */
#include "server/systemd.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "server/net.h"

namespace server {
namespace {

// What sd_notify returned, as a failure's text; empty when sent (or when
// there is no NOTIFY_SOCKET).
std::string send(const std::string& state) {
  // 0: NOTIFY_SOCKET stays set, so that the later notifications find it.
  int sent = ::sd_notify(0, state.c_str());
  if (sent >= 0) return {};
  // A state can span lines; joined by a space, READY=1 and its STATUS= stay one log line.
  std::string shown = state;
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  return "cannot tell systemd " + shown + ": " + std::strerror(-sent);
}

void notify(const std::string& state) {
  if (std::string failed = send(state); !failed.empty()) logging::warning(failed);
}

}  // namespace

result<std::vector<activated_listener>> take_activated_listeners() {
  // 1: the variables go, so nothing started from here takes the sockets
  // for its own.
  char** names = nullptr;
  int count = ::sd_listen_fds_with_names(1, &names);
  if (count < 0)
    return status::failure(std::string("sockets from systemd: ") + std::strerror(-count));
  // Every descriptor gets its owner before any is checked, so a failure return below closes them
  // all, the ones not yet looked at included.
  std::vector<activated_listener> listeners;
  for (int i = 0; i < count; ++i) {
    activated_listener& given = listeners.emplace_back();
    given.socket = unique_fd(SD_LISTEN_FDS_START + i);
    given.tls = names != nullptr && names[i] != nullptr &&
                std::strcmp(names[i], kTlsSocketName) == 0;
  }
  // The array and each name in it were allocated by libsystemd for the caller to free.
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
  for (const activated_listener& given : listeners) {
    const unique_fd& fd = given.socket;
    std::string which = "socket " + std::to_string(fd.get()) + " from systemd";
    // 1 asks for a listening socket and 0 accepts any port; a negative result is an error and
    // counts as no match.
    bool tcp = ::sd_is_socket_inet(fd.get(), AF_INET, SOCK_STREAM, 1, 0) > 0 ||
               ::sd_is_socket_inet(fd.get(), AF_INET6, SOCK_STREAM, 1, 0) > 0;
    if (!tcp)
      return status::failure(which +
                             " is not a listening TCP socket (ListenStream= with an address "
                             "and a port)");
    if (status made = make_nonblocking_and_close_on_exec(fd.get()); !made)
      return made.with_context(which + ": ");
  }
  return listeners;
}

std::string serving_text(size_t keys) {
  return "serving with " + std::to_string(keys) + (keys == 1 ? " key" : " keys");
}

void notify_status(std::string_view text) { notify("STATUS=" + std::string(text)); }

void notify_ready(size_t keys) { notify("READY=1\nSTATUS=" + serving_text(keys)); }

void notify_stopping() { notify("STOPPING=1\nSTATUS=stopping"); }

// ---------------------------------------------------------------------------
// service_notifier

service_notifier::service_notifier(size_t keys, clock::time_point now)
    : watchdog_due_(now), keys_said_(keys), keys_now_(keys), status_said_at_(now) {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
    watchdog_every_ =
        std::chrono::duration_cast<clock::duration>(std::chrono::microseconds(usec)) / 2;
}

void service_notifier::on_turn(size_t keys, clock::time_point now) {
  // Kept even when nothing is sent: next_deadline compares it with keys_said_ to see whether a
  // change is waiting.
  keys_now_ = keys;
  bool watchdog = watchdog_every_ && now >= watchdog_due_;
  bool status = !stopping_ && keys != keys_said_ && now >= status_said_at_ + kStatusInterval;
  if (!watchdog && !status) return;
  std::string state;
  if (watchdog) {
    state = "WATCHDOG=1";
    // Counted from now, not from the deadline that has passed: due at 1000 ms but sent at 1200
    // with a 500 ms interval, the next is due at 1700.
    watchdog_due_ = now + *watchdog_every_;
  }
  if (status) {
    if (!state.empty()) state += '\n';
    state += "STATUS=" + serving_text(keys);
    keys_said_ = keys;
    status_said_at_ = now;
  }
  if (std::string failed = send(state); !failed.empty()) {
    failures_.occurred(failed, now);
  } else {
    failures_.ended("telling systemd works again");
  }
}

void service_notifier::stopping() {
  stopping_ = true;
  notify_stopping();
}

service_notifier::clock::time_point service_notifier::next_deadline() const {
  clock::time_point next = clock::time_point::max();
  if (watchdog_every_) next = watchdog_due_;
  if (!stopping_ && keys_now_ != keys_said_)
    next = std::min(next, status_said_at_ + kStatusInterval);
  return next;
}

}  // namespace server
