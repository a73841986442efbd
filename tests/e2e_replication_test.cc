// Replication end to end, on loopback: a primary (--replication) and its
// replicas (--replica-of), real binaries in folders of their own. A replica
// serves the primary's values, follows its sets, its compactions and its
// restarts, catches up after kill -9, takes a full copy when its file is not
// a prefix of the primary's, never shows a set whose save failed, and once
// both are idle its db.qeldb is the primary's byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_runner.h"
#include "server_harness.h"

namespace {

using namespace harness;

// Compactions early and often: a journal of any size, 100 ms after the last set.
std::map<std::string, std::string> compacting_environment() {
  std::map<std::string, std::string> environment = default_environment();
  environment["VALUE_COMPACT_MIN_BYTES"] = "0";
  environment["VALUE_COMPACT_IDLE_MS"] = "100";
  return environment;
}

// A loopback port nobody listens on now (bound, then let go).
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

struct node {
  std::unique_ptr<server_process> process;
  uint16_t port = 0;              // its clients' port
  uint16_t replication_port = 0;  // a primary's replication listener
};

// A primary in dir with its replication listener on replication_port (0:
// one the system chooses, read from the start line).
node start_primary(const std::string& dir, std::map<std::string, std::string> environment,
                   uint16_t replication_port = 0, std::vector<std::string> more = {}) {
  node primary;
  std::vector<std::string> args{"0", "--replication",
                                "127.0.0.1:" + std::to_string(replication_port)};
  args.insert(args.end(), more.begin(), more.end());
  primary.process = std::make_unique<server_process>(dir, args, environment);
  primary.port = primary.process->wait_for_port().value_or(0);
  std::string text = primary.process->stderr_text();
  constexpr std::string_view kSaid = "replication on 127.0.0.1:";
  size_t at = text.find(kSaid);
  if (at != std::string::npos)
    primary.replication_port = static_cast<uint16_t>(std::stoi(text.substr(at + kSaid.size())));
  return primary;
}

node start_replica(const std::string& dir, uint16_t primary_replication_port,
                   std::map<std::string, std::string> environment = default_environment(),
                   std::vector<std::string> more = {}) {
  node replica;
  std::vector<std::string> args{"0", "--replica-of",
                                "127.0.0.1:" + std::to_string(primary_replication_port)};
  args.insert(args.end(), more.begin(), more.end());
  replica.process = std::make_unique<server_process>(dir, args, environment);
  replica.port = replica.process->wait_for_port().value_or(0);
  return replica;
}

std::string reads(uint16_t port, const std::string& expression) {
  return talk(port, expression).reply;
}

bool set_on(uint16_t port, const std::string& request) {
  exchange done = talk(port, request);
  return done.connected && !done.reset && !done.timed_out;
}

// A new replica of a primary with keys serves its values; a set on the
// primary appears on it; once idle the two files are the same bytes.
TEST(ReplicationTest, NewReplicaServesThePrimarysValuesAndFollowsItsSets) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), still_environment());
  ASSERT_NE(primary.port, 0) << primary.process->stderr_text();
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(set_on(primary.port, key_text(1, 2, i) + "=" + std::to_string(i) + ".5;"));

  node replica = start_replica(replica_dir.path(), primary.replication_port);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  EXPECT_TRUE(replica.process->wait_for_stderr(
      "replica of 127.0.0.1:" + std::to_string(primary.replication_port)));
  EXPECT_TRUE(replica_reads(replica.port, key_text(1, 2, 49), "49.5"));
  EXPECT_EQ(reads(replica.port, key_text(1, 2, 0) + "+" + key_text(1, 2, 7)), "8");
  EXPECT_TRUE(replica.process->wait_for_stderr("caught up"));

  ASSERT_TRUE(set_on(primary.port, key_text(7, 7, 7) + "=3;"));
  EXPECT_TRUE(replica_reads(replica.port, key_text(7, 7, 7), "3"));

  EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
}

// kill -9 of a replica while sets stream in: started again on its folder it
// is caught up from where its file ends (not copied in full), and ends with
// the primary's file.
TEST(ReplicationTest, ReplicaKilledMidStreamCatchesUpFromItsOwnFile) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), still_environment());
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  node replica = start_replica(replica_dir.path(), primary.replication_port);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();

  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(set_on(primary.port, key_text(2, 0, i) + "=" + std::to_string(i) + ";"));
    if (i == 100) replica.process->kill_now();
  }
  node again = start_replica(replica_dir.path(), primary.replication_port);
  ASSERT_NE(again.port, 0) << again.process->stderr_text();
  EXPECT_TRUE(replica_reads(again.port, key_text(2, 0, 199), "199"));
  EXPECT_EQ(reads(again.port, key_text(2, 0, 50) + "+" + key_text(2, 0, 150)), "200");
  EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
  EXPECT_EQ(count_of(primary.process->stderr_text(), "sending all of it"), 0u)
      << primary.process->stderr_text();
}

// A replica whose file is not a prefix of the primary's (another store, or
// its own copy damaged) is sent a full copy, never a suffix: it serves the
// primary's values only, and ends with the primary's file.
TEST(ReplicationTest, ReplicaFromAnotherHistoryIsGivenAFullCopy) {
  struct damage_case {
    const char* name;
    // What the replica's folder holds before it follows.
    std::function<void(const temp_dir& primary, const temp_dir& replica)> prepare;
    std::string gone_key;  // reads 0 on the replica afterwards ("" for none)
  };
  const std::vector<damage_case> cases = {
      {"another store",
       [](const temp_dir&, const temp_dir& replica) {
         running_server own = start_server(replica.path(), still_environment());
         ASSERT_NE(own.port, 0);
         ASSERT_TRUE(set_on(own.port, key_text(9, 9, 9) + "=5;"));
         ASSERT_TRUE(set_on(own.port, key_text(9, 9, 8) + "=6;"));
       },
       key_text(9, 9, 9)},
      {"a copy of the primary's file with one byte changed",
       [](const temp_dir& primary, const temp_dir& replica) {
         std::optional<std::string> bytes = read_file(primary.file("db.qeldb"));
         ASSERT_TRUE(bytes && bytes->size() > 40);
         // A digit of the first value, enciphered: the file still loads.
         std::string damaged = *bytes;
         damaged[8] = static_cast<char>(damaged[8] ^ 0x01);
         write_file(replica.file("db.qeldb"), damaged.substr(0, 30));
       },
       ""},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir primary_dir;
    temp_dir replica_dir;
    node primary = start_primary(primary_dir.path(), still_environment());
    ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(set_on(primary.port, key_text(4, 4, i) + "=2;"));
    c.prepare(primary_dir, replica_dir);

    node replica = start_replica(replica_dir.path(), primary.replication_port);
    ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
    EXPECT_TRUE(primary.process->wait_for_stderr("sending all of it"))
        << primary.process->stderr_text();
    EXPECT_TRUE(replica_reads(replica.port, key_text(4, 4, 9), "2"));
    EXPECT_EQ(reads(replica.port, key_text(4, 4, 0)), "2");
    if (!c.gone_key.empty()) {
      EXPECT_EQ(reads(replica.port, c.gone_key), "0");
    }
    EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
  }
}

// The primary's store file may not grow (RLIMIT_FSIZE at its size): its
// sets are reset and taken back, and the replica never shows one of them.
// Once the file may grow, the next set reaches the replica.
TEST(ReplicationTest, ASetWhoseSaveFailsOnThePrimaryIsNeverSeenOnTheReplica) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), still_environment());
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_TRUE(set_on(primary.port, key_text(5, 5, 5) + "=1;"));
  node replica = start_replica(replica_dir.path(), primary.replication_port);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  ASSERT_TRUE(replica_reads(replica.port, key_text(5, 5, 5), "1"));

  std::optional<std::string> before = read_file(primary_dir.file("db.qeldb"));
  ASSERT_TRUE(before);
  pid_t pid = primary.process->pid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &original), 0);
  rlimit no_growth = original;
  no_growth.rlim_cur = before->size();
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &no_growth, nullptr), 0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(talk(primary.port, key_text(6, 0, i) + "=7;").reset);
    EXPECT_EQ(reads(replica.port, key_text(6, 0, i)), "0");
  }
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &original, nullptr), 0);

  ASSERT_TRUE(set_on(primary.port, key_text(5, 5, 6) + "=8;"));
  EXPECT_TRUE(replica_reads(replica.port, key_text(5, 5, 6), "8"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reads(replica.port, key_text(6, 0, i)), "0");
  EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
}

// A replica that loses its primary goes on serving evaluations, connects
// again with its back-off, and catches up with what the primary saved when
// it is back (a new epoch: the primary's restart).
TEST(ReplicationTest, ReplicaKeepsServingWhileThePrimaryIsGoneAndCatchesUpWhenItIsBack) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  uint16_t replication_port = free_port();
  ASSERT_NE(replication_port, 0);
  node primary = start_primary(primary_dir.path(), still_environment(), replication_port);
  ASSERT_EQ(primary.replication_port, replication_port) << primary.process->stderr_text();
  ASSERT_TRUE(set_on(primary.port, key_text(1, 1, 1) + "=4;"));
  node replica = start_replica(replica_dir.path(), replication_port);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  ASSERT_TRUE(replica_reads(replica.port, key_text(1, 1, 1), "4"));

  primary.process->kill_now();
  EXPECT_TRUE(replica.process->wait_for_stderr("the link was lost"));
  EXPECT_EQ(reads(replica.port, key_text(1, 1, 1) + "*2"), "8");

  // Sets saved while no replica follows.
  running_server alone = start_server(primary_dir.path(), still_environment());
  ASSERT_NE(alone.port, 0) << alone.process->stderr_text();
  ASSERT_TRUE(set_on(alone.port, key_text(1, 1, 2) + "=5;"));
  alone.process->kill_now();
  EXPECT_EQ(reads(replica.port, key_text(1, 1, 2)), "0");

  node back = start_primary(primary_dir.path(), still_environment(), replication_port);
  ASSERT_EQ(back.replication_port, replication_port) << back.process->stderr_text();
  EXPECT_TRUE(replica_reads(replica.port, key_text(1, 1, 2), "5"));
  EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
  EXPECT_EQ(read_file(replica_dir.file("db.qeldb.epoch")), "epoch 2\n");
}

// A replica that has followed a newer primary (a higher epoch) refuses an
// older one, and says so; it serves what it has meanwhile.
TEST(ReplicationTest, ReplicaRefusesAPrimaryOlderThanTheOneItFollowed) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), still_environment());
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_TRUE(set_on(primary.port, key_text(1, 1, 1) + "=4;"));
  write_file(replica_dir.file("db.qeldb.epoch"), "epoch 99\n");
  node replica = start_replica(replica_dir.path(), primary.replication_port);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  EXPECT_TRUE(replica.process->wait_for_stderr("is older than this replica's (99)"))
      << replica.process->stderr_text();
  EXPECT_EQ(reads(replica.port, key_text(1, 1, 1)), "0");
}

// Sets sent to a replica are carried out by the primary: the replica closes
// the connection in order once the primary has the set durable and the
// replica has applied it, so that a client reads its own set on the replica
// right after, whichever replica it sent it to. Without a primary to carry
// it out, a set sent to a replica is reset and changes nothing.
TEST(ReplicationTest, SetsSentToAReplicaAreCarriedOutByThePrimary) {
  temp_dir primary_dir;
  temp_dir replica_dirs[2];
  node primary = start_primary(primary_dir.path(), still_environment());
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_TRUE(set_on(primary.port, key_text(1, 0, 0) + "=1;"));
  node replicas[2];
  for (int r = 0; r < 2; ++r) {
    replicas[r] = start_replica(replica_dirs[r].path(), primary.replication_port);
    ASSERT_NE(replicas[r].port, 0) << replicas[r].process->stderr_text();
    ASSERT_TRUE(replica_reads(replicas[r].port, key_text(1, 0, 0), "1"));
  }
  // Four clients, two on each replica, each reading its own sets at once.
  std::vector<std::thread> clients;
  std::atomic<int> misses{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      uint16_t port = replicas[c % 2].port;
      for (int i = 0; i < 25; ++i) {
        std::string key = key_text(8, c, i);
        exchange done = talk(port, key + "=" + std::to_string(i + 1) + ";");
        if (done.reset || done.timed_out || reads(port, key) != std::to_string(i + 1)) ++misses;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(reads(primary.port, key_text(8, 3, 24)), "25");
  EXPECT_TRUE(replica_reads(replicas[0].port, key_text(8, 3, 24), "25"));
  for (const temp_dir& dir : replica_dirs) EXPECT_TRUE(store_files_become_identical(primary_dir, dir));

  primary.process->kill_now();
  EXPECT_TRUE(replicas[0].process->wait_for_stderr("the link was lost"));
  EXPECT_TRUE(talk(replicas[0].port, key_text(9, 0, 0) + "=1;").reset);
  EXPECT_EQ(reads(replicas[0].port, key_text(9, 0, 0)), "0");
}

// Promotion by hand: a replica started again without --replica-of is a
// primary with everything it had, at a higher epoch; the old primary, started
// as its replica, follows it from where its own file ends.
TEST(ReplicationTest, AReplicaStartedAgainAsAPrimaryHasEverythingAndTheOldPrimaryFollowsIt) {
  temp_dir old_dir;
  temp_dir new_dir;
  {
    node primary = start_primary(old_dir.path(), still_environment());
    ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
    node replica = start_replica(new_dir.path(), primary.replication_port);
    ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(set_on(primary.port, key_text(5, 0, i) + "=3;"));
    ASSERT_TRUE(replica_reads(replica.port, key_text(5, 0, 29), "3"));
    ASSERT_TRUE(store_files_become_identical(old_dir, new_dir));
    primary.process->kill_now();
    replica.process->kill_now();
  }
  node promoted = start_primary(new_dir.path(), still_environment());
  ASSERT_NE(promoted.replication_port, 0) << promoted.process->stderr_text();
  EXPECT_TRUE(promoted.process->wait_for_stderr("epoch 2"));
  EXPECT_EQ(reads(promoted.port, key_text(5, 0, 0) + "+" + key_text(5, 0, 29)), "6");
  ASSERT_TRUE(set_on(promoted.port, key_text(5, 1, 0) + "=4;"));

  node demoted = start_replica(old_dir.path(), promoted.replication_port);
  ASSERT_NE(demoted.port, 0) << demoted.process->stderr_text();
  EXPECT_TRUE(replica_reads(demoted.port, key_text(5, 1, 0), "4"));
  EXPECT_TRUE(store_files_become_identical(old_dir, new_dir));
  EXPECT_EQ(count_of(promoted.process->stderr_text(), "sending all of it"), 0u)
      << promoted.process->stderr_text();
  EXPECT_EQ(read_file(old_dir.file("db.qeldb.epoch")), "epoch 2\n");
}

std::map<std::string, std::string> sync_environment() {
  std::map<std::string, std::string> environment = still_environment();
  environment["VALUE_SYNC_REPLICAS_TIMEOUT_MS"] = "300";
  return environment;
}

// With --sync-replicas 1, a set is acknowledged only once a replica has it:
// without one it is reset after the wait; with one, the replica reads it the
// moment the primary has acknowledged it.
TEST(ReplicationTest, WithSyncReplicasASetIsAcknowledgedOnlyOnceAReplicaHasIt) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), sync_environment(), 0, {"--sync-replicas", "1"});
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  EXPECT_TRUE(primary.process->wait_for_stderr("sets acknowledged once on 1 replica"));
  EXPECT_TRUE(talk(primary.port, key_text(1, 1, 1) + "=1;").reset);

  node replica = start_replica(replica_dir.path(), primary.replication_port);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  ASSERT_TRUE(replica_reads(replica.port, key_text(1, 1, 1), "1"));  // saved all the same
  for (int i = 0; i < 30; ++i) {
    std::string key = key_text(1, 2, i);
    ASSERT_TRUE(set_on(primary.port, key + "=" + std::to_string(i) + ";")) << i;
    EXPECT_EQ(reads(replica.port, key), std::to_string(i));
  }
}

// With --sync-replicas 1, kill -9 of the primary under 8 clients that set
// loses no acknowledged set: every one is on the replica, which takes sets
// when started again without --replica-of. (Sets the replica did not
// acknowledge within the wait are reset, and are not counted: on a loaded
// machine there are more of those, never a lost one.)
TEST(ReplicationTest, WithSyncReplicasKillingThePrimaryLosesNoAcknowledgedSet) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), sync_environment(), 0, {"--sync-replicas", "1"});
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  node replica = start_replica(replica_dir.path(), primary.replication_port);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  ASSERT_TRUE(replica.process->wait_for_stderr("caught up"));

  constexpr int kClients = 8;
  std::vector<std::vector<int>> acknowledged(kClients);
  std::atomic<int> total{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 400; ++i) {
        exchange done = talk(primary.port, key_text(6, c, i) + "=" + std::to_string(i + 1) + ";",
                             5s);
        if (!done.connected) break;
        if (!done.reset && !done.timed_out) {
          acknowledged[c].push_back(i);
          ++total;
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return total.load() >= 100; }, 60s));
  primary.process->kill_now();
  for (std::thread& client : clients) client.join();
  replica.process->kill_now();

  running_server promoted = start_server(replica_dir.path(), still_environment());
  ASSERT_NE(promoted.port, 0) << promoted.process->stderr_text();
  size_t lost = 0;
  for (int c = 0; c < kClients; ++c) {
    for (int i : acknowledged[c]) {
      if (reads(promoted.port, key_text(6, c, i)) != std::to_string(i + 1)) ++lost;
    }
  }
  EXPECT_EQ(lost, 0u) << "of " << total.load();
  EXPECT_TRUE(set_on(promoted.port, key_text(6, 9, 9) + "=1;"));
}

// Many clients against a primary and two replicas at once: each client sets
// its own keys to rising values on any node and reads every key on any node.
// A client reads its own acknowledged set on the node it sent it to; reads of
// a key on one node never go back in time for one client; and once idle
// every node reads every key's last value.
TEST(ReplicationTest, ClientsOnEveryNodeReadTheirOwnSetsAndNeverGoBackInTime) {
  temp_dir primary_dir;
  temp_dir replica_dirs[2];
  node primary = start_primary(primary_dir.path(), still_environment());
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  node replicas[2];
  for (int r = 0; r < 2; ++r) {
    replicas[r] = start_replica(replica_dirs[r].path(), primary.replication_port);
    ASSERT_NE(replicas[r].port, 0) << replicas[r].process->stderr_text();
    ASSERT_TRUE(replicas[r].process->wait_for_stderr("caught up"));
  }
  const uint16_t ports[3] = {primary.port, replicas[0].port, replicas[1].port};
  constexpr int kClients = 6;
  constexpr int kKeysEach = 3;
  constexpr int kRounds = 40;
  std::atomic<int> own_misses{0};
  std::atomic<int> went_back{0};
  std::atomic<int> unreadable{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c) * 7919u + 1);
      // What this client last read of every key, on every node.
      std::map<std::pair<int, int>, long> seen;  // (node, key number) -> value
      for (int round = 1; round <= kRounds; ++round) {
        int at = static_cast<int>(random() % 3);
        int mine = c * kKeysEach + static_cast<int>(random() % kKeysEach);
        std::string key = key_text(7, 0, mine);
        exchange set = talk(ports[at], key + "=" + std::to_string(round) + ";");
        if (!set.reset && !set.timed_out && reads(ports[at], key) != std::to_string(round))
          ++own_misses;
        for (int look = 0; look < 3; ++look) {
          int node_at = static_cast<int>(random() % 3);
          int any = static_cast<int>(random() % (kClients * kKeysEach));
          std::string text = reads(ports[node_at], key_text(7, 0, any));
          if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            ++unreadable;
            continue;
          }
          long value = std::stol(text);
          long& last = seen[{node_at, any}];
          if (value < last) ++went_back;
          last = std::max(last, value);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(own_misses.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  for (const temp_dir& dir : replica_dirs) EXPECT_TRUE(store_files_become_identical(primary_dir, dir));
  // The same bytes are served once the replica has synced them (within its
  // sync window, which a loaded host may stretch): waited for, key by key.
  for (int k = 0; k < kClients * kKeysEach; ++k) {
    std::string on_primary = reads(primary.port, key_text(7, 0, k));
    for (const node& replica : replicas)
      EXPECT_TRUE(replica_reads(replica.port, key_text(7, 0, k), on_primary)) << k;
  }
}

// A replica whose cipher key is not the primary's takes nothing: its file
// stays as it was, it serves no garbage, and it says why.
TEST(ReplicationTest, AReplicaWithAnotherKeyTakesNothing) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), still_environment());
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(set_on(primary.port, key_text(1, 1, i) + "=4;"));
  std::map<std::string, std::string> other_key = default_environment();
  other_key["STORE_CIPHER_KEY"] = "zzzzzzzzz";
  node replica = start_replica(replica_dir.path(), primary.replication_port, other_key);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  EXPECT_TRUE(replica.process->wait_for_stderr("under this replica's cipher key"))
      << replica.process->stderr_text();
  EXPECT_EQ(reads(replica.port, key_text(1, 1, 0)), "0");
  EXPECT_EQ(read_file(replica_dir.file("db.qeldb")), "");
}

// A replica from an address that is not allowed is refused, and says so.
TEST(ReplicationTest, AReplicaFromAnAddressNotAllowedIsRefused) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), still_environment(), 0,
                               {"--replication-allow", "127.0.0.2"});
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_TRUE(set_on(primary.port, key_text(1, 1, 1) + "=4;"));
  node replica = start_replica(replica_dir.path(), primary.replication_port);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  EXPECT_TRUE(primary.process->wait_for_stderr("refused a link from 127.0.0.1:"))
      << primary.process->stderr_text();
  EXPECT_EQ(reads(replica.port, key_text(1, 1, 1)), "0");
}

// The metrics page of a server started with --metrics 127.0.0.1:0.
std::string metrics_page(server_process& process) {
  std::string text = process.stderr_text();
  constexpr std::string_view kSaid = "metrics at http://127.0.0.1:";
  size_t at = text.find(kSaid);
  if (at == std::string::npos) return "";
  int fd = connect_loopback(static_cast<uint16_t>(std::stoi(text.substr(at + kSaid.size()))));
  if (fd < 0) return "";
  std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

std::string sample(const std::string& page, const std::string& key) {
  size_t at = page.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  size_t from = at + key.size() + 2;
  return page.substr(from, page.find('\n', from) - from);
}

// Both pages show the role, the epoch and the position, the primary its
// replica, the replica that it is caught up; promtool takes both.
TEST(ReplicationTest, TheMetricsPagesShowBothRoles) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  std::vector<std::string> metrics = {"--metrics", "127.0.0.1:0"};
  node primary = start_primary(primary_dir.path(), still_environment(), 0, metrics);
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_TRUE(set_on(primary.port, key_text(1, 1, 1) + "=4;"));
  node replica =
      start_replica(replica_dir.path(), primary.replication_port, default_environment(), metrics);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  ASSERT_TRUE(replica_reads(replica.port, key_text(1, 1, 1), "4"));
  EXPECT_TRUE(replica.process->wait_for_stderr("caught up"));
  std::string length = std::to_string(read_file(primary_dir.file("db.qeldb"))->size());

  std::string page = metrics_page(*primary.process);
  EXPECT_EQ(sample(page, "value_server_replication_role{role=\"primary\"}"), "1") << page;
  EXPECT_EQ(sample(page, "value_server_replication_epoch"), "1");
  EXPECT_EQ(sample(page, "value_server_replication_position_bytes"), length);
  EXPECT_EQ(sample(page, "value_server_replicas_connected"), "1");
  EXPECT_EQ(sample(page, "value_server_replication_full_copies_total"), "0");
  // Its replica's lag, by its address: none once it has acknowledged all.
  auto labelled_value = [](const std::string& text, const std::string& family) {
    std::string start = "\n" + family + "{replica=\"127.0.0.1:";
    size_t at = text.find(start);
    if (at == std::string::npos) return std::string("none");
    size_t value = text.find("} ", at) + 2;
    return text.substr(value, text.find('\n', value) - value);
  };
  EXPECT_TRUE(eventually([&] {
    page = metrics_page(*primary.process);
    return labelled_value(page, "value_server_replica_lag_bytes") == "0" &&
           labelled_value(page, "value_server_replica_lag_seconds") == "0";
  })) << page;

  std::string replica_page;
  EXPECT_TRUE(eventually([&] {
    replica_page = metrics_page(*replica.process);
    return sample(replica_page, "value_server_replica_caught_up") == "1";
  }));
  EXPECT_EQ(sample(replica_page, "value_server_replication_role{role=\"replica\"}"), "1");
  EXPECT_EQ(sample(replica_page, "value_server_replication_epoch"), "1");
  EXPECT_EQ(sample(replica_page, "value_server_replication_position_bytes"), length);
  EXPECT_EQ(sample(replica_page, "value_server_replica_lag_bytes"), "0");
  EXPECT_EQ(sample(replica_page, "value_server_replication_reconnects_total"), "0");

  std::optional<std::string> promtool = find_program("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian's prometheus)";
  for (const std::string& one : {page, replica_page}) {
    command_run check = run_program(*promtool, {"check", "metrics"}, {}, one);
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "");
  }
}

// A server's metrics sample `key`, once it reads `expected` (or the last one
// read, after the deadline).
std::string metric_becomes(server_process& process, const std::string& key,
                           const std::string& expected) {
  std::string value;
  eventually(
      [&] {
        value = sample(metrics_page(process), key);
        return value == expected;
      },
      20s);
  return value;
}

// Compactions on the primary while sets go on streaming in reach the
// replica without a full copy: it compacts its own file in step, to the
// primary's bytes, and goes on following in the new file; once both are
// idle the two files are the same bytes, with the last values.
TEST(ReplicationTest, CompactionsOnThePrimaryMidStreamReachTheReplicaWithoutAFullCopy) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  std::vector<std::string> metrics = {"--metrics", "127.0.0.1:0"};
  node primary = start_primary(primary_dir.path(), compacting_environment(), 0, metrics);
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  // The first line into an empty file replaces it (see store_format.md):
  // that is before the replica follows, so the whole test needs no copy.
  ASSERT_TRUE(set_on(primary.port, key_text(3, 1, 1) + "=1;"));
  node replica =
      start_replica(replica_dir.path(), primary.replication_port, default_environment(), metrics);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  ASSERT_TRUE(replica.process->wait_for_stderr("caught up")) << replica.process->stderr_text();

  // Sets on 40 keys, each a new value, until the replica has compacted in
  // step a few times (a journal of three quarters of the canonical part is
  // due at once, so the primary compacts every few dozen sets).
  constexpr int kKeys = 40;
  constexpr int kMostSets = 20000;
  constexpr size_t kCompactions = 8;
  std::atomic<bool> enough{false};
  std::atomic<int> sets{0};
  std::atomic<bool> refused{false};
  std::thread setter([&] {
    for (int i = 0; i < kMostSets && !enough.load(); ++i) {
      if (!set_on(primary.port,
                  key_text(3, 0, i % kKeys) + "=" + std::to_string(i) + ";")) {
        refused = true;
        return;
      }
      sets = i + 1;
    }
  });
  bool compacted = eventually(
      [&] {
        return refused.load() || sets.load() == kMostSets ||
               count_of(replica.process->stderr_text(), "in step with the primary's") >=
                   kCompactions;
      },
      60s);
  enough = true;
  setter.join();
  ASSERT_FALSE(refused.load());
  ASSERT_TRUE(compacted);
  EXPECT_GE(count_of(replica.process->stderr_text(), "in step with the primary's"), kCompactions)
      << replica.process->stderr_text();

  int last = sets.load() - 1;
  ASSERT_GE(last, kKeys);
  EXPECT_TRUE(replica_reads(replica.port, key_text(3, 0, last % kKeys), std::to_string(last)));
  EXPECT_EQ(reads(replica.port, key_text(3, 0, (last - 1) % kKeys)), std::to_string(last - 1));
  EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
  EXPECT_EQ(sample(metrics_page(*primary.process), "value_server_replication_full_copies_total"),
            "0");
  EXPECT_EQ(sample(metrics_page(*replica.process), "value_server_replication_full_copies_total"),
            "0");
  EXPECT_EQ(count_of(replica.process->stderr_text(), "full copy"), 0u)
      << replica.process->stderr_text();
}

// The state letter of /proc/PID/stat ('S', 'R', 'T' for stopped), or 0.
char process_state_letter(pid_t pid) {
  std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  size_t end = stat->rfind(')');
  return end != std::string::npos && end + 2 < stat->size() ? (*stat)[end + 2] : 0;
}

// Sends SIGCONT to a process that the test stopped, whatever way the test ends.
struct stopped_for_now {
  pid_t pid;
  explicit stopped_for_now(pid_t stopped) : pid(stopped) { ::kill(pid, SIGSTOP); }
  ~stopped_for_now() { go_on(); }
  void go_on() {
    if (pid > 0) ::kill(pid, SIGCONT);
    pid = -1;
  }
};

// A replica that takes nothing (stopped by SIGSTOP) while the primary takes
// sets fills the socket's buffers, then its queue on the primary; past the
// queue's bound (VALUE_REPLICATION_QUEUE_BYTES, lowered here) the primary
// drops it instead of waiting for it, and every set is acknowledged all the
// while, before the drop and after it. Let go (SIGCONT), the replica finds
// its link gone, connects again, is caught up from its own file (no full
// copy), and once idle its file is the primary's byte for byte.
TEST(ReplicationTest, AReplicaTooFarBehindIsDroppedAndCatchesUpWhenItConnectsAgain) {
  temp_dir primary_dir;
  temp_dir replica_dir;
  std::map<std::string, std::string> environment = still_environment();
  environment["VALUE_REPLICATION_QUEUE_BYTES"] = "65536";
  std::vector<std::string> metrics = {"--metrics", "127.0.0.1:0"};
  node primary = start_primary(primary_dir.path(), environment, 0, metrics);
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_TRUE(set_on(primary.port, key_text(1, 1, 1) + "=4;"));
  node replica =
      start_replica(replica_dir.path(), primary.replication_port, default_environment(), metrics);
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  ASSERT_TRUE(replica_reads(replica.port, key_text(1, 1, 1), "4"));
  ASSERT_TRUE(replica.process->wait_for_stderr("caught up"));
  EXPECT_EQ(metric_becomes(*primary.process, "value_server_replicas_connected", "1"), "1");

  // Each set names ten keys of its client's own and gives them a new value:
  // a journal line of some 120 bytes. The sockets between the two hold a few
  // MiB; the clients set until the primary has dropped the replica, then
  // kSetsAfter more each (bounded, in count and by a deadline).
  constexpr int kClients = 8;
  constexpr int kKeysEach = 10;
  constexpr int kMostSetsEach = 200'000;
  constexpr int kSetsAfter = 200;
  const std::string kDropped = "disconnected: it fell more than 65536 bytes behind";
  std::atomic<int> failed{0};
  std::atomic<int> before_drop{0};
  std::atomic<int> after_drop{0};
  std::atomic<bool> gave_up{false};
  std::vector<int> last_value(kClients, 0);
  stopped_for_now stopped(replica.process->pid());
  std::atomic<bool> dropped{false};
  std::atomic<bool> ended{false};
  // Ended by its queue's bound, or (wrongly, here) by the send time-out.
  std::thread watch([&] {
    eventually(
        [&] {
          std::string text = primary.process->stderr_text();
          return count_of(text, kDropped) > 0 || count_of(text, "it took nothing for") > 0;
        },
        90s);
    dropped = count_of(primary.process->stderr_text(), kDropped) > 0;
    ended = true;
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto deadline = std::chrono::steady_clock::now() + 90s;
      int after_mine = 0;
      for (int i = 1; i <= kMostSetsEach; ++i) {
        if (std::chrono::steady_clock::now() > deadline || (ended.load() && !dropped.load())) {
          gave_up = true;
          break;
        }
        bool was_dropped = dropped.load();
        if (was_dropped && after_mine >= kSetsAfter) break;
        std::string request;
        for (int k = 0; k < kKeysEach; ++k)
          request += key_text(9, c, (i * kKeysEach + k) % 100'000);
        request += "=" + std::to_string(i) + ";";
        exchange done = talk(primary.port, request, 30s);
        if (!done.connected || done.reset || done.timed_out) {
          ++failed;
          continue;
        }
        last_value[c] = i;
        if (was_dropped) {
          ++after_mine;
          ++after_drop;
        } else {
          ++before_drop;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  watch.join();
  ASSERT_TRUE(dropped.load()) << primary.process->stderr_text();
  EXPECT_FALSE(gave_up.load());
  EXPECT_EQ(failed.load(), 0) << "of " << before_drop.load() + after_drop.load();
  EXPECT_GT(after_drop.load(), 0);
  // Dropped while it was still stopped: not waited for.
  EXPECT_EQ(metric_becomes(*primary.process, "value_server_replicas_connected", "0"), "0");
  EXPECT_EQ(process_state_letter(replica.process->pid()), 'T');

  stopped.go_on();
  // It takes what its socket still held, finds the link gone and connects
  // again from where its file ends. (A "caught up" it logs meanwhile may be
  // of a heartbeat from the old link; the values and the file are what count.)
  EXPECT_TRUE(replica.process->wait_for_stderr("the link was lost", 1, 20s))
      << replica.process->stderr_text();
  EXPECT_TRUE(replica.process->wait_for_stderr(": connected; at", 2, 30s))
      << replica.process->stderr_text();
  for (int c = 0; c < kClients; ++c) {
    int i = last_value[c];
    if (i == 0) continue;
    EXPECT_TRUE(
        replica_reads(replica.port, key_text(9, c, (i * kKeysEach) % 100'000), std::to_string(i)))
        << replica.process->stderr_text();
  }
  EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
  EXPECT_EQ(count_of(primary.process->stderr_text(), "sending all of it"), 0u)
      << primary.process->stderr_text();
  EXPECT_EQ(metric_becomes(*primary.process, "value_server_replicas_connected", "1"), "1");
  EXPECT_EQ(metric_becomes(*replica.process, "value_server_replica_caught_up", "1"), "1");
  EXPECT_NE(sample(metrics_page(*replica.process), "value_server_replication_reconnects_total"),
            "0");
}

}  // namespace
