/*
 * Takes over listening sockets handed in by systemd and sends it state messages. Every descriptor
 * gets an owner before the first one is checked, so a failure part way closes them all on return.
 * The two notifications share one helper, which logs a failed send and carries on.
 */
#include "server/systemd.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "server/net.h"

namespace server {
namespace {

void notify(const char* state) {
  // 0: NOTIFY_SOCKET stays set, so that the later notification finds it.
  int sent = ::sd_notify(0, state);
  if (sent < 0)
    logging::warning(std::string("cannot tell systemd ") + state + ": " + std::strerror(-sent));
}

}  // namespace

result<std::vector<unique_fd>> take_activated_listeners() {
  // 1: the variables go, so nothing started from here takes the sockets
  // for its own.
  int count = ::sd_listen_fds(1);
  if (count < 0)
    return status::failure(std::string("sockets from systemd: ") + std::strerror(-count));
  std::vector<unique_fd> listeners;
  for (int i = 0; i < count; ++i) listeners.emplace_back(SD_LISTEN_FDS_START + i);
  for (const unique_fd& fd : listeners) {
    std::string which = "socket " + std::to_string(fd.get()) + " from systemd";
    // The 1 demands a listening socket and port 0 accepts whichever port it has; an error comes
    // back negative and counts as no match.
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

void notify_ready() { notify("READY=1"); }

void notify_stopping() { notify("STOPPING=1"); }

}  // namespace server
