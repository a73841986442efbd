// value-client's command line:
//
//   value-client [TLS OPTION]... [--] HOST PORT REQUEST
//   value-client --help | --version
//   TLS OPTION: --tls-ca FILE, --tls-cert FILE, --tls-key FILE,
//               --tls-server-name NAME
//
// --tls-ca makes the exchange one over TLS (client::tls_exchange), the
// server's certificate verified against the CA certificates of FILE; the
// others need it. --tls-cert and --tls-key come together (the client's
// certificate and key). --tls-server-name is the name the server's
// certificate must bear (default: HOST). Each may be given once.
//
// The syntax is getopt_long's (common/command_line.h), with the options
// before HOST only: from HOST on every argument is taken as it is, so a
// REQUEST that starts with "-" ("-|1|2|3|") needs no "--". PORT is
// client::parse_port's (1 to 65535 in decimal digits). Any other number of
// arguments, an unknown option or a bad PORT is a usage error, with one line
// that names it; nothing given at all is one too, with an empty error (the
// caller prints the usage).
#ifndef VALUE_CLIENT_OPTIONS_H_
#define VALUE_CLIENT_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"

namespace client {

struct client_options {
  enum class action { send, help, version, usage_error };
  action what = action::send;
  std::string host;
  uint16_t port = 0;
  std::string request;  // as given: its length is checked by the caller
  std::optional<tls_options> tls;  // over TLS: --tls-ca and the others
  std::string error;    // for usage_error: what was wrong; empty when nothing was given
};

client_options parse_options(int argc, const char* const* argv);

}  // namespace client

#endif  // VALUE_CLIENT_OPTIONS_H_
