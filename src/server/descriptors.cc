#include "server/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "server/hand_off.h"

namespace server {
namespace {

// Standard descriptors; the store thread's epoll set and mailbox; the
// signal thread's signalfd and its stop descriptor; the evaluator pool's
// keeper, its epoll set and its wake descriptor.
constexpr size_t kProcessFixed = 3 + 2 + 2 + 2;
// Per I/O thread: its epoll set, its mailbox, and the connection it has
// just accepted, which holds a descriptor before the cap admits it or not.
constexpr size_t kPerIoThread = 3;
// Per evaluator process: its channel's two ends and its pidfd, and the
// pidfd of a process it replaced that is not yet reaped; and the child's two
// pipe ends of the one being started (the keeper starts one at a time).
constexpr size_t kPerEvaluator = 4;
constexpr size_t kStartingEvaluator = 2;
// The store file: its lock; a save's file, folder and replacement; a
// compaction's new file, its folder, the report pipe's two ends and the
// replaced file being closed.
constexpr size_t kStoreFile = 1 + 3 + 5;
// The metrics endpoint: its listener, its epoll set and its connections.
constexpr size_t kMetrics = 2 + 16;
// For what is not counted above (a library opening a file, the loader).
constexpr size_t kMargin = 16;

size_t reserved_for(const descriptor_needs& needs, size_t io_threads) {
  return kProcessFixed + needs.listeners + kPerIoThread * io_threads +
         kPerEvaluator * needs.evaluator_processes + kStartingEvaluator + kStoreFile +
         (needs.metrics ? kMetrics : 0) + (io_threads > 1 ? kHandedOnPerThread * io_threads : 0) +
         kMargin;
}

}  // namespace

result<descriptor_plan> plan_descriptors(size_t limit, const descriptor_needs& needs) {
  size_t threads = std::max<size_t>(needs.io_threads.value_or(needs.processors), 1);
  auto room = [&](size_t with_threads) -> size_t {
    size_t reserved = reserved_for(needs, with_threads);
    return limit == 0 ? kMaxConnections : (limit > reserved ? limit - reserved : 0);
  };
  // The default gives up threads before connections.
  if (!needs.io_threads) {
    while (threads > 1 && room(threads) < kFewestConnections) --threads;
  }
  size_t connections = room(threads);
  if (connections < kFewestConnections) {
    return status::failure(
        "the descriptor limit (" + std::to_string(limit) + ") is too low: with " +
        std::to_string(threads) + " I/O thread(s) and " +
        std::to_string(needs.evaluator_processes) + " evaluator processes the server keeps " +
        std::to_string(reserved_for(needs, threads)) + " for itself and needs room for at least " +
        std::to_string(kFewestConnections) + " connections (raise it with ulimit -n or LimitNOFILE=)");
  }
  descriptor_plan plan;
  plan.io_threads = threads;
  plan.connection_cap = std::min(connections, kMaxConnections);
  plan.reserved = reserved_for(needs, threads);
  return plan;
}

size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace server
