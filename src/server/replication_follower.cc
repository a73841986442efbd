/*
 * Keeps one thread linked to a primary: it connects, says in a hello where the local copy stands,
 * cuts the incoming bytes into messages and queues them for the store thread, and sends
 * acknowledgements and sync requests back. The store thread empties the queue with take and then
 * calls applied, which supplies the position to acknowledge and, after a lost link, lets the next
 * one begin. mutex_ guards the queue, the position and the counters the two threads share. Of the
 * three eventfds, wake_ rouses the store thread, kick_ a running session, and stop_fd_ a session
 * or a pause.
 */
#include "server/replication_follower.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "server/net.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The pause doubles after each failed attempt: 100, 200, 400, 800, 1600, 3200 and then 5000 ms,
// where it stays.
constexpr auto kFirstPause = 100ms;
constexpr auto kLongestPause = 5000ms;
constexpr auto kConnectTimeout = 5s;
// The primary sends at least a heartbeat a second: this much silence is a lost link.
constexpr auto kSilence = 5s;

// An eventfd stays readable until it is read, so a signal sent before the reader polls is not
// lost, and several merge into one. The write can be ignored: a full counter is readable anyway.
void signal_fd(int fd) {
  uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

// "HOST:PORT" or "[V6]:PORT" split; nullopt when it is neither.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:7000"
  // gives "[::1]" and "7000".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // The digit and length tests come first so that std::stoul cannot throw; "70000" passes them and
  // is refused by its range.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535 || std::stoul(port) == 0)
    return std::nullopt;
  if (host.front() == '[') {
    // The size test refuses "[]". The brackets come off because getaddrinfo takes the bare
    // address, "::1".
    if (host.back() != ']' || host.size() < 3) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without brackets, "::1:7000" could be an address alone or an address and a port, so it is
    // refused.
    return std::nullopt;
  }
  return std::make_pair(host, port);
}

// A connected socket to host:port, or the reason why not.
result<unique_fd> connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int failed = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0)
    return status::failure(std::string("cannot resolve ") + host + ": " + ::gai_strerror(failed));
  std::string why = "no address";
  // Tries the addresses in the resolver's order, each with its own kConnectTimeout. `why` is
  // overwritten each time, so the error returned is that of the last address.
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    unique_fd fd(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          at->ai_protocol));
    if (!fd) {
      why = std::strerror(errno);
      continue;
    }
    // On a non-blocking socket EINPROGRESS is the usual answer; the outcome shows in the poll and
    // SO_ERROR below.
    if (::connect(fd.get(), at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = std::strerror(errno);
      continue;
    }
    pollfd wait{fd.get(), POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(
                                     std::chrono::milliseconds(kConnectTimeout).count()));
    int error = 0;
    socklen_t length = sizeof error;
    if (ready <= 0) {
      why = "no answer in time";
      continue;
    }
    // A refused connection also ends the poll, so SO_ERROR has to tell success from failure.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      why = std::strerror(error != 0 ? error : errno);
      continue;
    }
    // Acknowledgements and syncs go out as soon as they are written, not
    // after the ACK of the last (which the primary may delay some 40 ms).
    if (status no_delay = set_no_delay(fd.get()); !no_delay) {
      why = no_delay.message();
      continue;
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return status::failure(why);
}

}  // namespace

replication_follower::replication_follower(std::string primary, metrics& counters)
    : primary_(std::move(primary)),
      counters_(counters),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      kick_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

replication_follower::~replication_follower() { stop(); }

status replication_follower::check_address() {
  std::optional<std::pair<std::string, std::string>> split = split_host_port(primary_);
  if (!split) return status::failure("--replica-of: '" + primary_ + "' is not HOST:PORT");
  host_ = split->first;
  port_ = split->second;
  return ok_status();
}

status replication_follower::start(const replication::position& from) {
  if (status checked = check_address(); !checked) return checked;
  if (!wake_ || !stop_fd_ || !kick_)
    return status::failure(std::string("eventfd: ") + std::strerror(errno));
  // Set without the lock, as the thread that shares it does not exist yet.
  at_ = from;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& failed) {
    return status::failure(std::string("cannot start the replication thread: ") + failed.what());
  }
  return ok_status();
}

void replication_follower::stop() {
  // Just the first call does the work; the destructor's call after an explicit stop returns here.
  if (stopping_.exchange(true)) return;
  // Neither pause nor session reads this eventfd, so once signalled it stays readable and cuts
  // short their later polls too.
  if (stop_fd_) signal_fd(stop_fd_.get());
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void replication_follower::post(stream_item item) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Counting the header gives items without a payload a weight as well. The limit is not enforced
  // here: session checks it before reading, so the queue can pass kFeedBytes by what one read
  // completes.
  feed_bytes_ += item.payload.size() + replication::kHeaderBytes;
  feed_.push_back(std::move(item));
  signal_fd(wake_.get());
}

void replication_follower::take(std::vector<stream_item>* out) {
  uint64_t count;
  // The eventfd is read before the queue is emptied. The other way round, an item posted in
  // between would have its signal swallowed and lie unnoticed until the next one.
  ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
  (void)ignored;
  std::lock_guard<std::mutex> hold(mutex_);
  for (stream_item& item : feed_) {
    // Taken is not yet applied: the count waits here until applied is called, and run does not
    // reconnect before that.
    if (item.what == stream_item::kind::link_lost) ++lost_in_hand_;
    out->push_back(std::move(item));
  }
  feed_.clear();
  feed_bytes_ = 0;
  changed_.notify_all();
}

void replication_follower::applied(const replication::position& at, uint64_t copies_in_link,
                                   bool full_copy, bool drop) {
  std::lock_guard<std::mutex> hold(mutex_);
  at_ = at;
  copies_in_link_ = copies_in_link;
  full_copy_ = full_copy;
  // A later call with drop false does not withdraw the request; run clears it before the next
  // link.
  if (drop) drop_ = true;
  ack_due_ = true;
  // Each link end taken so far now counts as applied, so the store thread must call this after it
  // has handled the whole batch. With 3 links ended, 2 taken and 1 in hand, the count becomes 3
  // and run may go on.
  links_taken_ += lost_in_hand_;
  lost_in_hand_ = 0;
  changed_.notify_all();
  signal_fd(kick_.get());
}

void replication_follower::request_sync(uint64_t token) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Tokens only rise: a request for 5 after one for 7 leaves 7, and requests made between two
  // passes of the session go out as one, the highest.
  sync_wanted_ = std::max(sync_wanted_, token);
  signal_fd(kick_.get());
}

bool replication_follower::pause(std::chrono::milliseconds how_long) {
  // Polling stop_fd_ instead of sleeping lets stop end a pause of up to 5 s at once.
  pollfd wait{stop_fd_.get(), POLLIN, 0};
  ::poll(&wait, 1, static_cast<int>(how_long.count()));
  return !stopping_.load();
}

void replication_follower::run() {
  std::chrono::milliseconds pause_for = kFirstPause;
  logging::repeated_line unreachable(logging::level::warning);
  while (!stopping_.load()) {
    replication::position from;
    {
      // Everything of the last link is applied before the next hello.
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] {
        return stopping_.load() || (feed_.empty() && links_taken_ == links_ended_);
      });
      if (stopping_.load()) return;
      from = at_;
      if (full_copy_) {
        // An offset no file has: the primary sends all of its own.
        from.offset = std::numeric_limits<uint64_t>::max();
        from.checksum = 0;
      }
      // A drop asked for on the last link must not end the new one. The store thread has finished
      // with the old link by now, so no request of its own is lost.
      drop_ = false;
    }
    result<unique_fd> socket = connect_to(host_, port_);
    if (!socket) {
      counters_.replication_reconnects.add();
      unreachable.occurred("cannot reach the primary " + primary_ + ": " +
                           socket.error().message() + "; trying again");
      if (!pause(pause_for)) return;
      pause_for = std::min(pause_for * 2, kLongestPause);
      continue;
    }
    unreachable.ended("reached the primary " + primary_ + " again");
    // Over TLS, nothing is sent before the primary's certificate is verified.
    std::unique_ptr<link_stream> stream;
    if (tls_ != nullptr) {
      result<std::unique_ptr<tls_stream>> made = tls_stream::dial(tls_->current(), socket->get(), host_);
      status shaken = made ? (*made)->handshake(clock_type::now() + kConnectTimeout, stop_fd_.get())
                           : made.error();
      if (!shaken) {
        // A handshake cut short by stop is neither counted nor logged as a refusal.
        if (stopping_.load()) return;
        counters_.replication_reconnects.add();
        refused_.occurred("following " + primary_ + ": the TLS handshake failed: " +
                         shaken.message() + "; trying again");
        socket->reset();
        if (!pause(pause_for)) return;
        pause_for = std::min(pause_for * 2, kLongestPause);
        continue;
      }
      stream = std::move(*made);
    } else {
      stream = plain_stream(socket->get());
      logging::info("following " + primary_ + ": connected; at " + std::to_string(at_.offset) +
                    " bytes of its store file");
    }
    bool heard = session(socket->get(), *stream, tls_ != nullptr);
    // The stream works on the socket's descriptor, so it goes before that is closed.
    stream.reset();
    socket->reset();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // From here links_ended_ is one ahead of links_taken_, which holds the wait at the top of
      // the loop even when the queue is empty, until the store thread has applied the item posted
      // next.
      ++links_ended_;
    }
    stream_item lost;
    lost.what = stream_item::kind::link_lost;
    post(std::move(lost));
    if (stopping_.load()) return;
    counters_.replication_reconnects.add();
    // Only a link that delivered a message resets the back-off, so a primary that accepts and then
    // closes at once is still tried less and less often.
    if (heard) pause_for = kFirstPause;
    if (!pause(pause_for)) return;
    pause_for = std::min(pause_for * 2, kLongestPause);
  }
}

bool replication_follower::session(int fd, link_stream& stream, bool over_tls) {
  replication::position from;
  uint64_t has = 0;  // for the log: the length of its copy
  {
    std::lock_guard<std::mutex> hold(mutex_);
    from = at_;
    has = at_.offset;
    // Tokens are counted afresh for each link: if 7 was asked on the last one, it is sent again
    // here, as its answer may have been lost.
    sync_sent_ = 0;
    if (full_copy_) {
      from.offset = std::numeric_limits<uint64_t>::max();
      from.checksum = 0;
    }
  }
  std::string hello = replication::encode_hello(from);
  pollfd out_ready{fd, POLLOUT, 0};
  // A short send counts as failure, because the unsent rest of the hello is not kept for later.
  if (::poll(&out_ready, 1, 5000) <= 0 ||
      stream.send(hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) {
    logging::warning("following " + primary_ + ": the hello could not be sent");
    return false;
  }
  bool heard = false;
  std::string in;
  std::string why = "the primary closed the link";
  clock_type::time_point last_heard = clock_type::now();
  std::string buffer(size_t{256} << 10, '\0');
  bool drop_now = false;
  clock_type::time_point last_ack{};
  for (;;) {
    bool room;
    bool drop;
    bool ack_due;
    uint64_t ack_at;
    uint64_t copies = 0;
    uint64_t sync = 0;
    {
      // Copies what this pass needs and lets go of the lock before sending, so that a slow network
      // does not hold up the store thread.
      std::lock_guard<std::mutex> hold(mutex_);
      room = feed_bytes_ < kFeedBytes;
      drop = drop_;
      // When it is too early, ack_due_ stays set for a later pass. With prompt off and the last
      // one 40 ms ago, it goes out on the first pass after 100 ms, with the position of that
      // moment, so one acknowledgement can cover several groups.
      ack_due = ack_due_ && (prompt_.load() || clock_type::now() - last_ack >= kAckEvery);
      if (ack_due) {
        ack_due_ = false;
        last_ack = clock_type::now();
      }
      ack_at = at_.offset;
      copies = copies_in_link_;
      // `sync` stays 0 unless a newer token is waiting, so 0 means there is nothing to ask.
      if (sync_wanted_ > sync_sent_) sync = sync_sent_ = sync_wanted_;
    }
    if (drop) {
      why = "the stream did not fit this replica's file";
      break;
    }
    if (ack_due) {
      std::string ack;
      // The header carries the position and the 8-byte payload the number of full copies, highest
      // byte first: 258 is six zero bytes, then 1 and 2.
      replication::encode_header(replication::message_type::ack, ack_at, 8, &ack);
      for (int shift = 56; shift >= 0; shift -= 8)
        ack.push_back(static_cast<char>((copies >> shift) & 0xFF));
      ssize_t n = stream.send(ack.data(), ack.size());
      if (n >= 0 && n != static_cast<ssize_t>(ack.size())) {
        why = "the link failed";  // half a message would break the stream
        break;
      }
    }
    if (sync != 0) {
      std::string ask;
      replication::encode_header(replication::message_type::sync, sync, 0, &ask);
      // Here a send that fails outright ends the link too: sync_sent_ already counts the token as
      // sent, and only a new link sets it back.
      if (stream.send(ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) {
        why = "the link failed";
        break;
      }
    }
    // Bytes the stream already holds do not make the socket readable, so the poll must not wait
    // for them and the receive must run without POLLIN.
    bool buffered = room && stream.buffered();
    // With the queue full, POLLIN is not asked for, so data backs up towards the primary while
    // stop and kick are still noticed.
    pollfd fds[3] = {{fd, stream.events(static_cast<short>(room ? POLLIN : 0)), 0},
                     {stop_fd_.get(), POLLIN, 0},
                     {kick_.get(), POLLIN, 0}};
    // The 50 ms limit matters even on a quiet link: take does not signal kick_, so regained room,
    // a postponed acknowledgement and the primary's silence are noticed by waking up.
    int ready = ::poll(fds, 3, buffered ? 0 : 50);
    if (fds[2].revents & POLLIN) {
      uint64_t count;
      ssize_t ignored = ::read(kick_.get(), &count, sizeof count);
      (void)ignored;
    }
    if (stopping_.load()) break;
    clock_type::time_point now = clock_type::now();
    if ((fds[0].revents & POLLOUT) && !stream.flush()) {
      why = "the link failed: " + stream.failure();
      break;
    }
    if ((ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) || buffered) {
      ssize_t n = stream.receive(buffer.data(), buffer.size());
      if (n == 0) break;
      // EAGAIN and EINTR mean nothing to read this time, not a broken link.
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        why = "the link failed: " + stream.failure();
        break;
      }
      if (n > 0) {
        in.append(buffer.data(), static_cast<size_t>(n));
        last_heard = now;
      }
      size_t used = 0;
      // `in` can hold several messages and the start of another. Whole ones are posted and `used`
      // moves past them; a partial one stays until later reads complete it.
      while (in.size() - used >= replication::kHeaderBytes) {
        std::optional<replication::message_header> header = replication::decode_header(
            std::string_view(in).substr(used, replication::kHeaderBytes));
        if (!header) {
          why = "the primary sent what is not the stream";
          in.clear();
          used = 0;
          // After a bad header there is no telling where the next message starts, so the link must
          // end; the flag is needed because break leaves just the inner loop.
          drop_now = true;
          break;
        }
        if (in.size() - used < replication::kHeaderBytes + header->payload) break;
        stream_item item;
        item.header = *header;
        item.payload = in.substr(used + replication::kHeaderBytes, header->payload);
        used += replication::kHeaderBytes + header->payload;
        if (!heard && over_tls) {
          refused_.ended("following " + primary_ + ": the TLS link is taken again");
          logging::info("following " + primary_ + ": connected over TLS; at " +
                        std::to_string(has) + " bytes of its store file");
        }
        heard = true;
        post(std::move(item));
      }
      if (drop_now) break;
      in.erase(0, used);
    } else if (room && now - last_heard > kSilence) {
      why = "nothing from the primary for " +
            std::to_string(std::chrono::seconds(kSilence).count()) + " s";
      break;
    }
  }
  if (stopping_.load()) {
    logging::info("following " + primary_ + ": the link ends, as this server stops");
  } else if (over_tls && !heard && stream.tls_failed()) {
    refused_.occurred("following " + primary_ + ": the primary refused the TLS link (" +
                      stream.failure() + "); trying again");
  } else {
    logging::warning("following " + primary_ + ": the link was lost (" + why +
                     "); serving evaluations meanwhile, and connecting again");
  }
  return heard;
}

}  // namespace server
