// The store file end to end: what a restart finds, refused starts, a save
// that fails, and kill -9 at random moments during a stream of sets and
// compactions.
//
// The expected store files are made here from the format's rules alone: each
// line as printf "|%i|%i|%i|=%f;\n" writes it, XOR with the key from position
// 0, each cipher byte 0x0A written as 0x0D 0x0A.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.h"
#include "common/reference_cipher.h"
#include "server_harness.h"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;

struct entry {
  int a, b, c;
  double value;
};

std::string reference_plain(const std::vector<entry>& entries) {
  std::string plain;
  for (const entry& e : entries) {
    char line[400];
    std::snprintf(line, sizeof line, "|%i|%i|%i|=%f;\n", e.a, e.b, e.c, e.value);
    plain += line;
  }
  return plain;
}

std::string reference_file(const std::vector<entry>& entries, std::string_view key = kTestKey) {
  return reference_encipher(reference_plain(entries), key);
}

// The disk bytes of lines appended after the plain bytes before (XOR with a
// zero byte leaves the key letter, never a line feed, so the filler's disk
// bytes are as many as its plain ones).
std::string appended_disk(const std::string& before, std::string_view lines) {
  return reference_encipher(std::string(before.size(), '\0') + std::string(lines), kTestKey)
      .substr(before.size());
}

std::string reference(int a, int b, int c) {
  return "|" + std::to_string(a) + "|" + std::to_string(b) + "|" + std::to_string(c) + "|";
}

// A set request that the server answered: it closed the connection cleanly.
::testing::AssertionResult answered(const exchange& x) {
  if (x.connected && !x.reset && !x.timed_out && x.reply.empty())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "connected " << x.connected << ", reset " << x.reset << ", timed out " << x.timed_out
         << ", reply '" << x.reply << "'";
}

struct file_identity {
  ino_t inode = 0;
  int64_t modified_ns = -1;
  off_t size = -1;
  bool operator==(const file_identity&) const = default;
};

file_identity identity(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return {};
  return {status.st_ino, status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec,
          status.st_size};
}

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

size_t count_lines_with(const std::string& text, std::string_view needle) {
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos)
      ++count;
    start = end + 1;
  }
  return count;
}

class PersistTest : public ::testing::Test {
 protected:
  void start() {
    server_ = start_server(dir_.path());
    ASSERT_NE(server_.port, 0) << server_.process->stderr_text();
  }
  exchange send(std::string_view request) { return talk(server_.port, request); }
  std::string store_path() const { return dir_.file("db.qeldb"); }
  std::optional<std::string> store_bytes() const { return read_file(store_path()); }

  temp_dir dir_;
  running_server server_;
};

TEST_F(PersistTest, RestartKeepsValuesAndOrderAndNothingPlainIsWritten) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* record : {"|1|2|3|=2.5;", "|0|0|-12|=-0.5;", "|0|10|0|=4;", "|1|0|0|=5;",
                             "|1|2|3|=7;", "|9|9|99999|=1e39;", "|5|5|5|=0.0000004;"}) {
    ASSERT_TRUE(answered(send(record))) << record;
  }
  // The file holds the first line whole and then one line per set that
  // changed something; nothing of it is plain.
  const std::optional<std::string> saved = store_bytes();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->substr(0, reference_file({{1, 2, 3, 2.5}}).size()),
            reference_file({{1, 2, 3, 2.5}}));
  for (const char* plain : {"|1|2|3|", "=2.5", "000000;", "99999"}) {
    EXPECT_EQ(saved->find(plain), std::string::npos) << plain;
  }
  EXPECT_FALSE(exists(dir_.file("db")));
  EXPECT_FALSE(exists(dir_.file("db.qeldb.tmp")));

  // Requests that change nothing leave the file as it is.
  file_identity before = identity(store_path());
  EXPECT_EQ(send("|1|2|3|*2").reply, "14");
  EXPECT_TRUE(answered(send("|1|2|3|=7;")));
  EXPECT_TRUE(answered(send("|0|10|0|=5;")));
  EXPECT_EQ(identity(store_path()), before);

  server_.process->kill_now();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(send("|1|2|3|+|0|0|-12|").reply, "6.5");
  EXPECT_EQ(send("|0|10|0|+|1|0|0|").reply, "10");
  EXPECT_EQ(send("|5|5|5|").reply, "0");
  EXPECT_EQ(send("|9|9|99999|").reply, "inf");
  EXPECT_EQ(store_bytes(), saved) << "a start changes nothing";
  // The order survived: a new key goes after the loaded ones, as the
  // canonical rewrite of the store shows.
  ASSERT_TRUE(answered(send("|2|2|2|=1;")));
  const std::string canonical =
      reference_file({{1, 2, 3, 7},
                      {0, 0, -12, 7},
                      {0, 10, 0, 5},
                      {1, 0, 0, 5},
                      {9, 9, 99999, std::numeric_limits<double>::infinity()},
                      {5, 5, 5, 0},
                      {2, 2, 2, 7}});
  // A request of three keys is one more line, appended; compacted once the
  // server is idle, the file is the canonical form.
  file_identity appended = identity(store_path());
  ASSERT_TRUE(answered(send("|2|2|2||1|2|3||0|0|-12|=7;")));
  EXPECT_EQ(identity(store_path()).inode, appended.inode);
  EXPECT_GT(identity(store_path()).size, appended.size);
  EXPECT_TRUE(eventually([&] { return store_bytes() == canonical; }));
}

TEST_F(PersistTest, StartRemovesAPlainWorkFileAndAStaleTemporaryFile) {
  write_file(dir_.file("db"), "|1|2|3|=2.500000;\n");
  write_file(dir_.file("db.qeldb.tmp"), "left by a killed save");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(exists(dir_.file("db")));
  EXPECT_FALSE(exists(dir_.file("db.qeldb.tmp")));
  EXPECT_EQ(send("|1|2|3|").reply, "0");
}

// A store of 40 keys, written under kTestKey.
std::string forty_keys() {
  std::vector<entry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({i % 10, i / 10, i * 37, i * 0.75 - 7});
  return reference_file(entries);
}

TEST(PersistStart, UnusableStoreFileRefusesTheStartAndIsLeftAsItIs) {
  struct refusal {
    const char* what;
    const char* key;
    std::string content;  // empty: a directory in the file's place
    const char* says;
  } cases[] = {
      {"wrong key", "abcdefghi", reference_file({{1, 2, 3, 2.5}}),
       "not the one it was written with"},
      {"a key off by one letter", "qwErtyuio", forty_keys(), "probably not the one"},
      {"not a store file", kTestKey, "this is not a store file\n", "not a store file"},
      {"cannot be read", kTestKey, "", "cannot read db.qeldb"},
  };
  for (const refusal& c : cases) {
    temp_dir dir;
    if (c.content.empty()) {
      std::filesystem::create_directory(dir.file("db.qeldb"));
    } else {
      write_file(dir.file("db.qeldb"), c.content);
    }
    std::map<std::string, std::string> environment = default_environment();
    environment["STORE_CIPHER_KEY"] = c.key;
    server_process process(dir.path(), {"0"}, environment);
    EXPECT_EQ(process.wait_for_exit(), 1) << c.what;
    std::string errors = process.stderr_text();
    EXPECT_EQ(count_lines_with(errors, c.says), 1u) << c.what << ": " << errors;
    EXPECT_EQ(errors.find(c.key), std::string::npos) << c.what << ": the key is never shown";
    EXPECT_EQ(errors.find("listening"), std::string::npos) << c.what;
    if (c.content.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.file("db.qeldb"))) << c.what;
    } else {
      EXPECT_EQ(read_file(dir.file("db.qeldb")), c.content) << c.what;
    }
  }
}

// A save that fails resets its sets' connections, keeps the file as it was,
// and takes the sets back; the server goes on. Root ignores permissions, but
// not a directory where a replacement must create its temporary file: the
// first line into a new file is written so.
TEST_F(PersistTest, FailedSaveResetsTheConnectionKeepsTheFileAndTheServerGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(::mkdir(dir_.file("db.qeldb.tmp").c_str(), 0700), 0);
  EXPECT_TRUE(send("|1|2|3||7|8|9||7|8|8|=2;").reset);
  EXPECT_TRUE(send("|4|5|6|=3;").reset);
  EXPECT_FALSE(exists(store_path()));
  // Still serving, and what it serves is what the file holds: the sets that
  // were not saved were taken back.
  EXPECT_EQ(send("|1|2|3|+|4|5|6|").reply, "0");
  // One line for the first failure; the second, within a few seconds, is
  // counted, not shown.
  const std::string failure = std::string("db.qeldb.tmp: ") + std::strerror(EISDIR);
  ASSERT_TRUE(server_.process->wait_for_stderr(failure, 1));
  EXPECT_EQ(count_lines_with(server_.process->stderr_text(), failure), 1u);

  // Once the save can succeed, the sets are saved as usual.
  ASSERT_EQ(::rmdir(dir_.file("db.qeldb.tmp").c_str()), 0);
  EXPECT_TRUE(answered(send("|1|2|3|=1;")));
  EXPECT_TRUE(answered(send("|4|5|6|=3;")));
  EXPECT_EQ(store_bytes(), reference_file({{1, 2, 3, 1}, {4, 5, 6, 3}}));
  EXPECT_TRUE(server_.process->wait_for_stderr("saving works again (2 in all, 1 not shown)", 1))
      << server_.process->stderr_text();
}

// The server is killed at random moments while a client streams sets (new
// keys and changes, now and then a request of two or three keys) and the
// server compacts its file as often as it may (VALUE_COMPACT_MIN_BYTES=0).
// After each kill it restarts on the same folder: the store file must load
// and hold every set answered before the kill, the one set in flight either
// before or after, and no temporary file may be left.
TEST_F(PersistTest, KillAtRandomMomentsLosesNoAnsweredSet) {
  constexpr int kRounds = 8;
  std::mt19937 random(20240607);
  std::vector<entry> model;  // in the order of first set
  int next_id = 0;

  auto key_of = [](int id) { return entry{id % 10, id / 10 % 10, id / 100, 0}; };
  auto find = [&](const entry& key) -> entry* {
    for (entry& e : model) {
      if (e.a == key.a && e.b == key.b && e.c == key.c) return &e;
    }
    return nullptr;
  };
  auto check_model = [&] {
    for (const entry& e : model) {
      ASSERT_EQ(send(reference(e.a, e.b, e.c)).reply, std::to_string(static_cast<int>(e.value)))
          << reference(e.a, e.b, e.c);
    }
  };

  std::map<std::string, std::string> environment = default_environment();
  environment["VALUE_COMPACT_MIN_BYTES"] = "0";
  environment["VALUE_COMPACT_IDLE_MS"] = "5";
  // The files are checked by a server that does not compact: one that does
  // may have begun its own compaction by then.
  std::map<std::string, std::string> quiet = default_environment();
  quiet["VALUE_COMPACT_MIN_BYTES"] = "1000000000000";
  quiet["VALUE_COMPACT_IDLE_MS"] = "3600000";
  auto restart = [&](const std::map<std::string, std::string>& with) {
    if (server_.process) server_.process->kill_now();  // it holds the store's lock
    server_ = start_server(dir_.path(), with);
    ASSERT_NE(server_.port, 0) << server_.process->stderr_text();
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(restart(environment));
    struct sent {
      std::vector<entry> sets;  // the request's keys, all with one value
      bool clean;
      clock_type::time_point done;
    };
    std::vector<sent> stream;
    std::atomic<bool> stop{false};
    std::mt19937 choices(static_cast<uint32_t>(random()));
    int first_new_id = next_id;
    std::vector<entry> known = model;
    std::thread sender([&] {
      int id = first_new_id;
      while (!stop.load()) {
        bool change = !known.empty() && choices() % 5 < 2;
        // Now and then one or two new keys in the same request.
        uint32_t more = choices() % 6 == 0 ? 1 + choices() % 2 : 0;
        std::vector<entry> sets = {change ? known[choices() % known.size()] : key_of(id++)};
        for (uint32_t i = 0; i < more; ++i) sets.push_back(key_of(id++));
        int value = 1 + static_cast<int>(choices() % 999);
        std::string request;
        for (entry& set : sets) {
          set.value = value;
          request += reference(set.a, set.b, set.c);
        }
        exchange x = talk(server_.port, request + "=" + std::to_string(value) + ";", 5s);
        stream.push_back({sets, answered(x), clock_type::now()});
        if (!x.connected) break;
        for (size_t i = change ? 1 : 0; i < sets.size(); ++i) known.push_back(sets[i]);
      }
      next_id = id;  // a new key that was not saved is not reused
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
    clock_type::time_point killed = clock_type::now();
    server_.process->kill_now();
    stop = true;
    sender.join();

    // Sets whose clean close came before the kill were saved; the others
    // may or may not have been.
    std::vector<entry> uncertain;
    for (const sent& s : stream) {
      bool certain = s.clean && s.done < killed;
      for (const entry& set : s.sets) {
        if (!certain) {
          uncertain.push_back(set);
        } else if (entry* e = find(set)) {
          e->value = set.value;
        } else {
          model.push_back(set);
        }
      }
    }

    ASSERT_NO_FATAL_FAILURE(restart(quiet));
    EXPECT_FALSE(exists(dir_.file("db.qeldb.tmp")));
    EXPECT_FALSE(exists(dir_.file("db.qeldb.compact")));
    for (const entry& set : uncertain) {
      std::string reply = send(reference(set.a, set.b, set.c)).reply;
      entry* e = find(set);
      std::string before = e ? std::to_string(static_cast<int>(e->value)) : "0";
      std::string after = std::to_string(static_cast<int>(set.value));
      ASSERT_TRUE(reply == before || reply == after)
          << reference(set.a, set.b, set.c) << " reads " << reply << ", not " << before << " or "
          << after;
      if (reply == after && reply != before) {
        if (e) {
          e->value = set.value;
        } else {
          model.push_back(set);
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_model());

    // A request of three keys is one journal line; a server that compacts
    // soon makes the file the canonical form of the model, in its order.
    std::string request;
    for (int i = 0; i < 3; ++i) {
      entry added = key_of(next_id++);
      added.value = 1;
      request += reference(added.a, added.b, added.c);
      model.push_back(added);
    }
    ASSERT_TRUE(answered(send(request + "=1;")));
    ASSERT_NO_FATAL_FAILURE(restart(environment));
    ASSERT_TRUE(eventually([&] { return store_bytes() == reference_file(model); }));
  }
  EXPECT_GT(model.size(), static_cast<size_t>(kRounds));
}

// A set of three keys at a store of many keys costs what a set of one does:
// one line appended to the file (the same file, grown by that line), which
// loads back. (bench/ measures it at 10,000,000 keys.)
TEST_F(PersistTest, SetOfThreeKeysAtALargeStoreIsOneAppendedLine) {
  constexpr int kKeys = 200'000;
  std::vector<entry> entries;
  entries.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) entries.push_back({i % 10, i / 10 % 10, i / 100, 1.0 * (i % 7)});
  write_file(store_path(), reference_file(entries));
  std::map<std::string, std::string> quiet = default_environment();
  quiet["VALUE_COMPACT_IDLE_MS"] = "86400000";
  server_ = start_server(dir_.path(), quiet);
  ASSERT_NE(server_.port, 0) << server_.process->stderr_text();
  file_identity before = identity(store_path());
  ASSERT_TRUE(answered(send("|1|2|3||4|5|6||1|2|3||7|8|9|=2.5;")));
  file_identity after = identity(store_path());
  EXPECT_EQ(after.inode, before.inode) << "appended, not replaced";
  // The line holds the request's distinct keys once each, in its order,
  // ciphered from where the plain stream ended.
  const std::string line = "|1|2|3||4|5|6||7|8|9|=2.500000;\n";
  std::string appended = appended_disk(reference_plain(entries), line);
  EXPECT_EQ(after.size, before.size + static_cast<off_t>(appended.size()));
  EXPECT_TRUE(read_file(store_path())->substr(static_cast<size_t>(before.size)) == appended);
  server_.process->kill_now();
  server_ = start_server(dir_.path(), quiet);
  ASSERT_NE(server_.port, 0) << server_.process->stderr_text();
  EXPECT_EQ(send("|1|2|3|+|4|5|6|+|7|8|9|").reply, "7.5");
  EXPECT_EQ(send("|9|9|1999|").reply, std::to_string(199'999 % 7));
}

// A compaction that fails is tried again on its schedule with no set
// arriving: here its file cannot be made (a directory holds its name) until
// the directory goes.
TEST_F(PersistTest, FailedCompactionIsTriedAgainWithoutNewSets) {
  std::map<std::string, std::string> environment = default_environment();
  environment["VALUE_COMPACT_IDLE_MS"] = "5";
  ASSERT_EQ(::mkdir(dir_.file("db.qeldb.compact").c_str(), 0700), 0);
  server_ = start_server(dir_.path(), environment);
  ASSERT_NE(server_.port, 0) << server_.process->stderr_text();
  ASSERT_TRUE(answered(send("|1|2|3|=1;")));
  ASSERT_TRUE(answered(send("|1|2|3|=2;")));  // the file is not canonical now
  ASSERT_TRUE(server_.process->wait_for_stderr("cannot compact db.qeldb"));
  ASSERT_EQ(::rmdir(dir_.file("db.qeldb.compact").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return store_bytes() == reference_file({{1, 2, 3, 2}}); }));
  // Said once, however often it was tried.
  EXPECT_EQ(count_lines_with(server_.process->stderr_text(), "cannot compact"), 1u);
}

// A bad value of a setting refuses the start with a line naming it and its
// range, before the server listens; none is replaced by its default.
TEST(PersistStart, CompactionSettingsAreCheckedAtStart) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"VALUE_COMPACT_IDLE_MS", "10000000000000"},
      {"VALUE_COMPACT_IDLE_MS", "-5"},
      {"VALUE_COMPACT_IDLE_MS", "2s"},
      {"VALUE_COMPACT_MIN_BYTES", ""},
      {"VALUE_COMPACT_MIN_BYTES", "1e6"},
      {"VALUE_COMPACT_MIN_BYTES", "99999999999999999999"},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    std::map<std::string, std::string> environment = default_environment();
    environment[c.name] = c.value;
    server_process process(dir.path(), {"0"}, environment);
    EXPECT_EQ(process.wait_for_exit(), 1) << c.name << "=" << c.value;
    EXPECT_NE(
        process.stderr_text().find(std::string(c.name) + " must be a whole number from 0 to "),
        std::string::npos)
        << process.stderr_text();
    EXPECT_EQ(process.stdout_text(), "") << c.name << "=" << c.value;
  }
}

// In a folder the server may not write, without a lock file, it starts and
// locks the store file itself; sets that append to a store file it may write
// are saved; a compaction cannot make its file, which is said once; and
// value-store, which may write the folder, meets the server's lock. (Root
// ignores permissions, so the server runs as nobody.)
TEST(PersistStart, ReadOnlyFolderWithAWritableStoreFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  temp_dir dir;
  std::string store = dir.file("db.qeldb");
  write_file(store, reference_file({{1, 2, 3, 1}}));
  ASSERT_EQ(::chown(store.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  std::map<std::string, std::string> environment = default_environment();
  environment["VALUE_COMPACT_IDLE_MS"] = "5";
  server_process process(dir.path(), {"0"}, environment, {}, {},
                         std::pair(nobody->pw_uid, nobody->pw_gid));
  std::optional<uint16_t> port = process.wait_for_port();
  if (!port) {
    std::optional<int> status = process.wait_for_exit();
    if (status == 126 || status == 127) GTEST_SKIP() << "nobody cannot run the built server here";
    FAIL() << process.stderr_text();
  }
  EXPECT_FALSE(exists(dir.file("db.qeldb.lock")));
  EXPECT_TRUE(answered(talk(*port, "|1|2|3|=5;")));
  EXPECT_TRUE(answered(talk(*port, "|1|2|4||1|2|5||1|2|6|=7;")));
  EXPECT_EQ(talk(*port, "|1|2|3|+|1|2|6|").reply, "12");
  ASSERT_TRUE(process.wait_for_stderr("cannot compact db.qeldb: create db.qeldb.compact: " +
                                      std::string(std::strerror(EACCES))));
  command_run compact = run_program(VALUE_STORE_PATH, {"compact", store}, default_environment());
  EXPECT_EQ(compact.exit_status, 1);
  EXPECT_NE(compact.err.find("is in use"), std::string::npos) << compact.err;
  process.kill_now();
  EXPECT_EQ(read_file(store),
            reference_file({{1, 2, 3, 1}}) +
                appended_disk(reference_plain({{1, 2, 3, 1}}),
                              "|1|2|3|=5.000000;\n|1|2|4||1|2|5||1|2|6|=7.000000;\n"));
}

}  // namespace
