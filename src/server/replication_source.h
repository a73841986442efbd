// The primary's side of replication (doc/replication.md): the replication
// listener, and one sender thread per replica that sends it what its file
// lacks, then every durable change of the store file.
//
// The store thread only hands changes over (file_replaced, appended): each
// is put into every replica's queue under one short lock, and never waits
// for a network. A replica whose queue would pass its bound (kQueueBytes
// unless set_queue_bytes gives another) is dropped (its link is closed; it
// connects again and is caught up from its file, or copied). The
// file itself is read by the senders, through descriptors the store thread
// opened, a piece at a time: nothing holds a second copy of the store.
//
// Only peers whose address is allowed are served (loopback only when the
// list is empty). With TLS (set_tls) a peer must also pass the handshake
// (peer_tls.h): its certificate is required and verified, and a peer that
// does not speak TLS is refused; without it the link is plain TCP and must
// stay on a private network. A refused handshake is logged as a repeated line.
//
// A replica's sync (a token) is answered by synced with that token, sent
// after every change that was in its queue when the sync came: the replica
// then knows it has every set the primary acknowledged before.
//
// Ownership: the source owns its listener, its threads and their sockets;
// stop (or the destructor) ends and joins them all. The metrics are the
// caller's and must outlive it.
#ifndef VALUE_SERVER_REPLICATION_SOURCE_H_
#define VALUE_SERVER_REPLICATION_SOURCE_H_

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "replication/position.h"
#include "server/metrics.h"
#include "server/net.h"
#include "server/peer_tls.h"

namespace server {

// The default bound of one replica's queue, in bytes
// (VALUE_REPLICATION_QUEUE_BYTES sets another).
inline constexpr size_t kQueueBytes = size_t{64} << 20;

// A peer address the operator allows (--replication-allow): numeric IPv4 or
// IPv6, without a port. An IPv4-mapped IPv6 peer counts as its IPv4 address.
struct allowed_peer {
  sockaddr_storage address{};
};
result<allowed_peer> parse_allowed_peer(std::string_view text);
// True when peer may replicate: among allow, or loopback when allow is empty.
bool peer_allowed(const sockaddr_storage& peer, const std::vector<allowed_peer>& allow);

class replication_source {
 public:
  // dir: the store file's folder. epoch: this primary's term. client_port:
  // the port of its first client listener, which replicas pass sets on to.
  replication_source(unique_fd listener, std::string dir, uint64_t epoch, uint16_t client_port,
                     std::vector<allowed_peer> allow, metrics& counters);
  ~replication_source();
  replication_source(const replication_source&) = delete;
  replication_source& operator=(const replication_source&) = delete;

  // Replicas acknowledge each durable group at once when prompt (what
  // --sync-replicas waits for), else at most every 100 ms (for their lag).
  // REQUIRES: before start.
  void set_prompt_acknowledgements(bool prompt) { prompt_ = prompt; }
  // The most bytes of changes held for one replica that has not taken them.
  // REQUIRES: before start; bytes > 0.
  void set_queue_bytes(size_t bytes) { queue_bytes_ = bytes; }
  // Links over TLS on tls's contexts (which must outlive the source), and
  // the port of the first TLS client listener (0: none), which replicas
  // then pass sets on to instead. REQUIRES: before start.
  void set_tls(peer_tls* tls, uint16_t tls_client_port) {
    tls_ = tls;
    tls_client_port_ = tls_client_port;
  }

  // Starts the accepting thread. REQUIRES: file_replaced was called once,
  // for the file as loaded.
  status start();
  void stop();

  // Store thread, in the order the changes were made and only once each is
  // durable. file_replaced: the file under the store's name is new (or the
  // one loaded at start), of size bytes; it is opened here; with compacted,
  // it is the compaction that began at compacted->begun_at (whose crc64 is
  // compacted->checksum). appended: bytes now stand at offset (the file was
  // cut there first), up to its end. compaction_begun: a compaction of the
  // file as it is now, offset bytes long, has begun.
  //
  // A replica that was sent compaction_begun in its link is sent a
  // compaction's replacement that began there as compacted (it compacts its
  // own file in step); every other replacement, and one a replica was not
  // told the beginning of, is sent as a full copy.
  void file_replaced(uint64_t size,
                     std::optional<replication::compacted_file> compacted = std::nullopt);
  void appended(uint64_t offset, std::string_view bytes);
  void compaction_begun(uint64_t offset);

  // Synchronous replication (store thread). A place in the primary's
  // history: the file (counted from 1 by file_replaced) and a length in it.
  // A replica has a place durably when its acknowledged copy is of that file
  // and at least that long, or of a later file (which holds all of the
  // earlier one's state).
  struct place {
    uint64_t file = 0;
    uint64_t length = 0;
  };
  // Where the changes handed over so far end.
  place end() const;
  // How many replicas have `at` durably.
  size_t replicas_having(place at) const;
  // Readable after each acknowledgement from a replica.
  int acknowledged_fd() const { return acknowledged_.get(); }

 private:
  struct change;
  struct link;
  void accept_loop();
  void serve(link* replica);
  void push(const std::shared_ptr<const change>& item);
  // REQUIRES: mutex_ held. Every replica's lag, for the metrics page.
  void publish_lags();
  void reap_finished();

  unique_fd listener_;
  std::string dir_;
  uint64_t epoch_;
  uint16_t client_port_;
  bool prompt_ = false;
  size_t queue_bytes_ = kQueueBytes;
  peer_tls* tls_ = nullptr;
  uint16_t tls_client_port_ = 0;
  logging::repeated_line refused_handshakes_{logging::level::warning};
  // Plain links refused (an address not allowed, no hello): folded too, so
  // that a peer that tries again and again cannot flood the log.
  logging::repeated_line refused_peers_{logging::level::warning};
  std::vector<allowed_peer> allow_;
  metrics& counters_;
  unique_fd stop_fd_;  // an eventfd: readable once stop is asked
  unique_fd acknowledged_;  // an eventfd: a replica acknowledged
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards what follows, and every link's queue and place
  std::shared_ptr<const unique_fd> file_;  // the current file, read-only
  uint64_t size_ = 0;                      // its durable length
  uint64_t file_number_ = 0;               // how many files file_replaced was given
  std::list<std::unique_ptr<link>> links_;
};

}  // namespace server

#endif  // VALUE_SERVER_REPLICATION_SOURCE_H_
