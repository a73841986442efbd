// A replica's sets, passed on to its primary (doc/replication.md): each set
// a replica's client sends is sent by a worker thread to the primary's
// client port, as one more client of the primary, and its outcome (the
// primary's clean close: durable there; anything else: not carried out)
// comes back to the store thread.
//
// The store thread submits sets and takes outcomes when wake_fd is
// readable; it alone decides when a done set's connection is closed (once
// the replica has applied the primary's batch, store_loop.h). At most
// kMostForwards sets are in flight; one more is refused at once (not
// carried out).
//
// Ownership: the forwarder owns its threads; stop (or the destructor) ends
// them, after the set each one has in hand (bounded by kForwardTimeout).
#ifndef VALUE_SERVER_SET_FORWARDER_H_
#define VALUE_SERVER_SET_FORWARDER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "server/hand_off.h"

namespace server {

inline constexpr size_t kMostForwards = 256;
inline constexpr size_t kForwarders = 8;
inline constexpr std::chrono::seconds kForwardTimeout{10};

struct forward_outcome {
  connection_id connection = 0;
  bool done = false;  // the primary closed in order: the set is durable there
};

class set_forwarder {
 public:
  // host: the primary's, as --replica-of names it.
  explicit set_forwarder(std::string host);
  ~set_forwarder();
  set_forwarder(const set_forwarder&) = delete;
  set_forwarder& operator=(const set_forwarder&) = delete;

  status start();
  void stop();

  // The primary's client port, as its stream said (0: not known yet; sets
  // are then not carried out). Any thread.
  void set_primary_port(uint16_t port) { port_.store(port); }

  // Store thread.
  void submit(connection_id connection, std::string_view request);
  int wake_fd() const { return wake_.get(); }
  void take(std::vector<forward_outcome>* out);

 private:
  struct job {
    connection_id connection;
    std::string request;
  };
  void work();
  bool forward(const std::string& request);
  void finish(connection_id connection, bool done);

  std::string host_;
  std::atomic<uint16_t> port_{0};
  unique_fd wake_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<job> jobs_;
  size_t in_flight_ = 0;
  std::vector<forward_outcome> outcomes_;
};

}  // namespace server

#endif  // VALUE_SERVER_SET_FORWARDER_H_
