// The server: process entry. run_server reads the settings, starts the
// evaluator pool, opens the listener, loads the store file and hands them to
// the event loop (loop.h), which serves every connection on this one thread.
// run_server owns the store file and the pool; nothing else does.
//
// Console marks go to standard output, one line each, flushed at once (the
// marks of one loop turn in one write, before the loop waits again): "..."
// once the listener listens (before the store is loaded), "1" after each
// accepted connection, "0" after each connection is closed. With clients
// overlapping, the marks of different connections interleave; every "1" has
// its "0".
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
// start (or of the event loop itself), with one of the exit statuses above.
int run_server(int argc, char** argv);

}  // namespace server

#endif  // VALUE_SERVER_SERVER_H_
