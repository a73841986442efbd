// value-store and the service settings end to end: the real value-store and
// value-server binaries on store files in a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "command_runner.h"
#include "common/reference_cipher.h"
#include "server_harness.h"

namespace {

using namespace harness;

// Differs from kTestKey in every position, and both are lowercase letters:
// a file enciphered with one deciphers under the other to bytes without a
// single "|", so neither reads any key from the other's file.
constexpr const char* kOtherKey = "asdfghjkl";

std::map<std::string, std::string> environment_with(std::map<std::string, std::string> extra,
                                                    bool with_default_key = true) {
  std::map<std::string, std::string> environment = default_environment();
  if (!with_default_key) environment.erase("STORE_CIPHER_KEY");
  for (auto& [name, value] : extra) environment[name] = value;
  return environment;
}

// A store file made from the format's rules: the plain lines XOR the key from
// position 0, each cipher 0x0A written as 0x0D 0x0A.
std::string encipher(std::string_view plain, std::string_view key = kTestKey) {
  return reference_encipher(plain, key);
}

class StoreToolTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name = "db.qeldb") const { return dir_.file(name); }

  command_run store(std::vector<std::string> args, std::string_view input = {},
                    std::map<std::string, std::string> environment = default_environment()) {
    return run_program(VALUE_STORE_PATH, args, environment, input, dir_.path());
  }

  // Starts a server in the folder; the test fails if it does not serve.
  running_server start(std::map<std::string, std::string> environment = default_environment()) {
    running_server server = start_server(dir_.path(), std::move(environment));
    EXPECT_NE(server.port, 0) << server.process->stderr_text();
    return server;
  }

  static void set(const running_server& server, std::string_view request) {
    exchange x = talk(server.port, request);
    EXPECT_TRUE(x.connected && !x.reset && x.reply.empty()) << request;
  }
  static std::string ask(const running_server& server, std::string_view request) {
    return talk(server.port, request).reply;
  }

  // A store written by a server: appends, and a change that rewrites it.
  void write_store_with_server() {
    running_server server = start();
    for (const char* request : {"|1|2|3|=2.5;", "|4|5|6|=-1;", "|0|0|-12|=1e30;", "|7|8|9|=0;"})
      set(server, request);
    set(server, "|4|5|6|=3.25;");
    set(server, "|9|9|99999|=0.125;");
  }
  static void expect_values(const running_server& server) {
    EXPECT_EQ(ask(server, "|1|2|3|"), "2.5");
    EXPECT_EQ(ask(server, "|4|5|6|"), "3.25");
    EXPECT_EQ(ask(server, "|9|9|99999|*8"), "1");
  }

  temp_dir dir_{"store-tool-test"};
};

TEST_F(StoreToolTest, DumpThenLoadGivesTheSameCanonicalFile) {
  write_store_with_server();
  // The server appended the change as a journal line; compact puts the file
  // in its canonical form, as the server's own compaction would.
  command_run journal = store({"check", path()});
  EXPECT_NE(journal.out.find("not canonical"), std::string::npos) << journal.out;
  ASSERT_EQ(store({"compact", path()}).exit_status, 0);
  command_run check = store({"check", path()});
  EXPECT_EQ(check.exit_status, 0) << check.err;
  EXPECT_NE(check.out.find("sound; 5 keys"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("; canonical"), std::string::npos) << check.out;

  command_run dump = store({"dump", path()});
  ASSERT_EQ(dump.exit_status, 0) << dump.err;
  EXPECT_EQ(dump.out.substr(0, 18), "|1|2|3|=2.500000;\n");
  command_run load = store({"load", path("copy.qeldb")}, dump.out);
  ASSERT_EQ(load.exit_status, 0) << load.err;
  EXPECT_EQ(read_file(path("copy.qeldb")), read_file(path()));
  // Nothing plain was left beside it.
  EXPECT_EQ(read_file(path("copy.qeldb.tmp")), std::nullopt);

  // An existing file is replaced only on request.
  command_run again = store({"load", path("copy.qeldb")}, "|1|1|1|=1;\n");
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("exists; --force replaces it"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(path("copy.qeldb")), read_file(path()));
  EXPECT_EQ(store({"load", "--force", path("copy.qeldb")}, "|1|1|1|=1;\n").exit_status, 0);
  EXPECT_EQ(read_file(path("copy.qeldb")), encipher("|1|1|1|=1.000000;\n"));

  // A line that is not a record writes nothing.
  command_run bad = store({"load", path("bad.qeldb")}, "|1|1|1|=1;\n|1|1|=2;\n");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("standard input line 2"), std::string::npos) << bad.err;
  EXPECT_EQ(read_file(path("bad.qeldb")), std::nullopt);
}

// Journal-style lines (several keys, a key set again) dump as they are; load
// and compact both write the canonical file of the same state.
TEST_F(StoreToolTest, LinesAsTheyAreInCanonicalOut) {
  const std::string plain =
      "|1|2|3||4|5|6|=7.000000;\n"
      "|1|2|3|=2.5;\n"
      "\n"
      "|9|9|9|=1.000000;\n";
  write_file(path(), encipher(plain));
  command_run check = store({"check", path()});
  EXPECT_EQ(check.exit_status, 0) << check.err;
  EXPECT_NE(check.out.find("sound; 3 keys"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("not canonical"), std::string::npos) << check.out;
  command_run dump = store({"dump", path()});
  EXPECT_EQ(dump.out, plain);

  const std::string canonical =
      encipher("|1|2|3|=2.500000;\n|4|5|6|=7.000000;\n|9|9|9|=1.000000;\n");
  ASSERT_EQ(store({"load", path("loaded.qeldb")}, dump.out).exit_status, 0);
  EXPECT_EQ(read_file(path("loaded.qeldb")), canonical);
  command_run compact = store({"compact", path()});
  ASSERT_EQ(compact.exit_status, 0) << compact.err;
  EXPECT_EQ(read_file(path()), canonical);
}

TEST_F(StoreToolTest, RekeyThenOnlyTheNewKeyReadsTheStore) {
  write_store_with_server();
  command_run rekey =
      store({"rekey", path()}, {}, environment_with({{"STORE_CIPHER_KEY_NEW", kOtherKey}}));
  ASSERT_EQ(rekey.exit_status, 0) << rekey.err;
  EXPECT_NE(rekey.out.find("read back with the new key"), std::string::npos) << rekey.out;

  {
    running_server server = start(environment_with({{"STORE_CIPHER_KEY", kOtherKey}}));
    expect_values(server);
  }
  // The old key: the server refuses to start, and check fails.
  server_process old_key(dir_.path(), {"0"});
  EXPECT_EQ(old_key.wait_for_exit(), 1);
  EXPECT_NE(old_key.stderr_text().find("holds no record under this key"), std::string::npos)
      << old_key.stderr_text();
  EXPECT_EQ(store({"check", path()}).exit_status, 1);

  // Back to the first key, from a key file; a key one letter off is refused
  // by check and by rekey, and leaves the file alone.
  temp_dir secrets("store-tool-keys");
  write_file(secrets.file("key"), std::string(kTestKey) + "\n");
  ::chmod(secrets.file("key").c_str(), 0600);
  auto new_key_env = environment_with({{"STORE_CIPHER_KEY", kOtherKey}});
  ASSERT_EQ(
      store({"rekey", "--new-key-file", secrets.file("key"), path()}, {}, new_key_env).exit_status,
      0);
  std::optional<std::string> before = read_file(path());
  auto off_by_one = environment_with({{"STORE_CIPHER_KEY", "qwertyuia"}});
  command_run check = store({"check", path()}, {}, off_by_one);
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_NE(check.out.find("NOT sound: line "), std::string::npos) << check.out;
  command_run refused = store(
      {"rekey", path()}, {},
      environment_with({{"STORE_CIPHER_KEY", "qwertyuia"}, {"STORE_CIPHER_KEY_NEW", kOtherKey}}));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(read_file(path()), before);
  running_server server = start();
  expect_values(server);
}

TEST_F(StoreToolTest, CheckFlagsOneBadLineAndPassesWhatTheServerWrites) {
  {
    running_server server = start();
    set(server, "|1|2|3|=2.5;");
    set(server, "|4|5|6|=1;");  // an append
    EXPECT_EQ(store({"check", path()}).exit_status, 0);
    set(server, "|1|2|3|=4;");                     // a replacement
    command_run check = store({"check", path()});  // while the server runs
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("sound; 2 keys"), std::string::npos) << check.out;
  }
  write_file(path(), encipher("|1|2|3|=1.000000;\n|1|2|x|=2.000000;\n|1|2|5|=3.000000;\n"));
  command_run check = store({"check", path()});
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_NE(check.out.find("line 2 is not a well-formed record"), std::string::npos) << check.out;
  EXPECT_EQ(store({"dump", path()}).exit_status, 1);
  EXPECT_EQ(store({"compact", path()}).exit_status, 1);
  // Loosely, compact keeps what the record parser reads.
  ASSERT_EQ(store({"compact", "--load-loose-records", path()}).exit_status, 0);
  EXPECT_EQ(store({"check", path()}).exit_status, 0);
}

TEST_F(StoreToolTest, OneWriterPerFolder) {
  running_server server = start();
  set(server, "|1|2|3|=2.5;");
  std::optional<std::string> before = read_file(path());

  server_process second(dir_.path(), {"0"});
  EXPECT_EQ(second.wait_for_exit(), 1);
  EXPECT_NE(second.stderr_text().find("is in use"), std::string::npos) << second.stderr_text();

  auto rekey_env = environment_with({{"STORE_CIPHER_KEY_NEW", kOtherKey}});
  for (const auto& [args, input, environment] : std::vector<
           std::tuple<std::vector<std::string>, std::string, std::map<std::string, std::string>>>{
           {{"load", "--force", path()}, "|1|1|1|=1;\n", default_environment()},
           {{"rekey", path()}, "", rekey_env},
           {{"compact", path()}, "", default_environment()},
       }) {
    command_run run = store(args, input, environment);
    EXPECT_EQ(run.exit_status, 1) << args[0];
    EXPECT_NE(run.err.find("is in use"), std::string::npos) << run.err;
  }
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(store({"dump", path()}).out, "|1|2|3|=2.500000;\n");
  EXPECT_EQ(ask(server, "|1|2|3|"), "2.5");

  server.process->kill_now();  // the kernel drops its lock with it
  EXPECT_EQ(store({"compact", path()}).exit_status, 0);
}

TEST_F(StoreToolTest, KeyFileSettings) {
  temp_dir secrets("store-tool-keys");
  std::string key_file = secrets.file("store-key");
  write_file(key_file, std::string(kTestKey) + "\n");
  ::chmod(key_file.c_str(), 0400);
  write_file(path(), encipher("|1|2|3|=2.500000;\n"));
  auto from_file = environment_with({{"STORE_CIPHER_KEY_FILE", key_file}}, false);
  {
    running_server server = start(from_file);
    EXPECT_EQ(ask(server, "|1|2|3|*2"), "5");
  }
  EXPECT_EQ(store({"check", path()}, {}, from_file).exit_status, 0);

  ::chmod(key_file.c_str(), 0644);
  server_process readable(dir_.path(), {"0"}, from_file);
  EXPECT_EQ(readable.wait_for_exit(), 1);
  EXPECT_NE(readable.stderr_text().find("mode 0644"), std::string::npos) << readable.stderr_text();

  ::chmod(key_file.c_str(), 0600);
  server_process both(dir_.path(), {"0"}, environment_with({{"STORE_CIPHER_KEY_FILE", key_file}}));
  EXPECT_EQ(both.wait_for_exit(), 1);
  EXPECT_NE(both.stderr_text().find("set only one"), std::string::npos) << both.stderr_text();
  EXPECT_EQ(readable.stderr_text().find(kTestKey), std::string::npos);
  EXPECT_EQ(both.stderr_text().find(kTestKey), std::string::npos);
}

// A writer follows a symbolic link to the file it names, so it meets a
// running server's lock and replaces the real file; a file with other names
// is refused, since a replacement would leave them with the old content.
TEST_F(StoreToolTest, WritersFollowLinksToTheFileAndRefuseHardLinks) {
  write_store_with_server();
  temp_dir elsewhere("store-tool-links");
  std::string symbolic = elsewhere.file("symbolic.qeldb");
  std::string hard = elsewhere.file("hard.qeldb");
  ASSERT_EQ(::symlink(path().c_str(), symbolic.c_str()), 0);
  const std::optional<std::string> before = read_file(path());
  auto rekey_env = environment_with({{"STORE_CIPHER_KEY_NEW", kOtherKey}});
  {
    running_server server = start();
    command_run through_link = store({"compact", symbolic});
    EXPECT_EQ(through_link.exit_status, 1);
    EXPECT_NE(through_link.err.find("is in use"), std::string::npos) << through_link.err;
  }
  ASSERT_EQ(::link(path().c_str(), hard.c_str()), 0);
  for (const std::string& name : {hard, symbolic, path()}) {
    command_run run = store({"rekey", name}, {}, rekey_env);
    EXPECT_EQ(run.exit_status, 1) << name;
    EXPECT_NE(run.err.find("has 2 names (hard links)"), std::string::npos) << run.err;
  }
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(read_file(hard), before);

  ASSERT_EQ(::unlink(hard.c_str()), 0);
  command_run rekey = store({"rekey", symbolic}, {}, rekey_env);
  ASSERT_EQ(rekey.exit_status, 0) << rekey.err;
  EXPECT_NE(rekey.out.find("stay under the old key"), std::string::npos) << rekey.out;
  struct stat status {};
  ASSERT_EQ(::lstat(symbolic.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays a link";
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("symbolic.qeldb.lock")));
  running_server server = start(environment_with({{"STORE_CIPHER_KEY", kOtherKey}}));
  expect_values(server);
}

// check and dump read an old backup with the key it was written with,
// given as a key file.
TEST_F(StoreToolTest, KeyFileOptionReadsABackupWithItsOwnKey) {
  write_store_with_server();
  temp_dir secrets("store-tool-keys");
  std::string old_key = secrets.file("store.key.old");
  write_file(old_key, std::string(kTestKey) + "\n");
  ::chmod(old_key.c_str(), 0600);
  // The environment holds another key, as after a rekey; the option wins.
  auto other = environment_with({{"STORE_CIPHER_KEY", kOtherKey}});
  EXPECT_EQ(store({"check", path()}, {}, other).exit_status, 1);
  command_run check = store({"check", "--key-file", old_key, path()}, {}, other);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  command_run dump = store({"dump", path(), "--key-file", old_key}, {}, other);
  EXPECT_EQ(dump.exit_status, 0) << dump.err;
  EXPECT_EQ(dump.out.substr(0, 18), "|1|2|3|=2.500000;\n");
  // The same in getopt_long's other spellings.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "--key-file=" + old_key, path()},
        {"--key-file", old_key, "check", path()},
        {"check", "--key-f", old_key, "--", path()}}) {
    command_run spelled = store(args, {}, other);
    EXPECT_EQ(spelled.exit_status, 0) << args[0] << " " << args[1] << ": " << spelled.err;
  }
  ::chmod(old_key.c_str(), 0640);
  command_run readable = store({"check", "--key-file", old_key, path()}, {}, other);
  EXPECT_EQ(readable.exit_status, 1);
  EXPECT_NE(readable.err.find("mode 0640"), std::string::npos) << readable.err;
}

// One option syntax for the three programs: an unknown option or a missing
// value is a usage error, exit 2 with one line that names it, before
// anything is done.
TEST(OptionSyntax, EveryBinaryRefusesAMistakeInOneLine) {
  const std::string client = VALUE_CLIENT_PATH;
  const std::string tool = VALUE_STORE_PATH;
  const struct {
    std::string binary;
    std::vector<std::string> args;
    const char* line;  // the whole of standard error
  } cases[] = {
      {server_binary(), {"0", "--lisen", "127.0.0.1:0"},
       "value-server: unknown option --lisen (see value-server --help)\n"},
      {server_binary(), {"0", "--metrics"},
       "value-server: --metrics needs ADDRESS:PORT (see value-server --help)\n"},
      {server_binary(), {"seven"},
       "value-server: PORT must be a number in decimal digits, not 'seven' (see value-server "
       "--help)\n"},
      {client, {"--port", "7000", "127.0.0.1", "1"},
       "value-client: unknown option --port (see value-client --help)\n"},
      {tool, {"check", "--key-file"}, "value-store: --key-file needs a PATH (see value-store --help)\n"},
      {tool, {"check", "--force", "db.qeldb"},
       "value-store: check does not take --force (see value-store --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary + " " + c.args.front());
    temp_dir dir("option-syntax-test");
    command_run run = run_program(c.binary, c.args, default_environment(), {}, dir.path());
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.line);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing made, nothing locked
  }
}

// "--" ends the options: value-server -- PORT serves.
TEST(OptionSyntax, ServerTakesThePortAfterTheEndOfOptions) {
  temp_dir dir("option-syntax-test");
  server_process process(dir.path(), {"--load-loose-records", "--", "0"});
  std::optional<uint16_t> port = process.wait_for_port();
  ASSERT_TRUE(port.has_value()) << process.stderr_text();
  EXPECT_EQ(talk(*port, "1+1").reply, "2");
}

TEST(Versions, EveryBinarySaysItsVersionAndTheServerItsStore) {
  for (const std::string& binary :
       {server_binary(), std::string(VALUE_CLIENT_PATH), std::string(VALUE_STORE_PATH)}) {
    command_run run = run_program(binary, {"--version"}, default_environment());
    EXPECT_EQ(run.exit_status, 0) << binary;
    std::string name = binary.substr(binary.rfind('/') + 1);
    EXPECT_EQ(run.out.rfind(name + " ", 0), 0u) << run.out;
    EXPECT_EQ(run.out.back(), '\n');
  }
  temp_dir dir("store-tool-test");
  running_server server = start_server(dir.path());
  ASSERT_NE(server.port, 0);
  std::string line = server.process->stderr_text();
  EXPECT_NE(line.find("; store " + dir.file("db.qeldb") + ": 0 keys, 0 bytes, loaded in "),
            std::string::npos)
      << line;
}

}  // namespace
