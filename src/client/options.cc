#include "client/options.h"

#include <optional>

#include "client/client.h"
#include "common/command_line.h"

namespace client {
namespace {

enum option_index : size_t { kHelp, kVersion };
constexpr cli::option_spec kOptions[] = {{"help", nullptr}, {"version", nullptr}};

}  // namespace

client_options parse_options(int argc, const char* const* argv) {
  client_options options;
  auto usage_error = [&](std::string message) {
    options.what = client_options::action::usage_error;
    options.error = std::move(message);
    return options;
  };
  result<cli::split_line> line =
      cli::split_command_line(argc, argv, kOptions, cli::option_order::before_operands);
  if (!line) return usage_error(line.error().message());
  if (!line->options.empty()) {
    options.what = line->options.front().spec == kHelp ? client_options::action::help
                                                       : client_options::action::version;
    return options;
  }
  const std::vector<std::string>& operands = line->operands;
  if (operands.empty()) return usage_error("");
  if (operands.size() != 3) {
    return usage_error("takes HOST PORT REQUEST, not " + std::to_string(operands.size()) +
                       (operands.size() == 1 ? " argument" : " arguments"));
  }
  std::optional<uint16_t> port = parse_port(operands[1]);
  if (!port) return usage_error("not a port (1 to 65535): '" + operands[1] + "'");
  options.host = operands[0];
  options.port = *port;
  options.request = operands[2];
  return options;
}

}  // namespace client
