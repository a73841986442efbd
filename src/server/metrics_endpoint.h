// The metrics page over HTTP, for --metrics ADDRESS:PORT: a small GET
// handler on a thread of its own, with its own poll(2), apart from the
// connections of the value protocol.
//
//   GET /metrics (or HEAD)   200, Content-Type: text/plain; version=0.0.4
//   another path             404
//   another method           405 (Allow: GET, HEAD)
//   not HTTP/1.0 or 1.1      505; a request line that is not one, 400
//   a head over head_limit   431
// Every answer closes the connection (Connection: close); headers are read
// and ignored, a body is not read. Bounded in every way: at most
// `most_clients` connections at once (further ones wait in the listen
// backlog), at most `head_limit` bytes of request line and headers each,
// and `timeout` per connection from its accept to its close.
//
// The endpoint owns its listener and its thread; the page callback runs on
// that thread, so it must be safe to call from it (render_metrics is).
#ifndef VALUE_SERVER_METRICS_ENDPOINT_H_
#define VALUE_SERVER_METRICS_ENDPOINT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"

namespace server {

struct metrics_endpoint_settings {
  size_t most_clients = 8;
  size_t head_limit = 4096;
  std::chrono::milliseconds timeout{3000};
};

class metrics_endpoint {
 public:
  using page_source = std::function<std::string()>;

  // Serves `listener` (listening, non-blocking) from a new thread; each 200
  // answer's body is page(). A failure if the thread or its wake-up
  // descriptor cannot be made.
  static result<std::unique_ptr<metrics_endpoint>> start(unique_fd listener, page_source page,
                                                         metrics_endpoint_settings settings = {});
  // Stops the thread (closing the connections it holds) and joins it.
  ~metrics_endpoint();
  metrics_endpoint(const metrics_endpoint&) = delete;
  metrics_endpoint& operator=(const metrics_endpoint&) = delete;

 private:
  struct serving;
  explicit metrics_endpoint(std::unique_ptr<serving> state);
  std::unique_ptr<serving> state_;
  std::thread thread_;
};

// The answer to one request head (request line and headers, up to and
// without the empty line), as the table above says; page is called only for
// a 200. For the endpoint, and for tests.
std::string metrics_answer(std::string_view head, const metrics_endpoint::page_source& page);

}  // namespace server

#endif  // VALUE_SERVER_METRICS_ENDPOINT_H_
