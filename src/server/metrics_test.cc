/*
 * Tests the metrics through the text that render_metrics makes of them. samples_of turns a page
 * into a map from sample to value and checks the format on the way, so a test that uses it checks
 * the layout as well. The first test compares the page after one update with that of an untouched
 * object, the second updates one object from several threads, and the last looks at the version
 * line and the end of the page.
 */
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

// The page's sample lines by "name{labels}", after checking the rules of
// the text format that a scraper relies on: every sample belongs to a family
// declared just before it with HELP and TYPE, names are value_server_*, and
// every histogram's buckets are cumulative up to +Inf, which equals _count.
std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  std::string line;
  // The family and type that the latest HELP and TYPE lines declared; the samples that follow are
  // checked against them.
  std::string family;
  std::string type;
  std::set<std::string> declared;
  uint64_t previous_bucket = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The name starts after the 7 characters of "# HELP " and runs to the next space: "# HELP
      // value_server_keys Text" gives "value_server_keys".
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(declared.insert(family).second) << "declared twice: " << family;
      EXPECT_EQ(family.rfind("value_server_", 0), 0u) << family;
      // Cleared so that a sample between a HELP and its TYPE fails below, instead of passing under
      // the type of the family before.
      type.clear();
      previous_bucket = 0;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      // Compared with the space after it, so that a longer name that merely starts with the
      // family's does not match.
      EXPECT_EQ(line.substr(7, family.size() + 1), family + " ") << line;
      type = line.substr(7 + family.size() + 1);
      continue;
    }
    EXPECT_FALSE(type.empty()) << "a sample before its TYPE: " << line;
    // The last space, so that a space inside a label's value stays in the key.
    size_t space = line.rfind(' ');
    std::string key = line.substr(0, space);
    std::string value = line.substr(space + 1);
    // Without labels, find gives npos and the whole key is the name.
    std::string name = key.substr(0, key.find('{'));
    // The three suffixes count as part of the family only for a histogram; a counter's sample must
    // carry the family's exact name.
    bool belongs = name == family ||
                   (type == "histogram" && (name == family + "_bucket" || name == family + "_sum" ||
                                            name == family + "_count"));
    EXPECT_TRUE(belongs) << line << " under " << family;
    if (name == family + "_bucket") {
      uint64_t count = std::stoull(value);
      // The counts may stay level but not fall. previous_bucket restarts only at a HELP line, so
      // this expects one series of buckets per family; a second one under other labels would start
      // lower and fail.
      EXPECT_GE(count, previous_bucket) << line;
      previous_bucket = count;
    }
    if (name == family + "_count") {
      // Needs the +Inf bucket to come before _count. If it is missing, the lookup makes an empty
      // string, which does not equal the count, so the check fails.
      EXPECT_EQ(samples[family + "_bucket{le=\"+Inf\"}"], value) << family;
    }
    // emplace refuses a key that is already there, which reveals a sample printed twice.
    EXPECT_TRUE(samples.emplace(key, value).second) << "twice: " << key;
  }
  return samples;
}

TEST(Metrics, EachUpdateMovesItsSample) {
  struct Case {
    const char* name;
    std::function<void(metrics&)> update;
    // Must be complete: a sample that changes without being listed fails the case, as does a
    // listed one that does not change.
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
      {"gauges",
       [](metrics& m) {
         // Gauges move both ways: 3 - 1 leaves 2.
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
         // Buckets are cumulative. 3 is counted from the bound 4 upwards and 1000 from 1024
         // upwards, so the bounds 4 to 512 show 1, and 1024 and +Inf show 2. Bounds below 3 stay
         // at 0 and are therefore not listed. The sum is 3 + 1000.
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
         // A bound includes its own value, so 0.001 is counted under le="0.001". 3 lies above the
         // largest finite bound, 1, and shows up in +Inf alone, which makes 2 there.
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
         m.compactions(compaction_outcome::failed).add();
         // 15 is beyond the finite bounds of this histogram too, so of its buckets only +Inf
         // moves.
         m.compaction_seconds.observe(15);
       },
       {{"value_server_compactions_total{outcome=\"failed\"}", "1"},
        {"value_server_compaction_seconds_bucket{le=\"+Inf\"}", "1"},
        {"value_server_compaction_seconds_sum", "15"},
        {"value_server_compaction_seconds_count", "1"}}},
  };
  metrics fresh;
  // The baseline for the cases below: the page of an object that nothing has updated.
  std::map<std::string, std::string> before = samples_of(render_metrics(fresh));
  // Every label value is listed, also at zero.
  for (const char* key : {"value_server_requests_total{kind=\"evaluation\",outcome=\"refused\"}",
                          "value_server_resets_total{reason=\"stopping\"}",
                          "value_server_evaluations_total{outcome=\"evaluator_failure\"}",
                          "value_server_evaluator_restarts_total{reason=\"time_limit\"}",
                          "value_server_compactions_total{outcome=\"done\"}"}) {
    // A label value missing from the page would give an empty string here, not "0", and fail.
    EXPECT_EQ(before[key], "0") << key;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so that updates do not add up from one case to the next.
    metrics m;
    c.update(m);
    std::map<std::string, std::string> after = samples_of(render_metrics(m));
    std::map<std::string, std::string> changed;
    for (const auto& [key, value] : after) {
      // A sample that the fresh page lacked compares as an empty string and so counts as changed.
      if (before[key] != value) changed[key] = value;
    }
    EXPECT_EQ(changed, c.expected);
  }
}

TEST(Metrics, UpdatesFromManyThreadsAllCount) {
  metrics m;
  // 8 threads with 10,000 rounds each make 80,000, the value expected of all four samples below.
  constexpr int kThreads = 8;
  constexpr int kEach = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // All threads update the same counter, gauge and histogram, so an update that is not
        // atomic would lose counts and leave a total too low.
        m.requests(request_kind::set, request_outcome::done).add();
        m.open_connections.add(1);
        // Observing 1 makes the histogram's sum equal its count, so one total serves for both.
        m.batch_sets.observe(1);
      }
    });
  }
  // Joined before rendering, so the page is made when no update is under way.
  for (std::thread& t : threads) t.join();
  std::map<std::string, std::string> samples = samples_of(render_metrics(m));
  // Compared as text, so the sum must also be printed as plain digits, without an exponent or a
  // fraction.
  std::string total = std::to_string(kThreads * kEach);
  EXPECT_EQ(samples["value_server_requests_total{kind=\"set\",outcome=\"done\"}"], total);
  EXPECT_EQ(samples["value_server_open_connections"], total);
  EXPECT_EQ(samples["value_server_batch_sets_count"], total);
  EXPECT_EQ(samples["value_server_batch_sets_sum"], total);
}

TEST(Metrics, InfoNamesTheVersion) {
  metrics m;
  std::string page = render_metrics(m);
  // Looks for the start of the label only, so the test holds whatever the version is.
  EXPECT_NE(page.find("value_server_info{version=\""), std::string::npos);
  // In the text format the last line must end with a line feed too.
  EXPECT_EQ(page.back(), '\n');
}

}  // namespace
}  // namespace server
