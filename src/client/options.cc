/*
 * Turns argv into a client_options that says what the program should do. The shared splitter first
 * separates options from operands; then one pass looks for help or version, a second gathers the
 * TLS values, and the operands are checked last. The first mistake found ends the parsing and is
 * reported through the result's action and error text, so the caller must look at the action
 * before it uses the other fields.
 */
#include "client/options.h"

#include <optional>

#include "client/client.h"
#include "common/command_line.h"

namespace client {
namespace {

// The enumerators are positions in kOptions, which the splitter hands back as given_option::index,
// so the two lists must keep the same order.
enum option_index : size_t { kHelp, kVersion, kTlsCa, kTlsCert, kTlsKey, kTlsServerName };
constexpr cli::known_option kOptions[] = {
    {"help", nullptr},          {"version", nullptr},  {"tls-ca", "FILE"},
    {"tls-cert", "FILE"},       {"tls-key", "FILE"},   {"tls-server-name", "NAME"},
};

}  // namespace

client_options parse_options(int argc, const char* const* argv) {
  client_options options;
  // Returns a copy of what was gathered so far: after a bad port, for example, options.tls may
  // already be set.
  auto usage_error = [&](std::string message) {
    options.what = client_options::action::usage_error;
    options.error = std::move(message);
    return options;
  };
  result<cli::split_line> line =
      cli::split_command_line(argc, argv, kOptions, cli::option_order::before_operands);
  if (!line) return usage_error(line.error().message());
  // A pass of its own, so that help or version wins over mistakes in TLS values and operands:
  // `--help --tls-ca=` still gives help. Of the two, the one given first decides. Errors from the
  // splitter have already returned above.
  for (const cli::given_option& given : line->options) {
    if (given.index == kHelp || given.index == kVersion) {
      options.what =
          given.index == kHelp ? client_options::action::help : client_options::action::version;
      return options;
    }
  }
  tls_options tls;
  bool tls_given = false;
  for (const cli::given_option& given : line->options) {
    std::string name = std::string("--") + kOptions[given.index].name;
    // Help and version returned above, so the last branch can only be kTlsServerName. A new option
    // needs its own branch here, or its value lands in server_name.
    std::string& field = given.index == kTlsCa     ? tls.ca_file
                         : given.index == kTlsCert ? tls.certificate_file
                         : given.index == kTlsKey  ? tls.key_file
                                                  : tls.server_name;
    // An empty field means "not given yet" in the tests below, so an empty value has to be
    // refused. With `--tls-ca a --tls-ca b` the second round finds "a" in the field and names "b"
    // in the error.
    if (given.value.empty()) return usage_error(name + " needs a value, not an empty one");
    if (!field.empty()) return usage_error("one " + name + " only: " + given.value);
    field = given.value;
    tls_given = true;
  }
  if (tls_given) {
    if (tls.ca_file.empty())
      return usage_error("TLS needs --tls-ca, the CA of the server's certificate");
    // Unequal when exactly one of the two is missing; both or neither pass.
    if (tls.certificate_file.empty() != tls.key_file.empty())
      return usage_error("--tls-cert and --tls-key go together");
    options.tls = tls;
  }
  const std::vector<std::string>& operands = line->operands;
  if (operands.empty()) return usage_error("");
  if (operands.size() != 3) {
    return usage_error("takes HOST PORT REQUEST, not " + std::to_string(operands.size()) +
                       (operands.size() == 1 ? " argument" : " arguments"));
  }
  // Checked before any operand is stored, so a bad port leaves host and request empty and port 0.
  std::optional<uint16_t> port = parse_port(operands[1]);
  if (!port) return usage_error("not a port (1 to 65535): '" + operands[1] + "'");
  options.host = operands[0];
  options.port = *port;
  options.request = operands[2];
  return options;
}

}  // namespace client
