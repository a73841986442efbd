// The server: process entry. run_server reads the settings, starts the
// evaluator pool, opens the listeners, loads the store file and hands them
// to the event loop (loop.h), which serves every connection. run_server owns
// the store file, the pool, the console, the metrics and their endpoint;
// nothing else does.
//
// Console marks go to standard output, one line each, through the console
// (console.h), which never lets a slow reader hold the server up: "..."
// once the listeners listen (before the store is loaded), "1" after each
// accepted connection, "0" after each connection is closed. With clients
// overlapping, the marks of different connections interleave; every "1" has
// its "0" (unless standard output's reader falls so far behind that marks
// are dropped, which is said on standard error).
//
// Where it listens: systemd's sockets, or PORT's and each --listen address
// (options.h); every listener resets a connection that is closed before its
// request was carried out. Once the store is loaded, the start-up line goes
// to standard error and systemd is told READY=1 (systemd.h).
#ifndef VALUE_SERVER_SERVER_H_
#define VALUE_SERVER_SERVER_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

// Exit statuses of run_server.
inline constexpr int kExitUsage = 2;       // nothing to listen on, a bad option or address
inline constexpr int kExitRefused = 1;     // no cipher key, unusable store file
inline constexpr int kExitListener = 255;  // a listener could not be set up (-1)

// The port of the PORT argument: one or more decimal digits and nothing else
// (no sign, no space, no other base), whose value modulo 65,536 is the port:
// 70000 is 4464, and 0 or 65536 is 0, a port the system chooses. nullopt for
// any other text, the empty one included.
std::optional<uint16_t> parse_port(std::string_view argument);

// Runs the server with the process's arguments. Returns only on a failure at
// start (or of the event loop itself), with one of the exit statuses above.
int run_server(int argc, char** argv);

}  // namespace server

#endif  // VALUE_SERVER_SERVER_H_
