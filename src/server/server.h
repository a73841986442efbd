// The server: process entry, the listener and the accept-receive-reply-close
// loop, one connection at a time on one thread.
//
// Console marks go to standard output, one line each, flushed at once:
// "..." once the listener listens (before the store is loaded), "1" after
// each accepted connection, "0" after each connection is closed.
#ifndef VALUE_SERVER_SERVER_H_
#define VALUE_SERVER_SERVER_H_

#include <cstdint>

namespace server {

// Exit statuses of run_server.
inline constexpr int kExitUsage = 2;       // missing port argument
inline constexpr int kExitRefused = 1;     // no cipher key, unusable store file
inline constexpr int kExitListener = 255;  // the listener could not be set up (-1)

// The port from its argument as by atoi, keeping the low 16 bits.
uint16_t parse_port(const char* argument);

// Runs the server with the process's arguments. Returns only on a failure at
// start, with one of the exit statuses above.
int run_server(int argc, char** argv);

}  // namespace server

#endif  // VALUE_SERVER_SERVER_H_
