// The TLS link stream over a socket pair whose buffers are small: bytes go
// through whole and in order however the socket takes them, in both
// directions, with the receiver reading less than TLS holds (buffered), and
// the end of the stream tells a close_notify from a bare end.
#include "server/link_stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/temp_dir.h"
#include "common/test_certificates.h"
#include "common/unique_fd.h"
#include "server/peer_tls.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct linked {
  temp_dir dir;
  test_certificates made{dir.path()};
  test_identity node = made.issue_node("node", "node", "IP:127.0.0.1");
  std::unique_ptr<peer_tls> tls;
  unique_fd dialling_socket;
  unique_fd listening_socket;
  std::unique_ptr<tls_stream> dialling;
  std::unique_ptr<tls_stream> listening;
};

// Two nodes' streams over a socket pair, handshake done. A socket's send
// buffer is small, so that the socket takes a few KiB at a time.
std::unique_ptr<linked> link_up() {
  auto up = std::make_unique<linked>();
  tls_settings settings;
  settings.certificate_file = up->node.certificate_file;
  settings.key_file = up->node.key_file;
  settings.client_ca_file = up->made.ca_file;
  result<std::unique_ptr<peer_tls>> opened = peer_tls::open(settings);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return nullptr;
  up->tls = std::move(*opened);
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  up->dialling_socket = unique_fd(pair[0]);
  up->listening_socket = unique_fd(pair[1]);
  for (int fd : pair) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  result<std::unique_ptr<tls_stream>> dialling =
      tls_stream::dial(up->tls->current(), pair[0], "127.0.0.1");
  result<std::unique_ptr<tls_stream>> listening = tls_stream::listen(up->tls->current(), pair[1]);
  EXPECT_TRUE(dialling && listening);
  if (!dialling || !listening) return nullptr;
  up->dialling = std::move(*dialling);
  up->listening = std::move(*listening);
  status listened;
  std::thread other([&] { listened = up->listening->handshake(clock_type::now() + 10s); });
  status dialled = up->dialling->handshake(clock_type::now() + 10s);
  other.join();
  EXPECT_TRUE(dialled) << dialled.message();
  EXPECT_TRUE(listened) << listened.message();
  if (!dialled || !listened) return nullptr;
  return up;
}

// Sends all of bytes through stream, waiting for its socket as it asks.
bool send_all(link_stream& stream, int fd, const std::string& bytes) {
  size_t sent = 0;
  clock_type::time_point deadline = clock_type::now() + 30s;
  while (sent < bytes.size() && clock_type::now() < deadline) {
    ssize_t n = stream.send(bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    pollfd wait{fd, stream.events(POLLOUT), 0};
    ::poll(&wait, 1, 5000);
    if ((wait.revents & POLLOUT) && !stream.flush()) return false;
  }
  // What is ciphered but not yet sent goes too.
  while (stream.events(0) != 0 && clock_type::now() < deadline) {
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, 100);
    if (!stream.flush()) return false;
  }
  return sent == bytes.size();
}

// Receives through stream, `piece` bytes at most at a time, until `count`
// bytes or the stream's end.
std::string receive(link_stream& stream, int fd, size_t count, size_t piece) {
  std::string got;
  std::string buffer(piece, '\0');
  clock_type::time_point deadline = clock_type::now() + 30s;
  while (got.size() < count && clock_type::now() < deadline) {
    if (!stream.buffered()) {
      // Long: a stream that held bytes without saying so would stall here.
      pollfd wait{fd, stream.events(POLLIN), 0};
      ::poll(&wait, 1, 5000);
    }
    ssize_t n = stream.receive(buffer.data(), buffer.size());
    if (n == 0) break;
    if (n > 0) got.append(buffer.data(), static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN) break;
  }
  return got;
}

std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed + i / 977) & 0xFF);
  return bytes;
}

TEST(TlsStream, CarriesBytesWholeAndInOrderBothWaysThroughSmallBuffers) {
  std::unique_ptr<linked> up = link_up();
  ASSERT_TRUE(up);
  const std::string down = pattern(3 << 20, 7);  // far more than the backlog and the sockets hold
  const std::string back = pattern(200 << 10, 11);
  std::string received_down;
  std::string received_back;
  bool sent_back = false;
  // The listening side reads 1000 bytes at a time (TLS holds whole records
  // of 16 KiB: the rest waits as buffered) and answers meanwhile.
  std::thread listener([&] {
    received_down = receive(*up->listening, up->listening_socket.get(), down.size(), 1000);
    sent_back = send_all(*up->listening, up->listening_socket.get(), back);
  });
  EXPECT_TRUE(send_all(*up->dialling, up->dialling_socket.get(), down));
  received_back = receive(*up->dialling, up->dialling_socket.get(), back.size(), 64 << 10);
  listener.join();
  EXPECT_TRUE(received_down == down) << received_down.size() << " of " << down.size();
  EXPECT_TRUE(sent_back);
  EXPECT_TRUE(received_back == back) << received_back.size() << " of " << back.size();
}

TEST(TlsStream, ASocketClosedWithoutCloseNotifyIsABareEnd) {
  std::unique_ptr<linked> up = link_up();
  ASSERT_TRUE(up);
  ASSERT_TRUE(send_all(*up->dialling, up->dialling_socket.get(), "the last bytes"));
  up->dialling.reset();  // no close_notify
  up->dialling_socket.reset();
  EXPECT_EQ(receive(*up->listening, up->listening_socket.get(), 1000, 100), "the last bytes");
  char one;
  EXPECT_EQ(up->listening->receive(&one, 1), 0);
  EXPECT_EQ(up->listening->ended(), tls_end::end_of_stream);
  EXPECT_TRUE(up->listening->socket_ended());
}

}  // namespace
}  // namespace server
