#include "server/replication_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "common/log.h"
#include "persist/store_file.h"
#include "replication/position.h"
#include "server/link_stream.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using replication::message_type;

constexpr auto kHelloTimeout = 5s;
constexpr auto kHeartbeatEvery = 1s;
// A replica that has taken nothing for this long is gone.
constexpr auto kSendTimeout = 30s;
// Bytes encoded ahead of the socket at most.
constexpr size_t kOutAhead = size_t{256} << 10;
constexpr size_t kMostUnacknowledged = 65536;
// The metrics page's lags are brought up to date at most this often per replica.
constexpr auto kPublishEvery = 100ms;

void signal_fd(int fd) {
  uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

void drain_fd(int fd) {
  uint64_t count;
  ssize_t ignored = ::read(fd, &count, sizeof count);
  (void)ignored;
}

std::string peer_text(const sockaddr_storage& peer, socklen_t length) {
  listen_address address;
  address.socket_address = peer;
  address.length = length;
  return address.text();
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
sockaddr_storage unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return address;
  sockaddr_storage four{};
  auto& in = reinterpret_cast<sockaddr_in&>(four);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, &six.sin6_addr.s6_addr[12], 4);
  return four;
}

bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

bool loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  return a.ss_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// crc64 of the first `length` bytes of fd; nullopt when they cannot all be read.
std::optional<uint64_t> prefix_checksum(int fd, uint64_t length) {
  std::string buffer(persist::kChunkBytes, '\0');
  uint64_t crc = 0;
  for (uint64_t at = 0; at < length;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - at));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    crc = replication::crc64(crc, std::string_view(buffer.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  return crc;
}

// The length of the next piece of bytes to send as one message: at most
// kMostPayloadBytes, and not ending with a 0x0D unless it is the last piece,
// so that no message ends between the two bytes of a rendered line feed.
size_t piece_length(std::string_view bytes) {
  size_t n = std::min<size_t>(bytes.size(), replication::kMostPayloadBytes);
  if (n < bytes.size() && n > 1 && bytes[n - 1] == '\r') --n;
  return n;
}

}  // namespace

result<allowed_peer> parse_allowed_peer(std::string_view text) {
  std::string copy(text);
  allowed_peer peer;
  auto& four = reinterpret_cast<sockaddr_in&>(peer.address);
  auto& six = reinterpret_cast<sockaddr_in6&>(peer.address);
  if (::inet_pton(AF_INET, copy.c_str(), &four.sin_addr) == 1) {
    four.sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, copy.c_str(), &six.sin6_addr) == 1) {
    six.sin6_family = AF_INET6;
    peer.address = unmapped(peer.address);
  } else {
    return status::failure("'" + copy + "' is not a numeric IPv4 or IPv6 address");
  }
  return peer;
}

bool peer_allowed(const sockaddr_storage& peer, const std::vector<allowed_peer>& allow) {
  sockaddr_storage from = unmapped(peer);
  if (allow.empty()) return loopback(from);
  return std::any_of(allow.begin(), allow.end(),
                     [&](const allowed_peer& one) { return same_host(one.address, from); });
}

// One durable change, shared by every replica's queue.
struct replication_source::change {
  enum class kind { append, replace, sync, compaction_begun };
  kind what = kind::append;
  uint64_t token = 0;   // sync: the replica's token
  uint64_t offset = 0;  // append; compaction_begun: the file's length
  std::string bytes;    // append
  std::shared_ptr<const unique_fd> file;  // replace: the new file
  uint64_t size = 0;                      // replace: its length
  uint64_t file_number = 0;               // replace: its number
  // replace: the compaction it ends, if it is one's rename.
  std::optional<replication::compacted_file> compacted;
};

// One replica: its socket, its thread, and (under the source's lock) its queue.
struct replication_source::link {
  unique_fd socket;
  std::string peer;
  unique_fd wake;  // an eventfd: its queue changed
  std::thread thread;
  std::atomic<bool> finished{false};
  // Under the source's mutex:
  bool registered = false;
  bool dropped = false;
  std::deque<std::shared_ptr<const change>> queue;
  size_t queued_bytes = 0;
  // Which file the replica's acknowledged length is of: base_file when it
  // has taken no copy in this link (none when the link began with a copy),
  // else the file of its copy number k, copy_files[k - 1].
  std::optional<uint64_t> base_file;
  std::vector<uint64_t> copy_files;
  std::optional<place> durable;  // what it acknowledged last
  // Changes it has not acknowledged: where each ends, and when it was made
  // (at most kMostUnacknowledged; beyond, the last one stands for the rest).
  struct made {
    place end;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<made> unacknowledged;
};

replication_source::replication_source(unique_fd listener, std::string dir, uint64_t epoch,
                                       uint16_t client_port, std::vector<allowed_peer> allow,
                                       metrics& counters)
    : listener_(std::move(listener)),
      dir_(std::move(dir)),
      epoch_(epoch),
      client_port_(client_port),
      allow_(std::move(allow)),
      counters_(counters),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      acknowledged_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

replication_source::~replication_source() { stop(); }

status replication_source::start() {
  if (!stop_fd_ || !acknowledged_)
    return status::failure(std::string("eventfd: ") + std::strerror(errno));
  try {
    acceptor_ = std::thread([this] { accept_loop(); });
  } catch (const std::system_error& failed) {
    return status::failure(std::string("cannot start the replication thread: ") + failed.what());
  }
  return ok_status();
}

void replication_source::stop() {
  if (stopping_.exchange(true)) return;
  if (stop_fd_) signal_fd(stop_fd_.get());
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<link>> links;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    links.swap(links_);
  }
  for (const std::unique_ptr<link>& replica : links)
    if (replica->thread.joinable()) replica->thread.join();
}

// ---------------------------------------------------------------------------
// The store thread's side

void replication_source::file_replaced(uint64_t size,
                                       std::optional<replication::compacted_file> compacted) {
  std::string path = dir_ + "/" + persist::kStoreFileName;
  auto file = std::make_shared<unique_fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto item = std::make_shared<change>();
  item->what = change::kind::replace;
  item->file = file;
  item->size = size;
  item->compacted = compacted;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    file_ = file;
    size_ = size;
    item->file_number = ++file_number_;
  }
  counters_.replication_position_bytes.set(static_cast<double>(size));
  push(item);
}

replication_source::place replication_source::end() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return {file_number_, size_};
}

size_t replication_source::replicas_having(place at) const {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t count = 0;
  for (const std::unique_ptr<link>& replica : links_) {
    if (!replica->registered || !replica->durable) continue;
    const place& has = *replica->durable;
    if (has.file > at.file || (has.file == at.file && has.length >= at.length)) ++count;
  }
  return count;
}

void replication_source::appended(uint64_t offset, std::string_view bytes) {
  auto item = std::make_shared<change>();
  item->offset = offset;
  item->bytes = std::string(bytes);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    size_ = offset + bytes.size();
  }
  counters_.replication_position_bytes.set(static_cast<double>(offset + bytes.size()));
  push(item);
}

void replication_source::compaction_begun(uint64_t offset) {
  auto item = std::make_shared<change>();
  item->what = change::kind::compaction_begun;
  item->offset = offset;
  push(item);
}

void replication_source::push(const std::shared_ptr<const change>& item) {
  size_t bytes = item->bytes.size() + replication::kHeaderBytes;
  std::lock_guard<std::mutex> hold(mutex_);
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  for (const std::unique_ptr<link>& replica : links_) {
    if (!replica->registered || replica->dropped) continue;
    place end{file_number_, size_};
    if (replica->unacknowledged.size() < kMostUnacknowledged) {
      replica->unacknowledged.push_back({end, now});
    } else {
      replica->unacknowledged.back().end = end;
    }
    if (replica->queued_bytes + bytes > queue_bytes_) {
      // Too far behind: dropped, never waited for.
      replica->dropped = true;
      replica->queue.clear();
      replica->queued_bytes = 0;
    } else {
      replica->queue.push_back(item);
      replica->queued_bytes += bytes;
    }
    signal_fd(replica->wake.get());
  }
}

void replication_source::publish_lags() {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<metrics::replica_lag> lags;
  uint64_t largest = 0;
  for (const std::unique_ptr<link>& replica : links_) {
    if (!replica->registered) continue;
    metrics::replica_lag lag;
    lag.replica = replica->peer;
    // Bytes of the current file beyond what it acknowledged of it (all of
    // them while its acknowledged copy is of an earlier file, or none yet).
    const std::optional<place>& has = replica->durable;
    uint64_t behind = size_;
    if (has && has->file == file_number_) behind = size_ > has->length ? size_ - has->length : 0;
    if (has && has->file > file_number_) behind = 0;
    lag.bytes = static_cast<double>(behind);
    if (!replica->unacknowledged.empty()) {
      std::chrono::duration<double> waited = now - replica->unacknowledged.front().at;
      lag.seconds = waited.count();
    }
    largest = std::max(largest, behind);
    lags.push_back(std::move(lag));
  }
  counters_.replica_lag_bytes.set(static_cast<double>(largest));
  counters_.replicas_connected.set(static_cast<double>(lags.size()));
  counters_.set_replica_lags(std::move(lags));
}

// ---------------------------------------------------------------------------
// Accepting

void replication_source::reap_finished() {
  std::list<std::unique_ptr<link>> done;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = links_.begin(); it != links_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::unique_ptr<link>& replica : done) replica->thread.join();
}

void replication_source::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, 1000);
    reap_finished();
    if (stopping_.load()) return;
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    unique_fd socket(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) continue;
    std::string who = peer_text(peer, length);
    if (!peer_allowed(peer, allow_)) {
      refused_peers_.occurred("replication: refused a link from " + who +
                              ": not an allowed address (--replication-allow)");
      continue;
    }
    // Bytes its host leaves unacknowledged for kSendTimeout end the link
    // (the kernel's TCP_USER_TIMEOUT): so a link that died without a word (a
    // host gone, a cut that drops packets) is noticed by an idle primary too:
    // its heartbeats fit the socket's buffer for a long time (so the send
    // time-out below never comes), and the kernel would send them again for
    // some 15 minutes before it gave up.
    int unacknowledged_ms = static_cast<int>(std::chrono::milliseconds(kSendTimeout).count());
    if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms,
                     sizeof unacknowledged_ms) != 0) {
      logging::warning("replication: " + who + ": TCP_USER_TIMEOUT: " + std::strerror(errno) +
                       "; a link that dies silently is noticed late");
    }
    auto replica = std::make_unique<link>();
    replica->socket = std::move(socket);
    replica->peer = who;
    replica->wake = unique_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!replica->wake) continue;
    link* raw = replica.get();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      links_.push_back(std::move(replica));
    }
    try {
      raw->thread = std::thread([this, raw] {
        serve(raw);
        raw->finished.store(true);
      });
    } catch (const std::system_error&) {
      raw->finished.store(true);
    }
  }
}

// ---------------------------------------------------------------------------
// One replica's sender

void replication_source::serve(link* replica) {
  using clock = std::chrono::steady_clock;
  int fd = replica->socket.get();
  clock::time_point hello_deadline = clock::now() + kHelloTimeout;
  // 0. The link's bytes: over TLS once the handshake has verified the peer.
  std::unique_ptr<link_stream> stream;
  if (tls_ != nullptr) {
    result<std::unique_ptr<tls_stream>> made = tls_stream::listen(tls_->current(), fd);
    status shaken = made ? (*made)->handshake(hello_deadline, stop_fd_.get()) : made.error();
    if (!shaken) {
      if (!stopping_.load())
        refused_handshakes_.occurred("replication: refused a link from " + replica->peer + ": " +
                                     shaken.message());
      return;
    }
    refused_handshakes_.ended("replication: TLS handshakes with replicas succeed again");
    stream = std::move(*made);
  } else {
    stream = plain_stream(fd);
  }
  auto wait_for = [&](short events, clock::time_point deadline) {
    for (;;) {
      if (stream->buffered()) return true;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{fd, stream->events(events), 0}, {stop_fd_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
      if (stopping_.load()) return false;
      if ((fds[0].revents & POLLOUT) && !stream->flush()) return false;
      if (ready > 0 && (fds[0].revents & ~POLLOUT) != 0) return true;
    }
  };

  // 1. The hello. (Over TLS it may be held already, read with the handshake.)
  std::string hello;
  while (hello.size() < replication::kHelloBytes) {
    char buffer[replication::kHelloBytes];
    ssize_t n = stream->receive(buffer, replication::kHelloBytes - hello.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(POLLIN, hello_deadline)) return;
      continue;
    }
    if (n <= 0) return;
    hello.append(buffer, static_cast<size_t>(n));
  }
  std::optional<replication::position> from = replication::decode_hello(hello);
  if (!from) {
    refused_peers_.occurred("replication: " + replica->peer +
                            " is not a replica (no hello); closed");
    return;
  }
  refused_peers_.ended("replication: a replica's link was taken again");

  // 2. What it lacks, from the file as it is now; every change after that
  // comes through the queue.
  std::shared_ptr<const unique_fd> file;
  uint64_t end = 0;
  uint64_t file_number = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    file = file_;
    end = size_;
    file_number = file_number_;
    replica->registered = true;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    publish_lags();  // one more connected
  }
  bool suffix = from->offset <= end;
  const char* over = tls_ != nullptr ? " over TLS" : "";
  if (suffix && from->offset > 0) {
    std::optional<uint64_t> crc =
        file && *file ? prefix_checksum(file->get(), from->offset) : std::nullopt;
    suffix = crc && *crc == from->checksum;
  } else if (suffix) {
    suffix = from->checksum == 0;
  }
  std::string out;
  size_t sent = 0;
  std::string port = replication::encode_announcement(
      {client_port_, prompt_, tls_ != nullptr ? tls_client_port_ : uint16_t{0}});
  replication::encode_header(message_type::epoch, epoch_, static_cast<uint32_t>(port.size()), &out);
  out += port;
  uint64_t at = suffix ? from->offset : 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (suffix) {
      replica->base_file = file_number;
    } else {
      replica->copy_files.push_back(file_number);
    }
    // What it lacks now counts as made now, for its lag in seconds.
    if (!suffix || from->offset < end) {
      replica->unacknowledged.push_back(
          {place{file_number, end}, std::chrono::steady_clock::now()});
    }
  }
  if (!suffix) {
    replication::encode_header(message_type::copy, end, 0, &out);
    counters_.replication_full_copies.add();
    logging::info("replication: " + replica->peer + " connected" + over +
                  "; its copy is not a prefix of " +
                  persist::kStoreFileName + ": sending all of it, " + std::to_string(end) +
                  " bytes");
  } else {
    logging::info("replication: " + replica->peer + " connected" + over + " at " +
                  std::to_string(from->offset) + " bytes; sending the " +
                  std::to_string(end - from->offset) + " after them");
  }

  // 3. Send: the file's range [at, end), then the queue, with a heartbeat
  // whenever it falls idle and once a second while it stays so.
  std::string reading(replication::kMostPayloadBytes, '\0');
  std::string acks;
  bool announced_idle = false;
  clock::time_point last_sent = clock::now();
  clock::time_point last_taken = clock::now();
  clock::time_point last_published{};
  std::string why = "its link ended";
  // Where the last compaction_begun sent in this link was (since the last
  // replacement sent): a compaction that began there reaches the replica
  // as compacted, not as a full copy.
  std::optional<uint64_t> compaction_told;
  const std::string too_far_behind = "it fell more than " + std::to_string(queue_bytes_) +
                                     " bytes behind (its queue's bound); it must connect again";
  // Encodes what comes next into out, up to kOutAhead ahead of the socket.
  // False when the link must end (why says so): a replica that was dropped
  // ends here at its next turn, even while its socket takes nothing.
  auto fill = [&]() -> bool {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (replica->dropped) {
        why = too_far_behind;
        return false;
      }
    }
    while (out.size() - sent < kOutAhead) {
      if (at < end) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(reading.size(), end - at));
        ssize_t n = file && *file ? ::pread(file->get(), reading.data(), want,
                                            static_cast<off_t>(at))
                                  : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          why = "its copy could not be read from " + std::string(persist::kStoreFileName);
          return false;
        }
        std::string_view piece(reading.data(), static_cast<size_t>(n));
        if (at + piece.size() < end) piece = piece.substr(0, piece_length(piece));
        replication::encode_header(message_type::append, at, static_cast<uint32_t>(piece.size()),
                                   &out);
        out += piece;
        at += piece.size();
        announced_idle = false;
        continue;
      }
      std::shared_ptr<const change> next;
      uint64_t length_now = 0;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (replica->dropped) {
          why = too_far_behind;
          return false;
        }
        if (!replica->queue.empty()) {
          next = replica->queue.front();
          replica->queue.pop_front();
          replica->queued_bytes -= std::min(replica->queued_bytes,
                                            next->bytes.size() + replication::kHeaderBytes);
        }
        length_now = size_;
      }
      if (!next) {
        if (!announced_idle) {
          replication::encode_header(message_type::heartbeat, length_now, 0, &out);
          announced_idle = true;
        }
        return true;
      }
      announced_idle = false;
      if (next->what == change::kind::sync) {
        replication::encode_header(message_type::synced, next->token, 0, &out);
        continue;
      }
      if (next->what == change::kind::compaction_begun) {
        replication::encode_header(message_type::compaction_begins, next->offset, 0, &out);
        compaction_told = next->offset;
        continue;
      }
      if (next->what == change::kind::replace) {
        {
          std::lock_guard<std::mutex> hold(mutex_);
          replica->copy_files.push_back(next->file_number);
        }
        bool in_step = next->compacted && compaction_told == next->compacted->begun_at;
        compaction_told.reset();
        file = next->file;
        end = next->size;
        if (in_step) {
          // The replica's own compaction gives the new file; it checks it
          // against the size and checksum, and asks for a full copy if it
          // differs.
          at = end;
          std::string payload = replication::encode_compacted(*next->compacted);
          replication::encode_header(message_type::compacted, end,
                                     static_cast<uint32_t>(payload.size()), &out);
          out += payload;
          continue;
        }
        at = 0;
        replication::encode_header(message_type::copy, end, 0, &out);
        counters_.replication_full_copies.add();
        continue;
      }
      std::string_view bytes = next->bytes;
      uint64_t offset = next->offset;
      if (bytes.empty()) replication::encode_header(message_type::append, offset, 0, &out);
      while (!bytes.empty()) {
        size_t n = piece_length(bytes);
        replication::encode_header(message_type::append, offset, static_cast<uint32_t>(n), &out);
        out.append(bytes.data(), n);
        bytes.remove_prefix(n);
        offset += n;
      }
    }
    return true;
  };

  // What the replica sent: acknowledgements (its lag) and syncs (answered
  // after every change already queued for it). False for anything else.
  auto take_messages = [&]() -> bool {
    for (;;) {
      if (acks.size() < replication::kHeaderBytes) return true;
      std::optional<replication::message_header> message =
          replication::decode_header(std::string_view(acks).substr(0, replication::kHeaderBytes));
      bool known = message && ((message->type == message_type::ack && message->payload == 8) ||
                               (message->type == message_type::sync && message->payload == 0));
      if (!known) {
        why = "it sent what a replica does not send";
        return false;
      }
      if (acks.size() < replication::kHeaderBytes + message->payload) return true;
      uint64_t copies = 0;
      for (size_t i = 0; i < message->payload; ++i)
        copies = (copies << 8) | static_cast<unsigned char>(acks[replication::kHeaderBytes + i]);
      acks.erase(0, replication::kHeaderBytes + message->payload);
      std::lock_guard<std::mutex> hold(mutex_);
      if (message->type == message_type::sync) {
        auto marker = std::make_shared<change>();
        marker->what = change::kind::sync;
        marker->token = message->number;
        replica->queue.push_back(marker);
        replica->queued_bytes += replication::kHeaderBytes;
        continue;
      }
      std::optional<uint64_t> of = replica->base_file;
      if (copies > 0) {
        of = copies <= replica->copy_files.size() ? std::optional(replica->copy_files[copies - 1])
                                                  : std::nullopt;
      }
      if (!of) continue;  // still its own file, of no history of this primary's
      replica->durable = place{*of, message->number};
      while (!replica->unacknowledged.empty()) {
        const place& made_to = replica->unacknowledged.front().end;
        if (made_to.file > *of || (made_to.file == *of && made_to.length > message->number)) break;
        replica->unacknowledged.pop_front();
      }
      signal_fd(acknowledged_.get());
    }
  };

  for (;;) {
    if (!fill()) break;
    if (sent == out.size()) {
      out.clear();
      sent = 0;
    }
    short events = POLLIN;
    if (sent < out.size()) events |= POLLOUT;
    bool buffered = stream->buffered();
    pollfd fds[3] = {{fd, stream->events(events), 0},
                     {replica->wake.get(), POLLIN, 0},
                     {stop_fd_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 3, buffered ? 0 : 1000);
    if (stopping_.load()) {
      why = "the server stops";
      break;
    }
    if (ready < 0 && errno != EINTR) break;
    clock::time_point now = clock::now();
    if (fds[1].revents & POLLIN) drain_fd(replica->wake.get());
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || buffered) {
      char buffer[4096];
      ssize_t n = stream->receive(buffer, sizeof buffer);
      if (n == 0) {
        why = "it closed its link";
        break;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        why = "its link failed: " + stream->failure();
        break;
      }
      if (n > 0) acks.append(buffer, static_cast<size_t>(n));
      if (!take_messages()) break;
    }
    if ((fds[0].revents & POLLOUT) && !stream->flush()) {
      why = "its link failed: " + stream->failure();
      break;
    }
    if (sent < out.size() && (fds[0].revents & POLLOUT)) {
      ssize_t n = stream->send(out.data() + sent, out.size() - sent);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        why = "its link failed: " + stream->failure();
        break;
      }
      if (n > 0) {
        sent += static_cast<size_t>(n);
        last_sent = now;
        last_taken = now;
      }
    }
    if (sent < out.size() && now - last_taken > kSendTimeout) {
      why = "it took nothing for " + std::to_string(kSendTimeout.count()) + " s";
      break;
    }
    if (sent == out.size() && now - last_sent >= kHeartbeatEvery) announced_idle = false;
    if (sent == out.size() && now - last_published >= kPublishEvery) {
      last_published = now;
      std::lock_guard<std::mutex> hold(mutex_);
      publish_lags();
    }
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    replica->registered = false;
    replica->durable.reset();
    replica->unacknowledged.clear();
    replica->queue.clear();
    replica->queued_bytes = 0;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    publish_lags();
  }
  logging::info("replication: " + replica->peer + " disconnected: " + why);
}

}  // namespace server
