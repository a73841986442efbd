// The replica's link to its primary (doc/replication.md): a thread that
// connects, sends the replica's position, and hands every message that
// arrives to the store thread; when the link is lost or refused it connects
// again after 100 ms, then twice as long each time up to 5 s.
//
// The store thread (store_loop.h) takes the messages (take, when wake_fd is
// readable), applies them (replication/applier.h), and tells the follower
// where its durable copy now stands (applied): that position is what the
// follower acknowledges, and what its next hello says. Before it connects
// again, the follower waits until the store thread has taken the end of the
// last link (a message of kind link_lost), so that a hello never says less
// than the store thread has.
//
// With TLS (set_tls) the link is TLS on the peer contexts (peer_tls.h):
// the primary's certificate is verified against the host --replica-of
// names, and a link whose handshake fails is never used in plain text; the
// failure is logged as a repeated line and the follower tries again with
// its back-off.
//
// Messages wait for the store thread up to kFeedBytes; beyond that the
// follower stops reading, and the primary's queue for this replica fills.
//
// Ownership: the follower owns its thread and socket; stop (or the
// destructor) ends and joins them. The metrics must outlive it.
#ifndef VALUE_SERVER_REPLICATION_FOLLOWER_H_
#define VALUE_SERVER_REPLICATION_FOLLOWER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "replication/position.h"
#include "server/link_stream.h"
#include "server/metrics.h"
#include "server/peer_tls.h"

namespace server {

inline constexpr size_t kFeedBytes = size_t{16} << 20;
inline constexpr std::chrono::milliseconds kAckEvery{100};
// A replica of a primary that does not wait for acknowledgements syncs what
// arrives within this long together (store_loop.h).
inline constexpr std::chrono::milliseconds kReplicaSyncWindow{1};

struct stream_item {
  enum class kind { message, link_lost };
  kind what = kind::message;
  replication::message_header header;
  std::string payload;
};

class replication_follower {
 public:
  // primary: "HOST:PORT" as --replica-of gives it (a name, an IPv4 address,
  // or an IPv6 address in brackets).
  replication_follower(std::string primary, metrics& counters);
  ~replication_follower();
  replication_follower(const replication_follower&) = delete;
  replication_follower& operator=(const replication_follower&) = delete;

  // Checks the address's form (start does too).
  status check_address();
  // Links over TLS on tls's contexts, which must outlive the follower.
  // REQUIRES: before start.
  void set_tls(peer_tls* tls) { tls_ = tls; }
  // Starts the thread, whose first hello says `from`.
  status start(const replication::position& from);
  void stop();

  // Store thread: readable when there is something to take.
  int wake_fd() const { return wake_.get(); }
  void take(std::vector<stream_item>* out);
  // Store thread: where the durable copy stands, and how many full copies
  // it took in this link (the acknowledgement says both); full_copy asks for
  // one in the next hello. drop: end the link now (the stream did not fit).
  void applied(const replication::position& at, uint64_t copies_in_link, bool full_copy,
               bool drop);

  // Store thread, from the primary's epoch message: acknowledge each group
  // at once (prompt), or at most every kAckEvery.
  void set_prompt_acknowledgements(bool prompt) { prompt_.store(prompt); }

  // Store thread: ask the primary for a synced with this token (the
  // latest asked is sent, in this link or the next).
  void request_sync(uint64_t token);

  const std::string& primary() const { return primary_; }
  // The primary's host, once start has checked the address.
  const std::string& host() const { return host_; }

 private:
  void run();
  // One link, until it is lost. over_tls: the stream is TLS, and the link is
  // taken as made only once the primary's first message is read (in TLS 1.3
  // the primary's refusal of this replica's certificate comes after the
  // handshake, as an alert).
  bool session(int socket, link_stream& stream, bool over_tls);
  bool pause(std::chrono::milliseconds how_long);
  void post(stream_item item);

  std::string primary_;
  std::string host_;
  std::string port_;
  metrics& counters_;
  peer_tls* tls_ = nullptr;
  unique_fd wake_;  // eventfd, for the store thread
  unique_fd stop_fd_;
  unique_fd kick_;  // eventfd: an acknowledgement or a sync is due
  std::atomic<bool> stopping_{false};
  std::atomic<bool> prompt_{true};
  std::thread thread_;
  // The link's thread: TLS handshakes (or TLS links) that failed, as one
  // repeated line.
  logging::repeated_line refused_{logging::level::warning};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<stream_item> feed_;
  size_t feed_bytes_ = 0;
  replication::position at_;
  bool full_copy_ = false;
  bool drop_ = false;
  uint64_t links_ended_ = 0;  // link_lost items posted
  uint64_t links_taken_ = 0;  // link_lost items the store thread has applied
  uint64_t lost_in_hand_ = 0; // link_lost items taken, not yet applied
  bool ack_due_ = false;
  uint64_t copies_in_link_ = 0;
  uint64_t sync_wanted_ = 0;  // the latest token asked for
  uint64_t sync_sent_ = 0;    // the latest sent in this link
};

}  // namespace server

#endif  // VALUE_SERVER_REPLICATION_FOLLOWER_H_
