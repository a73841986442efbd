#include "server/options.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/version.h"
#include "persist/store_file.h"
#include "server/server.h"

namespace server {
namespace {

constexpr const char kUsage[] =
    "usage: value-server PORT [--load-loose-records]\n"
    "       value-server --help | --version\n"
    "\n"
    "Serves a table of numbers over TCP on PORT (all IPv4 interfaces), one\n"
    "request per connection, and keeps it in db.qeldb in the working directory.\n"
    "STORE_CIPHER_KEY must hold the store file's cipher key, or\n"
    "STORE_CIPHER_KEY_FILE the path of a file that holds it (readable by its\n"
    "owner only). VALUE_EVALUATORS may set the number of evaluator processes\n"
    "(1 to 64; default: one per processor, at least 2, at most 4).\n"
    "\n"
    "  --load-loose-records  load a hand-edited store file: apply whatever the\n"
    "                        record parser reads instead of refusing a file with\n"
    "                        a line that is not a well-formed record, after\n"
    "                        keeping it as it was (db.qeldb.loose-TIME)\n"
    "  --help                this text\n"
    "  --version             the version\n";

bool is_option(std::string_view argument) {
  return argument.size() >= 2 && argument[0] == '-' && !(argument[1] >= '0' && argument[1] <= '9');
}

}  // namespace

server_options parse_options(int argc, const char* const* argv) {
  server_options options;
  bool have_port = false;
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
    if (argument == "--load-loose-records") {
      options.loose_records = true;
    } else if (is_option(argument)) {
      return usage_error("unknown option " + std::string(argument));
    } else if (have_port) {
      return usage_error("one PORT only: " + std::string(argument));
    } else {
      options.port = parse_port(argv[i]);
      have_port = true;
    }
  }
  if (!have_port) return usage_error("");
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
      if (!options.error.empty()) std::fprintf(stderr, "value-server: %s\n", options.error.c_str());
      std::fputs(kUsage, stderr);
      return kExitUsage;
  }
  return kExitUsage;
}

std::string start_line(uint16_t port, const std::string& store_path, int32_t keys, uint64_t bytes,
                       double load_seconds) {
  char line[512];
  std::snprintf(line, sizeof line,
                "value-server %s: listening on port %u; store %.300s: %d keys, %llu bytes, "
                "loaded in %.3f s",
                build_info::kVersion, static_cast<unsigned>(port), store_path.c_str(), keys,
                static_cast<unsigned long long>(bytes), load_seconds);
  return line;
}

std::string working_store_path() {
  std::error_code unknown;
  std::filesystem::path dir = std::filesystem::current_path(unknown);
  return ((unknown ? std::filesystem::path(".") : dir) / persist::kStoreFileName).string();
}

}  // namespace server
