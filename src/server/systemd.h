// The server's side of systemd: listening sockets that systemd opened for it
// (socket activation, sd_listen_fds(3)), telling systemd how far it is and
// what it is doing (sd_notify(3): READY=1, STOPPING=1, STATUS=, which
// systemctl status shows), and the watchdog (WatchdogSec=: WATCHDOG=1 from
// the store thread, so that a store thread that is stuck gets the service
// restarted). Without systemd (no LISTEN_FDS, no NOTIFY_SOCKET in the
// environment) there is nothing to take and nothing to tell.
//
// The status goes "loading" (while the store file loads), "serving with N
// keys" (from READY=1 on), "stopping" (from STOPPING=1 on).
//
// Everything here is called from run_server's thread, which is also the
// store thread; none of it throws. A notification that cannot be sent is
// logged (those of service_notifier at a limited rate).
#ifndef VALUE_SERVER_SYSTEMD_H_
#define VALUE_SERVER_SYSTEMD_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace server {

// A socket systemd passed, and whether it is to be served over TLS: its
// name (FileDescriptorName= in its socket unit) is kTlsSocketName. Any other
// name (by default the socket unit's) is a plain listener.
inline constexpr const char* kTlsSocketName = "tls";
struct activated_listener {
  unique_fd socket;
  bool tls = false;
};

// The sockets systemd passed to this process (LISTEN_PID is this process),
// in their order, each now owned by the caller and made non-blocking and
// close-on-exec; LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES are removed from
// the environment. Empty when none was passed. A failure when one of them is
// not a listening TCP (IPv4 or IPv6) stream socket, naming its number; the
// others are closed then.
// REQUIRES: called once, before other threads exist (it edits the
// environment).
result<std::vector<activated_listener>> take_activated_listeners();

// "STATUS=" and text. Without NOTIFY_SOCKET, nothing.
void notify_status(std::string_view text);

// "READY=1" and the status "serving with N keys": the store is loaded and
// the server serves. Call once, after the start-up line. Without
// NOTIFY_SOCKET, nothing.
void notify_ready(size_t keys);

// "STOPPING=1" and the status "stopping": the server has begun to stop.
// Without NOTIFY_SOCKET, nothing.
void notify_stopping();

// "serving with N keys" ("1 key").
std::string serving_text(size_t keys);

// What the store thread tells systemd while it serves. Its loop calls
// on_turn at every turn and waits no longer than next_deadline(); on_turn
// sends what is due, in one notification:
//   - WATCHDOG=1, every half of WATCHDOG_USEC, when systemd asks for it
//     (sd_watchdog_enabled(3): WATCHDOG_USEC set, and WATCHDOG_PID, if
//     set, this process), the first at the first turn;
//   - STATUS=serving with N keys, when the count of keys has changed since
//     it was last said, at most once every kStatusInterval (a change
//     waits for the rest of the interval).
// After stopping(), the status stays "stopping"; the watchdog goes on for
// as long as the loop turns. Not thread-safe: the store thread's alone.
class service_notifier {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kStatusInterval{3};

  // keys: the count notify_ready says (at about `now`). Reads WATCHDOG_USEC
  // once, here, leaving the environment as it is.
  explicit service_notifier(size_t keys, clock::time_point now = clock::now());
  service_notifier(const service_notifier&) = delete;
  service_notifier& operator=(const service_notifier&) = delete;

  // keys: the store's count now. Cheap when nothing is due: a few
  // comparisons.
  void on_turn(size_t keys, clock::time_point now);
  // notify_stopping(), and no "serving" status from now on.
  void stopping();
  // When on_turn next has something to send; clock::time_point::max() when
  // nothing will be due (no watchdog, no change of the count waiting).
  clock::time_point next_deadline() const;

 private:
  std::optional<clock::duration> watchdog_every_;  // half of WATCHDOG_USEC
  clock::time_point watchdog_due_;
  size_t keys_said_;
  size_t keys_now_;
  clock::time_point status_said_at_;
  bool stopping_ = false;
  logging::repeated_line failures_{logging::level::warning};
};

}  // namespace server

#endif  // VALUE_SERVER_SYSTEMD_H_
