/*
 * Reads the metrics page back as a scraper would and checks what updates do to it. Tests change a
 * metrics object, render it with render_metrics and let samples_of turn the text into a map from
 * sample to value. samples_of carries expectations of its own, so a test that goes through it
 * checks the page's format too. The process tests at the end mostly compare two readings of
 * sample_process around a known change, since this program already has descriptors open and
 * processor time used before they start.
 */
#include "server/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

// When this test program was loaded, by the wall clock.
const std::chrono::system_clock::time_point kLoaded = std::chrono::system_clock::now();

// rfind with position 0 can match only at the start of the name, so "my_process_x" is refused
// although it contains "process_".
bool known_prefix(const std::string& name) {
  for (const char* prefix : {"value_server_", "value_store_", "process_"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The page's sample lines by "name{labels}", after checking the rules of
// the text format that a scraper relies on: every sample belongs to a family
// declared just before it with HELP and TYPE, names are value_server_*,
// value_store_* or process_*, and every histogram's buckets are cumulative
// up to +Inf, which equals _count.
std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  std::string line;
  std::string family;
  std::string type;
  // Families seen so far. A second HELP for one of them fails, so the samples of a family cannot
  // be split into two blocks.
  std::set<std::string> declared;
  uint64_t previous_bucket = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // Position 7 is just past "# HELP ". For "# HELP value_server_keys ..." the next space is at
      // 24, which gives the 17 characters of the name.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(declared.insert(family).second) << "declared twice: " << family;
      EXPECT_TRUE(known_prefix(family)) << family;
      // Forgets the previous family's type, so that a sample between HELP and TYPE fails below
      // instead of passing under the old type. Buckets start over with the family.
      type.clear();
      previous_bucket = 0;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      // The space is compared along with the name: after HELP for value_server_keys, a TYPE line
      // for a longer name such as value_server_keys_x would otherwise pass.
      EXPECT_EQ(line.substr(7, family.size() + 1), family + " ") << line;
      type = line.substr(7 + family.size() + 1);
      continue;
    }
    EXPECT_FALSE(type.empty()) << "a sample before its TYPE: " << line;
    // Splits at the last space, since a label value may hold spaces itself while the sample's
    // value does not.
    size_t space = line.rfind(' ');
    std::string key = line.substr(0, space);
    std::string value = line.substr(space + 1);
    std::string name = key.substr(0, key.find('{'));
    // Only a histogram may have samples named other than its family; the same suffixes under a
    // counter or gauge fail.
    bool belongs = name == family ||
                   (type == "histogram" && (name == family + "_bucket" || name == family + "_sum" ||
                                            name == family + "_count"));
    EXPECT_TRUE(belongs) << line << " under " << family;
    if (name == family + "_bucket") {
      uint64_t count = std::stoull(value);
      // Equal counts are fine, as an empty bucket repeats the one before. The running count is
      // reset only at HELP, so this expects one series of buckets per histogram: a second set of
      // labels would start low again and fail here.
      EXPECT_GE(count, previous_bucket) << line;
      previous_bucket = count;
    }
    if (name == family + "_count") {
      // Needs the +Inf bucket to come before _count. If it is absent, operator[] inserts an empty
      // string, which does not equal the count.
      EXPECT_EQ(samples[family + "_bucket{le=\"+Inf\"}"], value) << family;
    }
    EXPECT_TRUE(samples.emplace(key, value).second) << "twice: " << key;
  }
  return samples;
}

// Each case updates a new metrics object and lists its whole difference from a fresh page. A
// sample that moves without being listed therefore fails the case, just as a listed one that stays
// put does.
TEST(Metrics, EachUpdateMovesItsSample) {
  struct Case {
    const char* name;
    std::function<void(metrics&)> update;
    std::map<std::string, std::string> expected;  // samples that change from the fresh page
  } cases[] = {
      {"a set done",
       [](metrics& m) { m.requests(request_kind::set, request_outcome::done).add(); },
       {{"value_server_requests_total{kind=\"set\",outcome=\"done\"}", "1"}}},
      {"evaluations refused twice",
       [](metrics& m) { m.requests(request_kind::evaluation, request_outcome::refused).add(2); },
       {{"value_server_requests_total{kind=\"evaluation\",outcome=\"refused\"}", "2"}}},
      {"a reset",
       [](metrics& m) { m.resets(reset_reason::save_failed).add(); },
       {{"value_server_resets_total{reason=\"save_failed\"}", "1"}}},
      {"an evaluation stopped",
       [](metrics& m) { m.evaluations(evaluation_outcome::time_limit).add(); },
       {{"value_server_evaluations_total{outcome=\"time_limit\"}", "1"}}},
      {"a restart",
       [](metrics& m) { m.evaluator_restarts(restart_reason::died).add(); },
       {{"value_server_evaluator_restarts_total{reason=\"died\"}", "1"}}},
      {"TLS handshakes, a failed one and reloads",
       [](metrics& m) {
         // The counters are independent of each other. The two failures by reason must not raise
         // the resets themselves: if they did, the reset sample would read 4 rather than the 2
         // added here.
         m.tls_handshakes(true).add();
         m.tls_handshakes(false).add(2);
         m.tls_handshake_failures(handshake_failure::not_tls).add();
         m.tls_handshake_failures(handshake_failure::timeout).add();
         m.resets(reset_reason::tls_handshake).add(2);
         m.tls_reloads(false).add();
       },
       {{"value_server_tls_handshakes_total{resumed=\"yes\"}", "1"},
        {"value_server_tls_handshakes_total{resumed=\"no\"}", "2"},
        {"value_server_tls_handshake_failures_total{reason=\"not_tls\"}", "1"},
        {"value_server_tls_handshake_failures_total{reason=\"timeout\"}", "1"},
        {"value_server_resets_total{reason=\"tls_handshake\"}", "2"},
        {"value_server_tls_reloads_total{outcome=\"failed\"}", "1"}}},
      {"gauges",
       [](metrics& m) {
         // add is relative and set is absolute: 3 and then -1 leave 2 open connections.
         m.open_connections.add(3);
         m.open_connections.add(-1);
         m.keys.set(40);
         m.store_file_bytes.set(1234);
         m.load_seconds.set(0.25);
       },
       {{"value_server_open_connections", "2"},
        {"value_server_keys", "40"},
        {"value_server_store_file_bytes", "1234"},
        {"value_server_load_seconds", "0.25"}}},
      {"a batch of 3 and one of 1000",
       [](metrics& m) {
         // 3 is counted from the bound 4 upwards and 1000 only from 1024, so the cumulative count
         // is 1 up to 512 and then 2. A bucket with a bound below 3 would stay at 0 and so not
         // show up as changed. The sum is 3 + 1000 = 1003.
         m.batch_sets.observe(3);
         m.batch_sets.observe(1000);
       },
       {{"value_server_batch_sets_bucket{le=\"4\"}", "1"},
        {"value_server_batch_sets_bucket{le=\"8\"}", "1"},
        {"value_server_batch_sets_bucket{le=\"16\"}", "1"},
        {"value_server_batch_sets_bucket{le=\"32\"}", "1"},
        {"value_server_batch_sets_bucket{le=\"64\"}", "1"},
        {"value_server_batch_sets_bucket{le=\"128\"}", "1"},
        {"value_server_batch_sets_bucket{le=\"256\"}", "1"},
        {"value_server_batch_sets_bucket{le=\"512\"}", "1"},
        {"value_server_batch_sets_bucket{le=\"1024\"}", "2"},
        {"value_server_batch_sets_bucket{le=\"+Inf\"}", "2"},
        {"value_server_batch_sets_sum", "1003"},
        {"value_server_batch_sets_count", "2"}}},
      {"a sync on a bound and one beyond every bound",
       [](metrics& m) {
         // Bounds are inclusive: 0.001 counts in the bucket le="0.001" itself. 3 is above the last
         // finite bound, 1, so it appears only in +Inf, in the sum and in the count.
         m.sync_seconds.observe(0.001);
         m.sync_seconds.observe(3);
       },
       {{"value_server_sync_seconds_bucket{le=\"0.001\"}", "1"},
        {"value_server_sync_seconds_bucket{le=\"0.002\"}", "1"},
        {"value_server_sync_seconds_bucket{le=\"0.005\"}", "1"},
        {"value_server_sync_seconds_bucket{le=\"0.01\"}", "1"},
        {"value_server_sync_seconds_bucket{le=\"0.02\"}", "1"},
        {"value_server_sync_seconds_bucket{le=\"0.05\"}", "1"},
        {"value_server_sync_seconds_bucket{le=\"0.1\"}", "1"},
        {"value_server_sync_seconds_bucket{le=\"1\"}", "1"},
        {"value_server_sync_seconds_bucket{le=\"+Inf\"}", "2"},
        {"value_server_sync_seconds_sum", "3.001"},
        {"value_server_sync_seconds_count", "2"}}},
      {"a compaction",
       [](metrics& m) {
         // Counting the outcome and observing the duration are separate updates. Only +Inf is
         // expected among the buckets, so 15 seconds must lie beyond every finite bound.
         m.compactions(compaction_outcome::failed).add();
         m.compaction_seconds.observe(15);
       },
       {{"value_server_compactions_total{outcome=\"failed\"}", "1"},
        {"value_server_compaction_seconds_bucket{le=\"+Inf\"}", "1"},
        {"value_server_compaction_seconds_sum", "15"},
        {"value_server_compaction_seconds_count", "1"}}},
      {"a failed save",
       [](metrics& m) { m.note_save(false); },
       {{"value_store_save_failing", "1"}}},
  };
  // Never updated: its page is the baseline that all the cases are compared with.
  metrics fresh;
  std::map<std::string, std::string> before = samples_of(render_metrics(fresh));
  // Every label value is listed, also at zero.
  for (const char* key : {"value_server_requests_total{kind=\"evaluation\",outcome=\"refused\"}",
                          "value_server_resets_total{reason=\"stopping\"}",
                          "value_server_evaluations_total{outcome=\"evaluator_failure\"}",
                          "value_server_evaluator_restarts_total{reason=\"time_limit\"}",
                          "value_server_compactions_total{outcome=\"done\"}",
                          "value_server_tls_handshake_failures_total"
                          "{reason=\"no_client_certificate\"}",
                          "value_server_tls_reloads_total{outcome=\"done\"}"}) {
    // A sample missing from the page reads as an empty string here, not as "0", so absence fails
    // too.
    EXPECT_EQ(before[key], "0") << key;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics m;
    c.update(m);
    std::map<std::string, std::string> after = samples_of(render_metrics(m));
    std::map<std::string, std::string> changed;
    for (const auto& [key, value] : after) {
      // This process's own numbers move by themselves.
      if (key.rfind("process_", 0) == 0) continue;
      // Values are compared as the page's text, not as numbers. A sample that the fresh page lacks
      // reads as empty and so counts as changed.
      if (before[key] != value) changed[key] = value;
    }
    EXPECT_EQ(changed, c.expected);
  }
}

// More threads than a counter has slots, so that some share one; and a
// level that one thread raises and others lower (connections accepted on
// one thread, closed on another) sums to what is open.
TEST(Metrics, UpdatesFromManyThreadsAllCount) {
  metrics m;
  // By this count at least one slot must serve several threads, however threads are spread over
  // slots. With 16 slots, for example, there would be 20 threads and a total of 200,000.
  constexpr int kThreads = static_cast<int>(kCounterSlots) + 4;
  constexpr int kEach = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        m.requests(request_kind::set, request_outcome::done).add();
        m.open_connections.add(1);
        // Observing 1 each time makes the histogram's sum equal its count, so one total serves for
        // all four samples.
        m.batch_sets.observe(1);
      }
    });
  }
  // The page is read only after every thread has ended; a page rendered meanwhile could miss
  // updates still to come.
  for (std::thread& t : threads) t.join();
  std::map<std::string, std::string> samples = samples_of(render_metrics(m));
  std::string total = std::to_string(kThreads * kEach);
  EXPECT_EQ(samples["value_server_requests_total{kind=\"set\",outcome=\"done\"}"], total);
  EXPECT_EQ(samples["value_server_open_connections"], total);
  EXPECT_EQ(samples["value_server_batch_sets_count"], total);
  EXPECT_EQ(samples["value_server_batch_sets_sum"], total);

  // New threads do the lowering, so they take away from a level that they never raised themselves.
  std::vector<std::thread> closers;
  for (int t = 0; t < kThreads / 2; ++t) {
    closers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) m.open_connections.add(-1);
    });
  }
  for (std::thread& t : closers) t.join();
  // The product uses kThreads / 2 as the loop above does, so both round down alike: 21 threads
  // would mean 10 closers, and 210,000 - 100,000 left open.
  EXPECT_EQ(samples_of(render_metrics(m))["value_server_open_connections"],
            std::to_string(kThreads * kEach - kThreads / 2 * kEach));
}

// value_store_save_failing follows the last save; the time of the last
// good one stays until the next good one.
TEST(Metrics, SaveStateFollowsTheLastSave) {
  metrics m;
  // Renders the page anew at each call. The flag stays text, while the time is parsed into a
  // number for the range checks below.
  auto state = [&] {
    std::map<std::string, std::string> samples = samples_of(render_metrics(m));
    return std::make_pair(samples["value_store_save_failing"],
                          std::stod(samples["value_store_last_save_timestamp_seconds"]));
  };
  // Before any save nothing is failing, and the time of the last good save is 0.
  EXPECT_EQ(state(), std::make_pair(std::string("0"), 0.0));
  m.note_save(false);
  EXPECT_EQ(state(), std::make_pair(std::string("1"), 0.0));

  auto unix_now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Two readings of the same wall clock enclose the save. The page must print the time finely
  // enough to stay between them: rounded to whole seconds, 100.7 would fall outside 100.6 to
  // 100.8.
  double before = unix_now();
  m.note_save(true);
  double after = unix_now();
  auto [failing, saved_at] = state();
  EXPECT_EQ(failing, "0");
  EXPECT_GE(saved_at, before);
  EXPECT_LE(saved_at, after);

  // A failure after a good save raises the flag again and leaves the time alone. Exact equality
  // holds because both numbers are parsed from the same printed value.
  m.note_save(false);
  EXPECT_EQ(state(), std::make_pair(std::string("1"), saved_at));
}

// Looks for the start of the label only, so a new version does not break the test. The text format
// wants a line feed after the last line too.
TEST(Metrics, InfoNamesTheVersion) {
  metrics m;
  std::string page = render_metrics(m);
  EXPECT_NE(page.find("value_server_info{version=\""), std::string::npos);
  EXPECT_EQ(page.back(), '\n');
}

// ---------------------------------------------------------------------------
// The process metrics

double process_cpu_now() {
  // A missing reading fails the test but still yields a number, -1, so the caller's arithmetic can
  // go on.
  std::optional<double> seconds = sample_process().cpu_seconds;
  EXPECT_TRUE(seconds.has_value());
  return seconds.value_or(-1);
}

// Uses this much processor time (all of it on this thread), as the kernel
// counts it; false if the wall-clock deadline came first.
bool burn_processor(std::chrono::milliseconds amount) {
  // This clock counts the calling process alone, not its children, so a forked child that burns
  // time measures just its own.
  auto cpu_now = [] {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  auto until = cpu_now() + amount;
  // On a busy machine the process may get little processor time; the wall clock ends the wait
  // then.
  auto give_up = std::chrono::steady_clock::now() + 60s;
  // volatile obliges the compiler to carry out each addition; otherwise it could drop the loop,
  // whose result nobody uses.
  volatile uint64_t sink = 0;
  while (cpu_now() < until) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    for (int i = 0; i < 100'000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  return true;
}

TEST(ProcessMetrics, ThePageHasThemWithTheirTypesAndPlausibleValues) {
  metrics m;
  std::string page = render_metrics(m);
  // The line feed at the end of each string pins the whole type word, not just its beginning.
  for (const char* declared :
       {"# TYPE process_cpu_seconds_total counter\n",
        "# TYPE process_resident_memory_bytes gauge\n", "# TYPE process_open_fds gauge\n",
        "# TYPE process_max_fds gauge\n", "# TYPE process_start_time_seconds gauge\n"}) {
    EXPECT_NE(page.find(declared), std::string::npos) << declared;
  }
  std::map<std::string, std::string> samples = samples_of(page);
  // Turns a missing sample into a failed expectation and -1, where std::stod would throw on the
  // empty text.
  auto value = [&](const char* name) {
    EXPECT_FALSE(samples[name].empty()) << name;
    return samples[name].empty() ? -1.0 : std::stod(samples[name]);
  };
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  // From 1 MiB to 1 TiB, wide enough for any build of this program yet able to catch a wrong unit:
  // 20 MiB given in pages of 4 KiB would read 5120, far below the lower bound.
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_LT(value("process_resident_memory_bytes"), double(1ull << 40));
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit, which is the one that opening a descriptor runs into, not the hard one.
  EXPECT_EQ(value("process_max_fds"), double(limit.rlim_cur));
  EXPECT_GE(value("process_open_fds"), 3);  // standard input, output and error
  EXPECT_LE(value("process_open_fds"), value("process_max_fds"));
  // Started before this program's statics were made, and not long before.
  double loaded = std::chrono::duration<double>(kLoaded.time_since_epoch()).count();
  // The second of slack admits a start time that is rounded. The lower bound catches a wrong
  // origin: seconds since boot, for instance, would be far too small.
  EXPECT_LE(value("process_start_time_seconds"), loaded + 1);
  EXPECT_GT(value("process_start_time_seconds"), loaded - 120);
}

TEST(ProcessMetrics, OpenDescriptorsCountEachOne) {
  // If taking a sample needs a descriptor of its own, it is in every reading and cancels out of
  // the difference.
  std::optional<double> before = sample_process().open_fds;
  ASSERT_TRUE(before.has_value());
  std::vector<int> opened;
  for (int i = 0; i < 5; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A failed open would leave the count short of 5, and a missing reading never equals a number,
  // so both fail here.
  EXPECT_EQ(sample_process().open_fds, *before + 5);
  for (int fd : opened) ::close(fd);
  // Back to the first count, which also shows that taking samples leaves no descriptor open.
  EXPECT_EQ(sample_process().open_fds, *before);
}

// The processor time of this process, then of a child while it runs, and
// the child's still (and only once) after it ended and was waited for.
TEST(ProcessMetrics, ProcessorTimeOfTheProcessAndItsChildren) {
  double start = process_cpu_now();
  ASSERT_TRUE(burn_processor(200ms));
  double own = process_cpu_now();
  // Asks for less than the 200 ms burnt, as the reading may be coarser than the clock that
  // burn_processor uses.
  EXPECT_GE(own - start, 0.15);

  // Through ready the child reports that it has burnt its time; hold keeps it alive until the
  // parent closes its end. Each side closes the ends it does not use: a child still holding
  // hold[1] would never see the end of file that it waits for.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    // The child works on a copy of the test's memory, so a failed expectation would be lost with
    // it. It sends its result as a byte instead and leaves by _exit, without running the test
    // program's exit handlers.
    char byte = burn_processor(300ms) ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::read(hold[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  pollfd said{ready[0], POLLIN, 0};
  char byte = 0;
  // 90 seconds outlast the child's own limit of 60, so a child that ran out of time can still say
  // 'n'. If it dies without a word, the pipe's hang-up ends the poll and the read below gets 0
  // bytes.
  ASSERT_EQ(::poll(&said, 1, 90'000), 1);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  // The child is now blocked on hold, alive and not waited for, so its 300 ms can only come from a
  // reading that includes running children.
  double running = process_cpu_now();
  EXPECT_GE(running - own, 0.25);

  ::close(hold[1]);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ::close(ready[0]);
  double ended = process_cpu_now();
  EXPECT_GE(ended, running);
  // Counting the child both as running and as waited for would add at least its 0.3 seconds again,
  // above this limit. Losing its time at the end would fail the check before.
  EXPECT_LT(ended - running, 0.2) << "the ended child counted twice";
}

}  // namespace
}  // namespace server
