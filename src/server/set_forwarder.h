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
// With TLS (set_tls: the replica's link is TLS) a set goes only to the
// primary's TLS client port, over TLS on the peer contexts (peer_tls.h),
// the primary's certificate verified against the host: never in plain
// text. Its outcome is the primary's word as a TLS client reads it: done
// only after the primary's close_notify and its orderly close; a reset, a
// close without close_notify, a failed handshake, or a primary that names
// no TLS client port is "not carried out". Failures are logged as a
// repeated line.
//
// A set over TLS resumes the session of the last one that the primary took
// in good order (its session ticket), so that it costs no full handshake;
// the session is offered only on the same contexts (a SIGHUP that reads the
// files again drops it), to the same host and TLS port, and is dropped when
// a handshake or TLS itself fails. A resumed handshake keeps the first
// one's check of the primary's certificate and host (tls_stream::dial);
// the outcome of a set is read the same way either way.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "server/hand_off.h"
#include "server/link_stream.h"
#include "server/peer_tls.h"

namespace server {

// The session a forwarded set may resume, with what it was made under (the
// contexts and the primary's TLS port; the host is the forwarder's own).
// Any thread: the forwarder's workers share it under its mutex.
class forwarded_session {
 public:
  // A copy of the session, for one dial, when it was made under contexts
  // and port; otherwise null, and the session is dropped (a reload, or
  // another port).
  owned_tls_session offer(const std::shared_ptr<const peer_contexts>& contexts, uint16_t port);
  // Keeps session (not null), made under contexts and port, in place of the
  // one held.
  void keep(std::shared_ptr<const peer_contexts> contexts, uint16_t port,
            owned_tls_session session);
  void drop();

 private:
  std::mutex mutex_;
  std::shared_ptr<const peer_contexts> contexts_;  // what session_ was made under
  uint16_t port_ = 0;
  owned_tls_session session_;
};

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

  // Sets over TLS on tls's contexts, which must outlive the forwarder.
  // REQUIRES: before start.
  void set_tls(peer_tls* tls) { tls_ = tls; }

  status start();
  void stop();

  // The primary's client ports, plain and TLS, as its stream said (0: none,
  // or not known yet; sets are then not carried out). Any thread.
  void set_primary_ports(uint16_t plain, uint16_t tls) {
    port_.store(plain);
    tls_port_.store(tls);
    announced_.store(true);
  }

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
  peer_tls* tls_ = nullptr;
  forwarded_session session_;
  std::atomic<uint16_t> port_{0};
  std::atomic<uint16_t> tls_port_{0};
  std::atomic<bool> announced_{false};  // the ports above are the primary's word
  logging::repeated_line failing_{logging::level::warning};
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
