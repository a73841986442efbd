// How the process's descriptor limit is shared out: what the server needs
// for itself is reserved first, the rest is for client connections.
//
// The server's own descriptors: standard input, output and error; its
// listeners; the store thread's epoll set and mailbox; the signal thread's;
// each I/O thread's epoll set and mailbox and the connection it has just
// accepted; the connections on their way from one I/O thread to another; the evaluator pool's keeper, and
// per evaluator process the pool may have at once its channel, its pidfd and
// that of a predecessor being reaped, and the pipes of one being started; the store
// file's lock, its saves (the file, its folder, a replacement) and its
// compaction (the new file, the report pipe, the replaced file being
// closed); the metrics endpoint with its connections; and a margin. So a
// save never fails for want of a descriptor, however many clients are
// connected, and the connection cap is always reachable.
#ifndef VALUE_SERVER_DESCRIPTORS_H_
#define VALUE_SERVER_DESCRIPTORS_H_

#include <cstddef>
#include <optional>

#include "common/result.h"

namespace server {

inline constexpr size_t kMaxConnections = 10'000;
// Fewer connections than this and the server refuses to start: it could
// hardly serve.
inline constexpr size_t kFewestConnections = 16;

struct descriptor_needs {
  size_t listeners = 1;
  size_t evaluator_processes = 4;  // the most the pool may have at once
  bool metrics = false;
  // The I/O threads asked for, or nullopt for the default: one per
  // processor (`processors`), fewer if the limit leaves too little room.
  std::optional<size_t> io_threads;
  size_t processors = 1;
};

struct descriptor_plan {
  size_t io_threads = 1;
  size_t connection_cap = kMaxConnections;
  size_t reserved = 0;  // descriptors kept for the server itself
};

// The plan for a soft descriptor limit of `limit` (0: unlimited). Fails,
// saying what is short, when even one I/O thread (or the threads asked for)
// would leave fewer than kFewestConnections.
result<descriptor_plan> plan_descriptors(size_t limit, const descriptor_needs& needs);

// The soft RLIMIT_NOFILE of this process (0 when unlimited or unknown).
size_t descriptor_limit();

}  // namespace server

#endif  // VALUE_SERVER_DESCRIPTORS_H_
