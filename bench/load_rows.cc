/*
 * Starts a value server, builds load plans against its port, and runs such plans side by side on
 * threads. The returned target owns the child process, so a caller keeps it for as long as its
 * loads run.
 */
#include "load_rows.h"

#include <cstdio>
#include <thread>

namespace bench {

std::optional<running_target> start_value_server(const launch& how,
                                                 std::chrono::milliseconds limit) {
  running_target running;
  running.child = std::make_unique<server_child>(how);
  std::optional<uint16_t> port = running.child->wait_for_port(limit);
  if (!port) {
    // The ending and log are read here because returning destroys the child.
    std::fprintf(stderr, "load_bench: value-server did not start (%s): %s\n",
                 running.child->ending().c_str(), running.child->log_text().c_str());
    return std::nullopt;
  }
  running.port = *port;
  return running;
}

std::optional<running_target> start_value_server(const std::string& dir,
                                                 std::chrono::milliseconds limit) {
  launch how{server_binary(), {"0"}};
  how.dir = dir;
  return start_value_server(how, limit);
}

load_plan value_spec(uint16_t port, request_source source, std::string expected, int clients,
                     std::chrono::milliseconds duration) {
  load_plan plan;
  plan.port = port;
  plan.source = std::move(source);
  plan.kind = protocol::closes;
  plan.expected = std::move(expected);
  plan.clients = clients;
  // High enough that the duration normally ends the load: over 10 s it would take 1,000,000
  // requests a second to reach it.
  plan.max_requests = 10'000'000;
  plan.duration = duration;
  return plan;
}

std::pair<load_result, load_result> run_together(const load_plan& a, const load_plan& b) {
  load_result first;
  std::thread other([&] { first = run_load(a); });
  load_result second = run_load(b);
  // `first` is written by the other thread, so it may be read only after this join.
  other.join();
  return {first, second};
}

std::vector<load_result> run_all(const std::vector<load_plan>& plans) {
  // Sized up front so that each thread writes its own element and nothing reallocates meanwhile.
  std::vector<load_result> results(plans.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < plans.size(); ++i)
    threads.emplace_back([&, i] { results[i] = run_load(plans[i]); });
  for (std::thread& thread : threads) thread.join();
  return results;
}

std::string ratio_text(double ratio, const char* versus) {
  if (ratio <= 0) return {};
  char text[64];
  // Longer text is cut to 63 characters.
  std::snprintf(text, sizeof text, "  %.2fx %s", ratio, versus);
  return text;
}

}  // namespace bench
