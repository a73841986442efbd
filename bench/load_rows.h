// load_rows: what load_bench's parts share: the value server started for a
// part, the plan of an ordinary load against it, two loads at once, and the
// tally of every reply the value server under test gave in the run.
//
// The row format itself (print_load_header, print_load_row) is
// bench_support's. Failures come back as nullopt with a line on standard
// error.
#ifndef VALUE_BENCH_LOAD_ROWS_H_
#define VALUE_BENCH_LOAD_ROWS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"

namespace bench {

// (1, 2, 3) is never set by any part: its reply is "0".
inline constexpr const char kEvaluationRequest[] = "|1|2|3|*2";
inline constexpr const char kEvaluationReply[] = "0";
// The p99 goal of requests beside another load.
inline constexpr int64_t kP99GoalMicros = 5'000;

// A started server and its port.
struct running_target {
  std::unique_ptr<server_child> child;
  uint16_t port = 0;
};

// The value server under test (server_binary()) from `how`, once it has
// said its port within `limit`.
std::optional<running_target> start_value_server(const launch& how,
                                                 std::chrono::milliseconds limit = 10s);
// The same with the default launch, in `dir` (empty: a folder of its own).
std::optional<running_target> start_value_server(const std::string& dir = {},
                                                 std::chrono::milliseconds limit = 10s);

// `clients` clients sending source(n) to a value server for `duration`,
// each reply compared with `expected`.
load_plan value_spec(uint16_t port, request_source source, std::string expected, int clients,
                     std::chrono::milliseconds duration);

// Two loads at once on one server; each result in its own slot.
std::pair<load_result, load_result> run_together(const load_plan& a, const load_plan& b);
// Any number of loads at once; results in the order of the plans.
std::vector<load_result> run_all(const std::vector<load_plan>& plans);

// What the value server under test answered over the whole run, outside the
// requests that are meant to be stopped (runaways).
struct reply_tally {
  uint64_t requests = 0, wrong = 0, error_texts = 0, dropped = 0;
  void add(const load_result& r) {
    requests += r.completed + r.failures();
    wrong += r.wrong;
    error_texts += r.error_texts;
    dropped += r.dropped;
  }
};

// "  0.80x null", a row's note; empty when the ratio is not known (<= 0).
std::string ratio_text(double ratio, const char* versus);

}  // namespace bench

#endif  // VALUE_BENCH_LOAD_ROWS_H_
