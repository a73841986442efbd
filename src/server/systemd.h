// The server's side of systemd: listening sockets that systemd opened for it
// (socket activation, sd_listen_fds(3)) and telling systemd how far it is
// (sd_notify(3)). Without systemd (no LISTEN_FDS, no NOTIFY_SOCKET in the
// environment) there is nothing to take and nothing to tell.
//
// Everything here is called from run_server's thread, the notifications
// possibly later from whichever thread stops the server; none of it throws.
#ifndef VALUE_SERVER_SYSTEMD_H_
#define VALUE_SERVER_SYSTEMD_H_

#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace server {

// The sockets systemd passed to this process (LISTEN_PID is this process),
// in their order, each now owned by the caller and made non-blocking and
// close-on-exec; LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES are removed from
// the environment. Empty when none was passed. A failure when one of them is
// not a listening TCP (IPv4 or IPv6) stream socket, naming its number; the
// others are closed then.
// REQUIRES: called once, before other threads exist (it edits the
// environment).
result<std::vector<unique_fd>> take_activated_listeners();

// "READY=1": the store is loaded and the server serves. Call once, after
// the start-up line. Without NOTIFY_SOCKET, nothing.
void notify_ready();

// "STOPPING=1": the server has begun to stop. Without NOTIFY_SOCKET,
// nothing.
void notify_stopping();

}  // namespace server

#endif  // VALUE_SERVER_SYSTEMD_H_
