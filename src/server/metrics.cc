/*
 * Renders the server's counters, gauges and histograms as one page of text, and holds the code
 * that sorts an observation into its histogram bucket. Other threads may go on updating the
 * atomics while render_metrics reads them, so two values on a page can come from slightly
 * different moments. For each metric, family writes the HELP and TYPE lines first, then the sample
 * calls append the values through line, all into one string that take hands out at the end. Label
 * texts come from tables indexed by the enumerations' values, so a table and its enumeration must
 * change together.
 */
#include "server/metrics.h"

#include <cassert>
#include <cstdio>
#include <string_view>

#include "common/version.h"

namespace server {
namespace {

// Each table is indexed by its enumeration's numeric value, so the texts must stand in the order
// of the enumerators.
constexpr const char* kRequestKinds[] = {"set", "evaluation"};
constexpr const char* kRequestOutcomes[] = {"done", "reset", "refused", "abandoned"};
constexpr const char* kResetReasons[] = {"too_long",       "save_failed", "receive_timeout",
                                         "send_timeout",   "connection_cap", "stopping",
                                         "not_run",        "reply_budget",   "out_of_memory",
                                         "store_deadline"};
constexpr const char* kEvaluationOutcomes[] = {"reply", "error", "time_limit", "memory_limit",
                                               "evaluator_failure"};
constexpr const char* kRestartReasons[] = {"time_limit", "died", "cancelled"};
constexpr const char* kCompactionOutcomes[] = {"done", "failed"};

// These catch a label added to one side only. They compare sizes, not order: two swapped texts
// would still compile and label each other's counts.
static_assert(std::size(kRequestKinds) == count_of<request_kind>());
static_assert(std::size(kRequestOutcomes) == count_of<request_outcome>());
static_assert(std::size(kResetReasons) == count_of<reset_reason>());
static_assert(std::size(kEvaluationOutcomes) == count_of<evaluation_outcome>());
static_assert(std::size(kRestartReasons) == count_of<restart_reason>());
static_assert(std::size(kCompactionOutcomes) == count_of<compaction_outcome>());

// The page as it is written, with the number formats of the text format.
class page {
 public:
  // Must come before the samples of the same name. The help text is copied in unescaped, so it
  // must hold no line break or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP value_server_";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE value_server_";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // labels: "" or `kind="set",outcome="done"`.
  void sample(std::string_view name, std::string_view labels, uint64_t value) {
    // The largest uint64_t has 20 digits, so 32 bytes leave room for the terminator.
    char number[32];
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(value));
    line(name, labels, number);
  }
  void sample(std::string_view name, std::string_view labels, double value) {
    char number[40];
    // Nine significant digits, in the shorter of plain and exponent form: 0.25 stays 0.25, while
    // 0.00005 becomes 5e-05.
    std::snprintf(number, sizeof number, "%.9g", value);
    line(name, labels, number);
  }
  // Buckets are stored singly, but the text format wants running totals. With bounds 1, 2, 4 and
  // observations 1, 2, 2, 3, the stored 1, 2, 1 come out as 1, 3, 4, and +Inf as 4.
  void histogram_samples(std::string_view name, const histogram& h) {
    uint64_t cumulative = 0;
    std::string bucket = std::string(name) + "_bucket";
    // One step past the last bound on purpose: index bound_count() is the bucket above every
    // bound, and it keeps the preset +Inf label.
    for (size_t i = 0; i <= h.bound_count(); ++i) {
      cumulative += h.in_bucket(i);
      char bound[40] = "+Inf";
      if (i < h.bound_count()) std::snprintf(bound, sizeof bound, "%.9g", h.bound(i));
      sample(bucket, std::string("le=\"") + bound + "\"", cumulative);
    }
    sample(std::string(name) + "_sum", "", h.sum());
    // The count is the running total rather than a second reading, so it equals the +Inf bucket
    // even if observations arrive meanwhile.
    sample(std::string(name) + "_count", "", cumulative);
  }
  // Moves the text out, so it is to be called once, after the last sample.
  std::string take() { return std::move(text_); }

 private:
  void line(std::string_view name, std::string_view labels, const char* value) {
    text_ += "value_server_";
    text_ += name;
    // A metric without labels is written without braces.
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  std::string text_;
};

// N is deduced from both the texts and the counters, so arrays of different lengths do not
// compile. Counters still at zero get a line too.
template <size_t N>
void labelled(page* out, std::string_view name, std::string_view label,
              const char* const (&values)[N], const std::array<counter, N>& counters) {
  for (size_t i = 0; i < N; ++i) {
    out->sample(name, std::string(label) + "=\"" + values[i] + "\"", counters[i].value());
  }
}

}  // namespace

histogram::histogram(std::initializer_list<double> upper_bounds) {
  assert(upper_bounds.size() >= 1 && upper_bounds.size() <= kMostBounds);
  for (double bound : upper_bounds) {
    // Where assertions are compiled out, this keeps a list that is too long from writing past
    // bounds_; the surplus bounds are dropped.
    if (bound_count_ == kMostBounds) break;
    assert(bound_count_ == 0 || bound > bounds_[bound_count_ - 1]);
    bounds_[bound_count_++] = bound;
  }
}

// A value equal to a bound belongs to that bound's bucket, as "le" demands. In batch_sets, 4 stops
// at bound 4 (index 2), 5 goes on to bound 8 (index 3), and 2000 passes all 11 bounds into index
// 11, the +Inf bucket.
void histogram::observe(double value) {
  size_t i = 0;
  while (i < bound_count_ && value > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A separate atomic step from the bucket's, so a page rendered between the two can show the
  // observation counted but not yet in the sum.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Syncs take 0.1 to 10 ms; batches hold 1 to 1,000 sets; compactions take
// 1 ms (a few keys) to about 2 s (ten million): each range lies well inside
// its bounds, with one bucket beyond it on either side.
metrics::metrics()
    : batch_sets{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024},
      sync_seconds{0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 1},
      compaction_seconds{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10} {}

// Reads the private arrays as a friend, because the public accessors that take a label are not
// const and m is.
std::string render_metrics(const metrics& m) {
  page out;
  out.family("info", "gauge", "The server's version, as a label; always 1.");
  // The explicit type is needed: a plain 1 would convert equally well to uint64_t and double, and
  // the call to sample would be ambiguous.
  out.sample("info", std::string("version=\"") + build_info::kVersion + "\"", uint64_t{1});

  out.family("requests_total", "counter",
             "Requests by kind and how they ended: done (a set saved, an evaluation answered), "
             "reset (taken, then reset), refused (over 128 bytes, nothing carried out), "
             "abandoned (its client went first).");
  // Two labels need their own nested loop, as labelled handles only one. All 2 x 4 pairs are
  // written, so each series exists from the first page on.
  for (size_t k = 0; k < count_of<request_kind>(); ++k) {
    for (size_t o = 0; o < count_of<request_outcome>(); ++o) {
      out.sample(
          "requests_total",
          std::string("kind=\"") + kRequestKinds[k] + "\",outcome=\"" + kRequestOutcomes[o] + "\"",
          m.requests_[k][o].value());
    }
  }
  out.family("resets_total", "counter", "Connections the server reset, by reason.");
  labelled(&out, "resets_total", "reason", kResetReasons, m.resets_);

  out.family("batch_sets", "histogram",
             "Sets per saved batch: the sets of one turn, saved with one write and one sync.");
  out.histogram_samples("batch_sets", m.batch_sets);
  out.family("sync_seconds", "histogram", "Time of one save's sync of the store file.");
  out.histogram_samples("sync_seconds", m.sync_seconds);

  out.family("evaluations_total", "counter", "Evaluations by outcome.");
  labelled(&out, "evaluations_total", "outcome", kEvaluationOutcomes, m.evaluations_);
  out.family("evaluator_restarts_total", "counter",
             "Evaluator processes replaced, by reason: time_limit (killed), died (by itself).");
  labelled(&out, "evaluator_restarts_total", "reason", kRestartReasons, m.evaluator_restarts_);

  out.family("open_connections", "gauge", "Client connections open now.");
  // Gauges hold doubles and so take the %.9g overload of sample, while counters print as whole
  // numbers.
  out.sample("open_connections", "", m.open_connections.value());
  out.family("keys", "gauge", "Keys in the store.");
  out.sample("keys", "", m.keys.value());
  out.family("store_file_bytes", "gauge", "Size of the store file db.qeldb in bytes.");
  out.sample("store_file_bytes", "", m.store_file_bytes.value());

  out.family("compactions_total", "counter", "Compactions of the store file, by outcome.");
  labelled(&out, "compactions_total", "outcome", kCompactionOutcomes, m.compactions_);
  out.family("compaction_seconds", "histogram", "Time of one compaction, start to rename.");
  out.histogram_samples("compaction_seconds", m.compaction_seconds);

  out.family("load_seconds", "gauge", "Time the store file's load took at start.");
  out.sample("load_seconds", "", m.load_seconds.value());
  out.family("long_lane_moves_total", "counter",
             "Evaluations that ran past their slice and moved, with their evaluator, to the "
             "long lane (a fresh evaluator took their place).");
  out.sample("long_lane_moves_total", "", m.long_lane_moves.value());
  out.family("evaluator_start_failures_total", "counter",
             "Evaluator processes that could not be started (tried again after a backoff).");
  out.sample("evaluator_start_failures_total", "", m.evaluator_start_failures.value());
  out.family("metrics_pages_total", "counter", "Metrics pages served.");
  out.sample("metrics_pages_total", "", m.metrics_pages.value());
  return out.take();
}

}  // namespace server
