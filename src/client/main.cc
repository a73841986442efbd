// value-client HOST PORT REQUEST: sends one request to a value server and
// prints the reply exactly as received (the command line: client/options.h).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/options.h"
#include "common/version.h"

namespace {

using namespace std::chrono_literals;

// Bounds connecting, and separately the whole exchange after it.
constexpr auto kTimeout = 10s;

constexpr int kExitFailure = 1;  // no connection, reset, time-out, output error
constexpr int kExitUsage = 2;
constexpr int kExitStoredNothing = 3;  // a set request that names no complete key

constexpr const char kUsage[] =
    "usage: value-client HOST PORT REQUEST\n"
    "       value-client --tls-ca FILE [TLS OPTION]... HOST PORT REQUEST\n"
    "       value-client --help | --version\n"
    "\n"
    "Sends REQUEST to the value server at HOST:PORT over one TCP connection\n"
    "(over TLS with --tls-ca) and prints every byte of the reply exactly as\n"
    "received, with no line end added (one is added only when standard output\n"
    "is a terminal).\n"
    "\n"
    "  value-client 127.0.0.1 7000 '|1|2|3|=2.5;'   set: no reply, exit 0 once saved\n"
    "  value-client 127.0.0.1 7000 '|1|2|3|*2'      evaluation: prints the result\n"
    "\n"
    "REQUEST is at most 128 bytes, all the server reads; a longer one is not sent.\n"
    "Options come before HOST; from HOST on, every argument is taken as it is\n"
    "(a REQUEST may start with \"-\"); \"--\" ends the options.\n"
    "\n"
    "  --tls-ca FILE           over TLS: the CA certificates (PEM) that the\n"
    "                          server's certificate must chain to\n"
    "  --tls-cert FILE         the client's certificate (PEM), with --tls-key\n"
    "  --tls-key FILE          its private key (PEM; readable by its owner only)\n"
    "  --tls-server-name NAME  the name the server's certificate must bear\n"
    "                          (default: HOST)\n"
    "  --help                  this text\n"
    "  --version               the version\n"
    "\n"
    "Exits 1 when the connection fails, is reset (for a set: the value was not\n"
    "saved; over TLS also a close without the server's close_notify) or the\n"
    "server does not close it within 10 s; 2 on wrong usage or a\n"
    "request over 128 bytes; 3 when the server took a set request that names no\n"
    "complete key |a|b|c| (any request with \"=\" is a set, so a==b is one too)\n"
    "and so stored nothing.\n";

// Returns the exit code as well as printing, so main can end with one `return fail(...)`. The
// message goes to standard error, which leaves standard output to the reply.
int fail(const std::string& message) {
  std::fprintf(stderr, "value-client: %s\n", message.c_str());
  return kExitFailure;
}

// A mistake is one line; nothing given at all, the usage.
int usage_error(const std::string& message) {
  // parse_options sends an empty message when no operand is left, so `--tls-ca ca.crt` alone also
  // brings up the whole usage text.
  if (message.empty()) {
    std::fputs(kUsage, stderr);
  } else {
    std::fprintf(stderr, "value-client: %s (see value-client --help)\n", message.c_str());
  }
  return kExitUsage;
}

// The server reads one receive of at most kRequestLimit bytes and refuses a
// longer request, so such a request is refused here, before any connection.
int request_too_long(size_t size) {
  std::fprintf(stderr,
               "value-client: the request is %zu bytes, over the %zu bytes the server accepts; "
               "nothing was sent\n",
               size, client::kRequestLimit);
  return kExitUsage;
}

bool write_reply(std::string_view reply) {
  // Written by length, not as a C string, so a zero byte in the reply does not cut it short. A
  // failed write sets the stream's error flag, which the ferror test below reads.
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  // A reply `2.5` ends its line on a terminal but stays three bytes in a pipe or a file. The empty
  // test must stand before back(), which is undefined on an empty view.
  if (::isatty(STDOUT_FILENO) && !reply.empty() && reply.back() != '\n') std::fputc('\n', stdout);
  // stdout may be buffered, so a full disk can show only at the flush; ferror also catches an
  // fwrite that failed earlier, when the flush itself succeeds.
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  client::client_options options = client::parse_options(argc, argv);
  // Only send goes on below the switch, so from there host, port and request are filled in; the
  // other actions end before any connection is made.
  switch (options.what) {
    case client::client_options::action::help:
      std::fputs(kUsage, stdout);
      return 0;
    case client::client_options::action::version:
      std::printf("value-client %s\n", build_info::kVersion);
      return 0;
    case client::client_options::action::usage_error:
      return usage_error(options.error);
    case client::client_options::action::send:
      break;
  }
  std::string_view request = options.request;
  // A request of exactly kRequestLimit bytes passes. `request` is a view into options.request, so
  // options must stay alive and unchanged while it is used.
  if (request.size() > client::kRequestLimit) return request_too_long(request.size());

  std::string error;
  // The exchange below gets a fresh kTimeout, not what connecting left over, so the two limits can
  // add up to 20 s.
  unique_fd connection = client::connect_to(options.host, options.port, kTimeout, &error);
  if (!connection) return fail(error);
  // options.tls holds a value only when parse_options accepted a --tls-ca, so its presence alone
  // picks the transport. The host goes along for TLS because it is the default for the name the
  // certificate must bear.
  client::outcome result =
      options.tls ? client::tls_exchange(connection, options.host, *options.tls, request, kTimeout)
                  : client::exchange(connection, request, kTimeout);
  if (!result.ok) return fail(result.error);
  if (!write_reply(result.reply))
    return fail(std::string("cannot write the reply: ") + std::strerror(errno));
  // Asked only once the exchange has succeeded and the reply is printed: the run worked, yet
  // nothing was saved, so it must not end in 0. `a==b` comes here, as it has a "=" but no key.
  if (client::stores_nothing(request)) {
    std::fputs(
        "value-client: stored nothing: a request with \"=\" is a set, and this one names no "
        "complete key |a|b|c| (an expression cannot use =, ==, ~=, <= or >=)\n",
        stderr);
    return kExitStoredNothing;
  }
  return 0;
}
