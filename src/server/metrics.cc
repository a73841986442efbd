/*
 * Collects the server's measurements and turns them into one text page for a Prometheus scrape.
 * Threads record through relaxed atomics (counter_slot picks a counter's slot, observe fills a
 * histogram's bucket, note_save sets two gauges), while the list of replica lags is replaced and
 * copied under a mutex. render_metrics drives the reading side: it appends each family's header
 * and then its samples to a page object, switching the name prefix between sections. For the last
 * section it calls sample_process, which parses /proc afresh for every page; what could not be
 * read there is left out.
 */
#include "server/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "common/version.h"

namespace server {
namespace {

// The texts of this table and the five after it are looked up by an enumeration's numeric value,
// so their order must be the enumerators' order: reset_reason::save_failed is 1 and
// kResetReasons[1] is "save_failed".
constexpr const char* kRequestKinds[] = {"set", "evaluation"};
constexpr const char* kRequestOutcomes[] = {"done", "reset", "refused", "abandoned"};
constexpr const char* kResetReasons[] = {"too_long",       "save_failed", "receive_timeout",
                                         "send_timeout",   "connection_cap", "stopping",
                                         "not_run",        "reply_budget",   "out_of_memory",
                                         "store_deadline", "tls_handshake",
                                         "replica", "sync_replicas"};
constexpr const char* kEvaluationOutcomes[] = {"reply", "error", "time_limit", "memory_limit",
                                               "evaluator_failure"};
constexpr const char* kRestartReasons[] = {"time_limit", "died", "cancelled"};
constexpr const char* kCompactionOutcomes[] = {"done", "failed"};

// These checks compare lengths only. An enumerator added without its text stops the build, but two
// texts in swapped places would compile and label each other's counts.
static_assert(std::size(kRequestKinds) == count_of<request_kind>());
static_assert(std::size(kRequestOutcomes) == count_of<request_outcome>());
static_assert(std::size(kResetReasons) == count_of<reset_reason>());
static_assert(std::size(kEvaluationOutcomes) == count_of<evaluation_outcome>());
static_assert(std::size(kRestartReasons) == count_of<restart_reason>());
static_assert(std::size(kCompactionOutcomes) == count_of<compaction_outcome>());

// The page as it is written, with the number formats of the text format.
class page {
 public:
  // The prefix of the names given from now on.
  void prefix(std::string_view prefix) { prefix_ = prefix; }
  // Must come before the family's samples, under the same prefix, so that the names agree. The
  // help text is copied as it is, so it must hold no line break or backslash, which the format
  // wants escaped.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += prefix_;
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += prefix_;
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // labels: "" or `kind="set",outcome="done"`.
  void sample(std::string_view name, std::string_view labels, uint64_t value) {
    // The largest uint64_t has 20 digits, so the number and its terminator fit.
    char number[32];
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(value));
    line(name, labels, number);
  }
  // With one overload for uint64_t and one for double, a plain int or int64_t argument is
  // ambiguous and does not compile; that is why callers write uint64_t{1}, 1.0 or a cast. Nine
  // significant digits are kept here: 0.00005 comes out as 5e-05.
  void sample(std::string_view name, std::string_view labels, double value) {
    char number[40];
    std::snprintf(number, sizeof number, "%.9g", value);
    line(name, labels, number);
  }
  // Every digit that tells the value apart (a Unix time, a byte count),
  // where "%.9g" would round.
  void exact_sample(std::string_view name, double value) {
    // to_chars writes the shortest text that reads back as the same double, where "%.9g" would
    // turn 1700000000.25 into 1.7e+09. It adds no terminator, so one byte is held back for the one
    // stored below.
    char number[40];
    std::to_chars_result end = std::to_chars(number, number + sizeof number - 1, value);
    *end.ptr = '\0';
    line(name, "", number);
  }
  // The format wants each bucket to include all those below it, while the histogram keeps them
  // apart, so a running total is written. With bounds 1 and 2 and buckets holding 3, 0 and 2, the
  // lines say 3, 3 and 5 (+Inf), and _count says 5. Taking _count from that same total keeps it
  // equal to the +Inf bucket even while other threads observe; _sum is read separately and may
  // already include a newer observation.
  void histogram_samples(std::string_view name, const histogram& h) {
    uint64_t cumulative = 0;
    std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i <= h.bound_count(); ++i) {
      cumulative += h.in_bucket(i);
      // The last pass has i == bound_count(), which has no bound to read, so the initial "+Inf"
      // stays.
      char bound[40] = "+Inf";
      if (i < h.bound_count()) std::snprintf(bound, sizeof bound, "%.9g", h.bound(i));
      sample(bucket, std::string("le=\"") + bound + "\"", cumulative);
    }
    sample(std::string(name) + "_sum", "", h.sum());
    sample(std::string(name) + "_count", "", cumulative);
  }
  // Moves the text out, so this is the last call on a page.
  std::string take() { return std::move(text_); }

 private:
  // The labels go between the braces unescaped: a caller must pass values free of quotes,
  // backslashes and line breaks. Empty labels leave the braces out altogether.
  void line(std::string_view name, std::string_view labels, const char* value) {
    text_ += prefix_;
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  // Only a view is kept, so the text given to prefix() must outlive the page's use of it; string
  // literals do.
  std::string_view prefix_ = "value_server_";
  std::string text_;
};

// N is deduced from both arrays, so a table of texts and an array of counters of different lengths
// do not compile together. Entry i of one names entry i of the other.
template <size_t N>
void labelled(page* out, std::string_view name, std::string_view label,
              const char* const (&values)[N], const std::array<counter, N>& counters) {
  for (size_t i = 0; i < N; ++i) {
    out->sample(name, std::string(label) + "=\"" + values[i] + "\"", counters[i].value());
  }
}

// ---------------------------------------------------------------------------
// This process, from /proc

// A file's text, up to `most` bytes; nullopt when it cannot be read.
std::optional<std::string> read_text(const std::string& path, size_t most = 1 << 20) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  // One read may return only part of a file, so a read of 0 bytes, not a short one, marks the end.
  // The limit is tested between reads.
  while (text.size() < most) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // Has to come before the general error test, or a signal arriving during the read would make
    // the file count as unreadable.
    if (n < 0 && errno == EINTR) continue;
    // An error part of the way through drops what was read, so that callers never parse a text cut
    // short by a failure.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The fields of /proc/PID/stat that are used here (proc(5)); times in
// clock ticks, rss in pages.
struct stat_line {
  char state = '?';
  int64_t parent = 0;
  int64_t user = 0, system = 0;                    // utime, stime: all its threads
  int64_t children_user = 0, children_system = 0;  // cutime, cstime: ended, waited for
  int64_t start = 0;                               // starttime, after boot
  int64_t resident_pages = 0;                      // rss
  int64_t own_and_ended() const { return user + system + children_user + children_system; }
};

// Gives a complete stat_line or nullopt, never one with some fields missing.
std::optional<stat_line> parse_stat(std::string_view text) {
  // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses, so
  // the fields are counted from the last ')'.
  size_t close = text.rfind(')');
  // Asks for the parenthesis, a space and at least the state letter, so that front() below has a
  // character to read. In "7 (a) S" the parenthesis is at 4 and the size is 7: 4 + 3 is not above
  // 7, and "S" is what remains.
  if (close == std::string_view::npos || close + 3 > text.size()) return std::nullopt;
  text.remove_prefix(close + 2);
  stat_line line;
  line.state = text.front();
  text.remove_prefix(1);
  // Fields 4 (ppid) to 24 (rss).
  std::array<int64_t, 21> fields{};
  // from_chars does not skip spaces itself, hence the inner loop. A line with fewer than 21
  // numbers left runs into an empty text, which from_chars reports as an error. Reading on past
  // field 24 would need another type: field 25 (rsslim) is unsigned and may not fit an int64_t.
  for (int64_t& field : fields) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), field);
    if (read.ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(read.ptr - text.data()));
  }
  // Lets the lines below use proc(5)'s numbering: field(14) is fields[10]. Valid for 4 to 24 only.
  auto field = [&](size_t number) { return fields[number - 4]; };
  line.parent = field(4);
  line.user = field(14);
  line.system = field(15);
  line.children_user = field(16);
  line.children_system = field(17);
  line.start = field(22);
  line.resident_pages = field(24);
  return line;
}

// Also nullopt when the process has ended since its number was listed, which callers must expect
// for children.
std::optional<stat_line> read_stat(const std::string& path) {
  std::optional<std::string> text = read_text(path, 4096);
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

// The numeric names in a folder of /proc ("/proc/self/task", "/proc/self/fd"),
// leaving out the descriptor that reads it.
std::vector<std::string> numbered_entries(const char* folder) {
  // A folder that cannot be opened gives an empty list, the same as one without numeric names; a
  // caller that must tell them apart has to check first, as sample_process does.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return names;
  std::string own = std::to_string(::dirfd(dir));
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // Drops "." and ".." along with other names that are not plain numbers.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (name != own) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Clock ticks of the children still running, as they would be added to
// this process's cutime and cstime once waited for: their own time and
// that of their ended children. A child being waited for already ('X') is
// left out, as is a number reused by a process that is not a child.
int64_t running_children_ticks() {
  // The kernel lists children under the thread that created them, so every thread's list is gone
  // through. A list that cannot be read adds nothing, and the total is then too low rather than
  // absent.
  int64_t ticks = 0;
  const int64_t self = ::getpid();
  for (const std::string& task : numbered_entries("/proc/self/task")) {
    std::optional<std::string> children = read_text("/proc/self/task/" + task + "/children");
    if (!children) continue;
    std::string_view rest = *children;
    while (!rest.empty()) {
      // Cuts one number off the front. For "12 34 " the passes give "12" and then "34", and the
      // rest is empty; without a space at the end, the npos case takes all that is left.
      size_t end = rest.find(' ');
      std::string_view pid = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (pid.empty()) continue;
      std::optional<stat_line> child = read_stat("/proc/" + std::string(pid) + "/stat");
      // A zombie ('Z') is still counted: it has ended but has not been waited for, so its time is
      // not yet in this process's cutime and cstime.
      if (!child || child->state == 'X' || child->state == 'x' || child->parent != self) continue;
      ticks += child->own_and_ended();
    }
  }
  return ticks;
}

// "btime" of /proc/stat: the boot's Unix time.
std::optional<int64_t> boot_time() {
  std::optional<std::string> text = read_text("/proc/stat");
  if (!text) return std::nullopt;
  // The leading line break ties the match to the start of a line; the 7 added below is the length
  // of this search text.
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  int64_t seconds = 0;
  const char* from = text->data() + at + 7;
  if (std::from_chars(from, text->data() + text->size(), seconds).ec != std::errc())
    return std::nullopt;
  return seconds;
}

}  // namespace

// `next` is shared by all threads, while `slot` is worked out once per thread and then kept, so
// later calls touch no shared data. With 16 slots the seventeenth thread gets 16 % 16 = 0 and
// shares with the first. Relaxed order is enough, as only the handing out of numbers has to be
// atomic.
size_t counter_slot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kCounterSlots;
  return slot;
}

histogram::histogram(std::initializer_list<double> upper_bounds) {
  assert(upper_bounds.size() >= 1 && upper_bounds.size() <= kMostBounds);
  for (double bound : upper_bounds) {
    // The assertions are gone in a build with NDEBUG; this test still keeps the writes inside
    // bounds_, dropping the surplus bounds.
    if (bound_count_ == kMostBounds) break;
    assert(bound_count_ == 0 || bound > bounds_[bound_count_ - 1]);
    bounds_[bound_count_++] = bound;
  }
}

// Bounds are inclusive, as the format's "le" demands: with bounds 1, 2 and 4, the value 2 stops at
// index 1 and 3 goes to index 2. A value above them all ends at bound_count_, the extra element of
// buckets_. The two adds are separate, so a reader may see one without the other.
void histogram::observe(double value) {
  size_t i = 0;
  while (i < bound_count_ && value > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Syncs take 0.1 to 10 ms; batches hold 1 to 1,000 sets; compactions take
// 1 ms (a few keys) to about 2 s (ten million): each range lies well inside
// its bounds, with one bucket beyond it on either side.
metrics::metrics()
    : batch_sets{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024},
      sync_seconds{0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 1},
      compaction_seconds{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10} {}

// A failed save leaves the timestamp alone, so the page can show that saving fails and, beside it,
// when it last worked.
void metrics::note_save(bool saved) {
  save_failing.set(saved ? 0 : 1);
  if (saved) {
    last_save_timestamp.set(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
}

process_sample sample_process() {
  process_sample sample;
  // sysconf returns -1 on failure, which the tests for > 0 further down turn into empty fields.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page_size = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // A child waited for between this process's two readings moves its time
  // from the children's sum to cutime and cstime, and would be counted
  // twice or not at all: the sum is taken again until both readings agree.
  std::optional<stat_line> self;
  int64_t children = 0;
  // Example: a running child has used 50 ticks. If it is counted in the children's sum and then
  // waited for, the second reading holds those 50 in cutime and cstime too, making 100. The first
  // reading lacks them, so the two differ and the round is repeated. After four rounds the last
  // figures are used even if they still differ, which bounds the work when children end
  // constantly.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::optional<stat_line> before = read_stat("/proc/self/stat");
    children = running_children_ticks();
    self = read_stat("/proc/self/stat");
    if (!before || !self) break;
    if (before->children_user + before->children_system ==
        self->children_user + self->children_system)
      break;
  }
  if (self && tick > 0) {
    // With 100 ticks a second, 250 ticks of its own and ended children plus 50 of running ones
    // give 3 seconds.
    sample.cpu_seconds = static_cast<double>(self->own_and_ended() + children) / tick;
    // The kernel gives the start in ticks after boot, so the boot's Unix time has to be added:
    // started 500 ticks after a boot at 1000000, at 100 ticks a second, is 1000005.
    if (std::optional<int64_t> boot = boot_time())
      sample.start_time_seconds =
          static_cast<double>(*boot) + static_cast<double>(self->start) / tick;
  }
  if (self && page_size > 0)
    sample.resident_bytes = static_cast<double>(self->resident_pages) * page_size;
  // Without this test an unreadable folder would be reported as 0 open descriptors, since
  // numbered_entries returns an empty list for it.
  if (::access("/proc/self/fd", R_OK) == 0)
    sample.open_fds = static_cast<double>(numbered_entries("/proc/self/fd").size());
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) sample.max_fds = static_cast<double>(limit.rlim_cur);
  return sample;
}

// Reads live values while other threads keep updating them. The format wants a family's samples
// together below its header, so each family is finished before the next is begun; keep to that
// when adding one.
std::string render_metrics(const metrics& m) {
  page out;
  out.family("info", "gauge", "The server's version, as a label; always 1.");
  out.sample("info", std::string("version=\"") + build_info::kVersion + "\"", uint64_t{1});

  out.family("requests_total", "counter",
             "Requests by kind and how they ended: done (a set saved, an evaluation answered), "
             "reset (taken, then reset), refused (over 128 bytes, nothing carried out), "
             "abandoned (its client went first).");
  // Writes all eight combinations: k = 0 with o = 1 gives kind="set",outcome="reset".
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

  out.family("tls_handshakes_total", "counter",
             "TLS handshakes that ended well: resumed from a session ticket (yes) or full (no).");
  // The index is the one tls_handshakes(bool) uses: 0 for a full handshake, 1 for a resumed one.
  out.sample("tls_handshakes_total", "resumed=\"no\"", m.tls_handshakes_[0].value());
  out.sample("tls_handshakes_total", "resumed=\"yes\"", m.tls_handshakes_[1].value());
  out.family("tls_handshake_failures_total", "counter",
             "TLS handshakes that failed, by reason (timeout: not ended within the receive "
             "time-out); each connection is reset.");
  // Index i holds reason i + 1, mirroring the - 1 in tls_handshake_failures(), because "none" has
  // no counter.
  for (size_t i = 0; i < kHandshakeFailureReasons; ++i) {
    out.sample("tls_handshake_failures_total",
               std::string("reason=\"") +
                   handshake_failure_name(static_cast<handshake_failure>(i + 1)) + "\"",
               m.tls_handshake_failures_[i].value());
  }
  out.family("tls_reloads_total", "counter",
             "Reloads of the TLS certificate, key and clients' CA (SIGHUP): done, or failed "
             "with the old ones kept.");
  // Here 0 stands for done and 1 for failed, as tls_reloads(bool) stores them: the opposite sense
  // to the handshakes above, where true is 1.
  out.sample("tls_reloads_total", "outcome=\"done\"", m.tls_reloads_[0].value());
  out.sample("tls_reloads_total", "outcome=\"failed\"", m.tls_reloads_[1].value());

  out.family("batch_sets", "histogram",
             "Sets per saved batch: the sets of one turn, saved with one write and one sync.");
  out.histogram_samples("batch_sets", m.batch_sets);
  out.family("sync_seconds", "histogram", "Time of one save's sync of the store file.");
  out.histogram_samples("sync_seconds", m.sync_seconds);

  out.family("evaluations_total", "counter", "Evaluations by outcome.");
  labelled(&out, "evaluations_total", "outcome", kEvaluationOutcomes, m.evaluations_);
  out.family("evaluator_restarts_total", "counter",
             "Evaluator processes replaced, by reason: time_limit (stopped at its time limit, or "
             "killed by the wall-clock bounds), died (ended or broke its channel, by itself or "
             "killed from outside), cancelled (stopped because its client had gone).");
  labelled(&out, "evaluator_restarts_total", "reason", kRestartReasons, m.evaluator_restarts_);

  out.family("open_connections", "gauge", "Client connections open now.");
  // The slots are summed one after another while threads add to them, so a page may be off by
  // connections that opened or closed meanwhile. The cast picks the double overload.
  out.sample("open_connections", "", static_cast<double>(m.open_connections.value()));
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

  // Without a role the replication families are absent from the page altogether, not shown at
  // zero.
  if (m.replication_role.value() != 0) {
    bool replica = m.replication_role.value() == 2;
    out.family("replication_role", "gauge",
               "1 for the role this server has in replication (primary or replica).");
    out.sample("replication_role", replica ? "role=\"replica\"" : "role=\"primary\"", 1.0);
    out.family("replication_epoch", "gauge",
               "The epoch (term) this primary serves, or the one of the primary this replica "
               "follows.");
    out.sample("replication_epoch", "", m.replication_epoch.value());
    out.family("replication_tls", "gauge",
               "1 when the replication link is TLS (the server has a TLS certificate and key), "
               "0 when it is plain TCP.");
    out.sample("replication_tls", "", m.replication_tls.value());
    out.family("replication_position_bytes", "gauge",
               "Length in bytes of the store file as replicated: the primary's durable length, "
               "or how far the replica's own copy goes.");
    out.sample("replication_position_bytes", "", m.replication_position_bytes.value());
    out.family("replica_lag_bytes", "gauge",
               "Bytes of the primary's store file that a replica does not have durably yet: "
               "on a primary each replica's, by its address, on a replica its own.");
    // Copied once, so that the bytes and the seconds below speak of the same replicas, and so that
    // the lock is not held while text is built.
    std::vector<metrics::replica_lag> lags = m.replica_lags();
    if (replica) {
      out.sample("replica_lag_bytes", "", m.replica_lag_bytes.value());
    } else {
      // Two passes over the list, because the seconds belong under their own header. With no
      // replicas both headers stand without samples. The replica_lag_bytes gauge, a primary's
      // largest lag, is rendered only on a replica.
      for (const metrics::replica_lag& lag : lags)
        out.sample("replica_lag_bytes", "replica=\"" + lag.replica + "\"", lag.bytes);
      out.family("replica_lag_seconds", "gauge",
                 "Seconds since the oldest change of the store file that a replica has not "
                 "acknowledged (0 when it has them all), by its address.");
      for (const metrics::replica_lag& lag : lags)
        out.sample("replica_lag_seconds", "replica=\"" + lag.replica + "\"", lag.seconds);
    }
    out.family("replication_full_copies_total", "counter",
               "Full copies of the store file: sent (primary) or taken (replica).");
    out.sample("replication_full_copies_total", "", m.replication_full_copies.value());
    if (replica) {
      out.family("replication_reconnects_total", "counter",
                 "Links to the primary that were lost or could not be made.");
      out.sample("replication_reconnects_total", "", m.replication_reconnects.value());
      out.family("replica_caught_up", "gauge",
                 "1 while this replica's store file is as long as the primary's last said.");
      out.sample("replica_caught_up", "", m.replica_caught_up.value());
    } else {
      out.family("replicas_connected", "gauge", "Replicas this primary is sending to now.");
      out.sample("replicas_connected", "", m.replicas_connected.value());
    }
  }

  // Holds for every family and sample from here to the next prefix() call, so a family placed in
  // the wrong section gets the wrong name.
  out.prefix("value_store_");
  out.family("save_failing", "gauge",
             "1 while saving the store file fails (the last save tried failed), 0 once a save "
             "succeeds.");
  out.sample("save_failing", "", m.save_failing.value());
  out.family("last_save_timestamp_seconds", "gauge",
             "Unix time of the last successful save of the store file; 0 until the first save "
             "since start.");
  out.exact_sample("last_save_timestamp_seconds", m.last_save_timestamp.value());

  out.prefix("process_");
  process_sample process = sample_process();
  if (process.cpu_seconds) {
    // A counter never goes back, whatever a reading of /proc met.
    double shown = m.cpu_seconds_shown_.load(std::memory_order_relaxed);
    // Raises the stored maximum to this reading unless it is already as high. On failure the
    // exchange reloads `shown`, so the test runs again on the current value: with a reading of
    // 12.7, if another page has just stored 13.0, the loop ends with 13.0 in `shown`.
    while (*process.cpu_seconds > shown &&
           !m.cpu_seconds_shown_.compare_exchange_weak(shown, *process.cpu_seconds,
                                                       std::memory_order_relaxed)) {
    }
    out.family("cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds: the server process (all its "
               "threads) and its child processes, the evaluators and a compaction, both those "
               "still running and those ended.");
    // After a successful exchange `shown` still holds the older, lower value, so the larger of the
    // two is needed: stored 12.5 and read 12.7 gives 12.7, while stored 12.5 and read 12.3 gives
    // 12.5.
    out.exact_sample("cpu_seconds_total", std::max(shown, *process.cpu_seconds));
  }
  // A missing reading drops the family with its header, since a 0 would pass for a measured value.
  if (process.resident_bytes) {
    out.family("resident_memory_bytes", "gauge",
               "Resident memory size in bytes of the server process (without its children).");
    out.exact_sample("resident_memory_bytes", *process.resident_bytes);
  }
  if (process.open_fds) {
    out.family("open_fds", "gauge", "Number of open file descriptors of the server process.");
    out.exact_sample("open_fds", *process.open_fds);
  }
  if (process.max_fds) {
    out.family("max_fds", "gauge",
               "Maximum number of open file descriptors (the soft limit RLIMIT_NOFILE).");
    out.exact_sample("max_fds", *process.max_fds);
  }
  if (process.start_time_seconds) {
    out.family("start_time_seconds", "gauge",
               "Start time of the server process since unix epoch in seconds.");
    out.exact_sample("start_time_seconds", *process.start_time_seconds);
  }
  return out.take();
}

// Replaces the whole list, so a replica missing from the new one disappears from the next page.
void metrics::set_replica_lags(std::vector<replica_lag> lags) {
  std::lock_guard<std::mutex> hold(lags_mutex_);
  lags_ = std::move(lags);
}

std::vector<metrics::replica_lag> metrics::replica_lags() const {
  // The returned copy is made before the lock is released, so a caller gets one complete list,
  // never a mixture of two.
  std::lock_guard<std::mutex> hold(lags_mutex_);
  return lags_;
}

}  // namespace server
