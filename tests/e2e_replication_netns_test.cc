// Replication across a network of the test's own (tests/netns.h): the
// primary and its replica each run in a network namespace, joined by a
// bridge, the replica following the primary's address on it. The link
// between them is cut with nftables for 10 s while sets go on at the primary
// (its packets dropped without a word, or answered with a reset), or
// delayed and slowed with tc. The replica notices a silent cut by the
// primary's silence (a heartbeat a second, a lost link after 5 s of
// nothing), serves evaluations from what it has all the while, connects
// again with its back-off once the link is back, is caught up from its own
// file, and once both are idle its db.qeldb is the primary's byte for byte.
//
// These tests need root (namespaces, nftables, tc): where a namespace cannot
// be made (not root, a container without CAP_SYS_ADMIN, no nft), each skips
// with one line saying why. The test talks to each server on 127.0.0.1 inside
// the server's namespace; every address used is in the test's own namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "server_harness.h"

namespace {

using namespace harness;

constexpr int kPrimary = 0;  // node numbers in the test network
constexpr int kReplica = 1;
constexpr auto kCut = 10s;

// A reply that is a whole number, or -1.
long number(const std::string& reply) {
  if (reply.empty() || reply.size() > 18 || reply.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stol(reply);
}

// The latest value the writer set, under a key of its own, in every set.
const std::string kLatest = key_text(8, 9, 9);

// A primary and its replica, each in its own namespace of a network made for
// the test. The network is declared first, so that it goes last: the servers
// in it are stopped (by pid) before their namespaces are deleted.
class ReplicationAcrossNamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    result<std::unique_ptr<test_network>> made = test_network::make(2);
    if (!made) GTEST_SKIP() << "needs network namespaces of its own: " << made.error().message();
    network_ = std::move(*made);
  }

  // What one connection to port on node's 127.0.0.1 gave back.
  exchange talk_on(int node, uint16_t port, const std::string& request) {
    exchange done;
    network_->in_namespace(node, [&] { done = talk(port, request); });
    return done;
  }
  std::string reads(int node, uint16_t port, const std::string& expression) {
    return talk_on(node, port, expression).reply;
  }
  bool set_on(int node, uint16_t port, const std::string& request) {
    exchange done = talk_on(node, port, request);
    return done.connected && !done.reset && !done.timed_out;
  }
  bool replica_reads(const std::string& expression, const std::string& expected) {
    return eventually([&] { return reads(kReplica, replica_port_, expression) == expected; },
                      30s);
  }

  // Starts the primary (its replication listener on its bridge address,
  // taking replicas from the replica's) and the replica following it there.
  void start_pair() {
    const std::string primary_address = network_->address(kPrimary);
    child_launch in_primary;
    in_primary.launcher = network_->launcher(kPrimary);
    primary_ = std::make_unique<server_process>(
        primary_dir_.path(),
        std::vector<std::string>{"0", "--replication", primary_address + ":0",
                                 "--replication-allow", network_->address(kReplica)},
        still_environment(), child_setup{}, in_primary);
    primary_port_ = primary_->wait_for_port().value_or(0);
    ASSERT_NE(primary_port_, 0) << primary_->stderr_text();
    const std::string said = "replication on " + primary_address + ":";
    std::string text = primary_->stderr_text();
    size_t at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text;
    replication_port_ = static_cast<uint16_t>(std::stoi(text.substr(at + said.size())));
    primary_at_ = primary_address + ":" + std::to_string(replication_port_);

    child_launch in_replica;
    in_replica.launcher = network_->launcher(kReplica);
    replica_ = std::make_unique<server_process>(
        replica_dir_.path(), std::vector<std::string>{"0", "--replica-of", primary_at_},
        still_environment(), child_setup{}, in_replica);
    replica_port_ = replica_->wait_for_port().value_or(0);
    ASSERT_NE(replica_port_, 0) << replica_->stderr_text();
  }

  // Waits until the two store files are the same bytes.
  bool files_become_identical() {
    return eventually(
        [&] {
          std::optional<std::string> one = read_file(primary_dir_.file("db.qeldb"));
          std::optional<std::string> two = read_file(replica_dir_.file("db.qeldb"));
          return one && two && !one->empty() && *one == *two;
        },
        30s);
  }

  std::unique_ptr<test_network> network_;
  temp_dir primary_dir_;
  temp_dir replica_dir_;
  std::unique_ptr<server_process> primary_;
  std::unique_ptr<server_process> replica_;
  uint16_t primary_port_ = 0;
  uint16_t replication_port_ = 0;
  uint16_t replica_port_ = 0;
  std::string primary_at_;  // what --replica-of names
};

// Sets on the primary, one after another from a thread inside the primary's
// namespace, until stopped (or a bound on their count): each gives a key of
// twenty its number, and kLatest too. Paced a little (a set every 5 ms or so)
// so that the file grows by a bounded amount while a link is cut; the pause
// is the writer's pace, not a wait for anything.
class steady_writer {
 public:
  steady_writer(const test_network& network, uint16_t port) {
    thread_ = std::thread([this, &network, port] {
      if (!network.enter(kPrimary)) {
        ++failed_;
        return;
      }
      for (long i = 1; i <= kMostSets && !stop_.load(); ++i) {
        exchange done =
            talk(port, key_text(8, 0, static_cast<int>(i % 20)) + kLatest + "=" +
                           std::to_string(i) + ";");
        if (!done.connected || done.reset || done.timed_out) {
          ++failed_;
        } else {
          latest_ = i;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~steady_writer() { stop(); }
  steady_writer(const steady_writer&) = delete;
  steady_writer& operator=(const steady_writer&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long latest() const { return latest_.load(); }  // the last acknowledged set's number
  int failed() const { return failed_.load(); }

 private:
  static constexpr long kMostSets = 20'000;
  std::atomic<bool> stop_{false};
  std::atomic<long> latest_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// The link cut at one node: every TCP segment from or to the replication
// port, both ways, meets the verdict. A reset the verdict sends itself is let
// through (else the other rule would stop it); with "drop" there is none,
// and the cut is silent.
std::string cut_ruleset(uint16_t port, const std::string& verdict) {
  std::string p = std::to_string(port);
  std::string let_resets = verdict == "drop" ? "" : "    tcp flags & rst == rst accept\n";
  std::string rules = let_resets + "    tcp sport " + p + " " + verdict + "\n" + "    tcp dport " +
                      p + " " + verdict + "\n";
  return "table inet value_cut {\n"
         "  chain incoming {\n"
         "    type filter hook input priority 0; policy accept;\n" +
         rules +
         "  }\n"
         "  chain outgoing {\n"
         "    type filter hook output priority 0; policy accept;\n" +
         rules + "  }\n}\n";
}

struct cut_case {
  const char* name;
  int node;             // where the rules are: kPrimary or kReplica
  const char* verdict;  // nftables' verdict for the link's segments
  // What the replica says while the cut holds (the cut holds until it has
  // said all of it, and at least kCut).
  std::vector<std::string> replica_says;
  const char* primary_says;  // while the cut holds, or nullptr
};

class LinkCutTest : public ReplicationAcrossNamespacesTest,
                    public ::testing::WithParamInterface<cut_case> {};

// Sets go on at the primary while the link is cut for 10 s: every one is
// acknowledged, the replica notices the cut, serves what it has all the
// while, connects again once the link is back, is caught up from its own
// file (no full copy), and once idle its file is the primary's.
TEST_P(LinkCutTest, ReplicaServesThroughTheCutAndCatchesUpAfterIt) {
  const cut_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_TRUE(set_on(kPrimary, primary_port_, key_text(1, 1, 1) + "=4;"));
  ASSERT_TRUE(replica_reads(key_text(1, 1, 1), "4")) << replica_->stderr_text();
  ASSERT_TRUE(replica_->wait_for_stderr("following " + primary_at_ + ": connected; at"));

  steady_writer writer(*network_, primary_port_);
  // It follows the sets before the cut.
  ASSERT_TRUE(eventually([&] { return number(reads(kReplica, replica_port_, kLatest)) >= 20; },
                         30s))
      << replica_->stderr_text();

  auto cut_from = std::chrono::steady_clock::now();
  status cut = network_->nft(c.node, cut_ruleset(replication_port_, c.verdict));
  ASSERT_TRUE(cut) << cut.message();
  for (const std::string& line : c.replica_says) {
    EXPECT_TRUE(replica_->wait_for_stderr(line, 1, 30s)) << line << "\n" << replica_->stderr_text();
  }
  if (c.primary_says != nullptr) {
    EXPECT_TRUE(primary_->wait_for_stderr(c.primary_says, 1, 30s)) << primary_->stderr_text();
  }
  // Cut off, the replica still answers evaluations, from what it has.
  EXPECT_EQ(reads(kReplica, replica_port_, key_text(1, 1, 1) + "*2"), "8");
  EXPECT_GE(number(reads(kReplica, replica_port_, kLatest)), 20);
  // The cut's length is the condition held, not a wait for anything.
  std::this_thread::sleep_until(cut_from + kCut);
  long behind = number(reads(kReplica, replica_port_, kLatest));
  long at_primary = writer.latest();
  EXPECT_LT(behind, at_primary) << "the replica followed across the cut";
  status lifted = network_->nft(c.node, "delete table inet value_cut\n");
  ASSERT_TRUE(lifted) << lifted.message();

  // Back: it connects again, and follows the sets that go on.
  EXPECT_TRUE(replica_->wait_for_stderr("following " + primary_at_ + ": connected; at", 2, 30s))
      << replica_->stderr_text();
  EXPECT_TRUE(eventually(
      [&] { return number(reads(kReplica, replica_port_, kLatest)) > at_primary; }, 30s))
      << replica_->stderr_text();
  writer.stop();
  EXPECT_EQ(writer.failed(), 0) << "sets on the primary waited for its cut-off replica";
  EXPECT_TRUE(replica_reads(kLatest, std::to_string(writer.latest()))) << replica_->stderr_text();
  EXPECT_TRUE(files_become_identical()) << replica_->stderr_text();
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(reads(kReplica, replica_port_, key_text(8, 0, k)),
              reads(kPrimary, primary_port_, key_text(8, 0, k)));
  }
  EXPECT_EQ(count_of(primary_->stderr_text(), "sending all of it"), 0u) << primary_->stderr_text();
}

// A silent cut (segments dropped, no reset and no end of stream): the
// replica hears nothing, so its receive deadline ends the link, and its
// next connect finds no answer. A cut that resets: the primary's next bytes
// meet a reset, and the replica's connects are refused at once.
const cut_case kCuts[] = {
    {"SilentAtTheReplica", kReplica, "drop",
     {"(nothing from the primary for 5 s)", "no answer in time"}, nullptr},
    {"SilentAtThePrimary", kPrimary, "drop",
     {"(nothing from the primary for 5 s)", "no answer in time"}, nullptr},
    {"ResetAtTheReplica", kReplica, "reject with tcp reset",
     {"the link was lost", "Connection refused"}, "disconnected: "},
};

// A row's name names its test.
template <class row>
std::string row_name(const ::testing::TestParamInfo<row>& given) {
  return given.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cuts, LinkCutTest, ::testing::ValuesIn(kCuts), row_name<cut_case>);

// A replica whose link dies without a word while the primary is idle (its
// host gone, as far as the primary can tell: nothing comes back, not even a
// TCP acknowledgement of the primary's heartbeats) is dropped by the primary
// within its 30 s send time-out, though the few bytes of the heartbeats fit
// the socket's buffer for a long time yet. Once the link is back the
// replica is followed again.
TEST_F(ReplicationAcrossNamespacesTest, AnIdlePrimaryDropsAReplicaWhoseLinkDiedSilently) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_TRUE(set_on(kPrimary, primary_port_, key_text(1, 1, 1) + "=4;"));
  ASSERT_TRUE(replica_reads(key_text(1, 1, 1), "4")) << replica_->stderr_text();
  ASSERT_TRUE(replica_->wait_for_stderr("caught up, at"));

  status cut = network_->nft(kReplica, cut_ruleset(replication_port_, "drop"));
  ASSERT_TRUE(cut) << cut.message();
  EXPECT_TRUE(primary_->wait_for_stderr(" disconnected: ", 1, 60s)) << primary_->stderr_text();
  status lifted = network_->nft(kReplica, "delete table inet value_cut\n");
  ASSERT_TRUE(lifted) << lifted.message();

  EXPECT_TRUE(replica_->wait_for_stderr("following " + primary_at_ + ": connected; at", 2, 30s))
      << replica_->stderr_text();
  ASSERT_TRUE(set_on(kPrimary, primary_port_, key_text(1, 1, 2) + "=5;"));
  EXPECT_TRUE(replica_reads(key_text(1, 1, 2), "5")) << replica_->stderr_text();
  EXPECT_TRUE(files_become_identical());
}

struct slow_case {
  const char* name;
  std::vector<int> nodes;               // whose interface to the bridge gets the qdisc
  std::vector<std::string> qdisc;       // tc's words after "root"
  bool link_holds;                      // the link is never lost meanwhile
};

class SlowLinkTest : public ReplicationAcrossNamespacesTest,
                     public ::testing::WithParamInterface<slow_case> {};

// Over a delayed or slow link the replica follows: it serves every value
// the primary took, a set sent to the replica (passed on to the primary over
// the same link) reads back on the replica at once, and once idle the two
// files are the same bytes.
TEST_P(SlowLinkTest, ReplicaFollowsOverTheLink) {
  const slow_case& c = GetParam();
  for (int node : c.nodes) {
    std::vector<std::string> args = {"qdisc", "add", "dev", test_network::kInterface, "root"};
    args.insert(args.end(), c.qdisc.begin(), c.qdisc.end());
    status added = network_->tc(node, args);
    if (!added && added.message().find("qdisc kind is unknown") != std::string::npos)
      GTEST_SKIP() << "the kernel has no " << c.qdisc.front() << " qdisc: " << added.message();
    ASSERT_TRUE(added) << added.message();
  }
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_TRUE(replica_->wait_for_stderr("following " + primary_at_ + ": connected; at", 1, 30s))
      << replica_->stderr_text();

  constexpr int kSets = 300;
  network_->in_namespace(kPrimary, [&] {
    for (int i = 1; i <= kSets; ++i) {
      exchange done = talk(primary_port_, key_text(6, 0, i % 30) + kLatest + "=" +
                                              std::to_string(i) + ";");
      ASSERT_TRUE(done.connected && !done.reset && !done.timed_out) << i;
    }
  });
  for (int i = 1; i <= 3; ++i) {
    std::string key = key_text(6, 1, i);
    ASSERT_TRUE(set_on(kReplica, replica_port_, key + "=" + std::to_string(i * 11) + ";"))
        << replica_->stderr_text();
    EXPECT_EQ(reads(kReplica, replica_port_, key), std::to_string(i * 11));
  }
  EXPECT_TRUE(replica_reads(kLatest, std::to_string(kSets))) << replica_->stderr_text();
  EXPECT_TRUE(files_become_identical()) << replica_->stderr_text();
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ(reads(kReplica, replica_port_, key_text(6, 0, k)),
              reads(kPrimary, primary_port_, key_text(6, 0, k)));
  }
  if (c.link_holds) {
    EXPECT_EQ(count_of(replica_->stderr_text(), "the link was lost"), 0u)
        << replica_->stderr_text();
  }
}

// netem delays each packet both ways (200 ms, give or take 50: reordered
// too), so a round trip takes some 400 ms, far below the replica's 5 s of
// silence. tbf holds the primary's side to 32 kbit/s with a queue of up to
// 500 ms: a slow link, slower than the sets, whose queue delays and, when
// full, drops (its losses may cost a link; the replica then connects again).
const slow_case kSlowLinks[] = {
    {"DelayedBothWays", {kPrimary, kReplica}, {"netem", "delay", "200ms", "50ms"}, true},
    {"SlowFromThePrimary",
     {kPrimary},
     {"tbf", "rate", "32kbit", "burst", "2kb", "latency", "500ms"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Links, SlowLinkTest, ::testing::ValuesIn(kSlowLinks), row_name<slow_case>);

}  // namespace
