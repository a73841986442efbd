#include "server/options.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/log.h"
#include "common/version.h"
#include "persist/store_file.h"
#include "server/server.h"

namespace server {
namespace {

constexpr const char kUsage[] =
    "usage: value-server PORT [--listen ADDRESS:PORT]... [OPTION]...\n"
    "       value-server --listen ADDRESS:PORT [--listen ADDRESS:PORT]... [OPTION]...\n"
    "       value-server [OPTION]...     (socket activation: systemd's sockets)\n"
    "       value-server --help | --version\n"
    "\n"
    "Serves a table of numbers over TCP, one request per connection, and keeps\n"
    "it in db.qeldb in the working directory. It listens on PORT on all IPv4\n"
    "interfaces, and on each --listen address; or, started by systemd with\n"
    "sockets (socket activation), on those only, without PORT or --listen.\n"
    "STORE_CIPHER_KEY must hold the store file's cipher key, or\n"
    "STORE_CIPHER_KEY_FILE the path of a file that holds it (readable by its\n"
    "owner only). VALUE_EVALUATORS may set the number of evaluator processes\n"
    "(1 to 64; default: one per processor, at least 2).\n"
    "\n"
    "  --listen ADDRESS:PORT  listen there: 127.0.0.1:7000, [::1]:7000,\n"
    "                         0.0.0.0:7000, [::]:7000 (repeatable)\n"
    "  --metrics ADDRESS:PORT serve the Prometheus metrics page at\n"
    "                         http://ADDRESS:PORT/metrics (off by default)\n"
    "  --load-loose-records   load a hand-edited store file: apply whatever the\n"
    "                         record parser reads instead of refusing a file with\n"
    "                         a line that is not a well-formed record, after\n"
    "                         keeping it as it was (db.qeldb.loose-TIME)\n"
    "  --help                 this text\n"
    "  --version              the version\n";

bool is_option(std::string_view argument) {
  return argument.size() >= 2 && argument[0] == '-' && !(argument[1] >= '0' && argument[1] <= '9');
}

// True when PORT's digits are its port's number, within 1 to 65535 (leading
// zeros aside): not 0, not 70000.
bool is_the_port_itself(std::string_view digits, uint16_t port) {
  size_t first = digits.find_first_not_of('0');
  return port != 0 && first != std::string_view::npos && digits.substr(first) == std::to_string(port);
}

}  // namespace

server_options parse_options(int argc, const char* const* argv, bool sockets_given) {
  server_options options;
  auto usage_error = [&](std::string message) {
    options.what = server_options::action::usage_error;
    options.error = std::move(message);
    return options;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help") {
      options.what = server_options::action::help;
      return options;
    }
    if (argument == "--version") {
      options.what = server_options::action::version;
      return options;
    }
    // --listen and --metrics take an address, as the next argument or
    // after "=".
    std::string_view name = argument.substr(0, argument.find('='));
    if (name == "--listen" || name == "--metrics") {
      std::string_view text;
      if (name.size() < argument.size()) {
        text = argument.substr(name.size() + 1);
      } else if (i + 1 < argc) {
        text = argv[++i];
      } else {
        return usage_error(std::string(name) + " needs ADDRESS:PORT");
      }
      result<listen_address> address = parse_listen_address(text);
      if (!address) return usage_error(std::string(name) + ": " + address.error().message());
      if (name == "--listen") {
        options.listen.push_back(*address);
      } else if (options.metrics) {
        return usage_error("one --metrics only: " + std::string(text));
      } else {
        options.metrics = *address;
      }
    } else if (argument == "--load-loose-records") {
      options.loose_records = true;
    } else if (is_option(argument)) {
      return usage_error("unknown option " + std::string(argument));
    } else if (options.port) {
      return usage_error("one PORT only: " + std::string(argument));
    } else {
      options.port = parse_port(argument);
      if (!options.port) {
        return usage_error("PORT must be a number in decimal digits, not '" +
                           std::string(argument) + "'");
      }
      if (!is_the_port_itself(argument, *options.port)) options.port_from = argument;
    }
  }
  bool asked_for_addresses = options.port || !options.listen.empty();
  if (sockets_given && asked_for_addresses) {
    return usage_error(
        "systemd passed listening sockets: the server listens on those only, and takes no PORT "
        "and no --listen");
  }
  if (!sockets_given && !asked_for_addresses) return usage_error("");
  return options;
}

std::optional<int> answer_without_serving(const server_options& options) {
  switch (options.what) {
    case server_options::action::serve:
      return std::nullopt;
    case server_options::action::help:
      std::fputs(kUsage, stdout);
      return 0;
    case server_options::action::version:
      std::printf("value-server %s\n", build_info::kVersion);
      return 0;
    case server_options::action::usage_error:
      // A mistake is one line; nothing to listen on at all, the usage.
      if (options.error.empty()) {
        std::fputs(kUsage, stderr);
      } else {
        logging::error(options.error + " (see value-server --help)");
      }
      return kExitUsage;
  }
  return kExitUsage;
}

std::string start_line(const std::string& listening, const std::string& metrics,
                       const std::string& store_path, int32_t keys, uint64_t bytes,
                       double load_seconds) {
  std::string metrics_part = metrics.empty() ? "" : "; metrics at http://" + metrics + "/metrics";
  char line[1024];
  std::snprintf(line, sizeof line,
                "version %s; listening on %.300s%.100s; store %.300s: %d keys, %llu bytes, "
                "loaded in %.3f s",
                build_info::kVersion, listening.c_str(), metrics_part.c_str(), store_path.c_str(),
                keys, static_cast<unsigned long long>(bytes), load_seconds);
  return line;
}

std::string working_store_path() {
  std::error_code unknown;
  std::filesystem::path dir = std::filesystem::current_path(unknown);
  return ((unknown ? std::filesystem::path(".") : dir) / persist::kStoreFileName).string();
}

}  // namespace server
