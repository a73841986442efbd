// The server's command line, and the line it writes to standard error once it
// serves.
//
//   value-server PORT [--load-loose-records]   (the option may also come first)
//   value-server --help | --version
//
// PORT is read as parse_port reads it (server.h). An argument that starts
// with "-" and a character other than a digit is an option; an unknown one,
// a second PORT or none at all is a usage error.
#ifndef VALUE_SERVER_OPTIONS_H_
#define VALUE_SERVER_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace server {

struct server_options {
  enum class action { serve, help, version, usage_error };
  action what = action::serve;
  uint16_t port = 0;
  bool loose_records = false;  // --load-loose-records: store_file::set_loose_records
  std::string error;           // for usage_error: what was wrong; empty when no PORT was given
};

server_options parse_options(int argc, const char* const* argv);

// For every action but serve: writes the help, the version or the usage
// error (standard output for the first two, standard error for the last) and
// returns the exit status. nullopt for serve.
std::optional<int> answer_without_serving(const server_options& options);

// "value-server 1.1.0: listening on port 7000; store /srv/db.qeldb: 40 keys,
// 1234 bytes, loaded in 0.004 s". Tests and scripts find the port after
// "listening on port ".
std::string start_line(uint16_t port, const std::string& store_path, int32_t keys, uint64_t bytes,
                       double load_seconds);

// The store file in the working directory, as an absolute path when the
// working directory is known.
std::string working_store_path();

}  // namespace server

#endif  // VALUE_SERVER_OPTIONS_H_
