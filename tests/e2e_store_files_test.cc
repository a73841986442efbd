// Store files of every shape through every reader: the server's start (and
// its first append), value-store check, dump and load must read each the
// same way. The shapes: a last line without its line feed (a cut append, or
// a complete record) of every length around 254 and 508, where readers that
// read in pieces of 254 characters went wrong; lines longer than that, up to
// and beyond the 4096 bytes readers hold.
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

constexpr size_t kLongestReadLine = 4096;

struct file_case {
  std::string what;
  std::string plain;
  uint64_t bad_line;  // the first line the record check refuses; 0: sound
  std::vector<std::pair<std::string, std::string>> reads;  // evaluation, reply
  bool lines_are_records;                                  // value-store load takes its dump
};

// "|4|5|6|=000...05;", length bytes long: 5 read whole, 0 from its first 254.
std::string long_record(size_t length) { return "|4|5|6|=" + std::string(length - 10, '0') + "5;"; }

std::vector<file_case> file_cases() {
  const std::string first = "|1|2|3|=2.500000;\n";
  std::vector<file_case> cases;
  for (size_t length : {1u, 9u, 253u, 254u, 255u, 256u, 507u, 508u, 509u, 510u}) {
    std::string cut = ("|4|5|6|=" + std::string(length, '0')).substr(0, length);
    cases.push_back({"an append cut after " + std::to_string(length) + " bytes",
                     first + cut,
                     0,
                     {{"|1|2|3|", "2.5"}, {"|4|5|6|", "0"}},
                     false});
    if (length < 10) continue;
    cases.push_back({"a record of " + std::to_string(length) + " bytes without its line feed",
                     first + long_record(length),
                     0,
                     {{"|1|2|3|", "2.5"}, {"|4|5|6|", "5"}},
                     true});
  }
  for (size_t length : {size_t{254}, size_t{255}, size_t{300}, size_t{508}, size_t{509},
                        kLongestReadLine, kLongestReadLine + 1}) {
    bool held = length <= kLongestReadLine;
    cases.push_back({"a line of " + std::to_string(length) + " bytes",
                     first + long_record(length) + "\n|7|8|9|=1;\n",
                     held ? 0u : 2u,
                     {{"|1|2|3|", "2.5"}, {"|4|5|6|", held ? "5" : "0"}, {"|7|8|9|", "1"}},
                     held});
  }
  return cases;
}

// A server that never compacts: the file stays as its saves leave it.
std::map<std::string, std::string> quiet_environment() {
  std::map<std::string, std::string> environment = default_environment();
  environment["VALUE_COMPACT_IDLE_MS"] = "86400000";
  environment["VALUE_COMPACT_MIN_BYTES"] = "1000000000000";
  return environment;
}

class StoreFilesTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name = "db.qeldb") const { return dir_.file(name); }
  command_run store(std::vector<std::string> args, std::string_view input = {}) {
    return run_program(VALUE_STORE_PATH, args, default_environment(), input, dir_.path());
  }
  ino_t inode() const {
    struct stat status {};
    ::stat(path().c_str(), &status);
    return status.st_ino;
  }
  // Starts a server on the folder; a failure of the test if it does not serve.
  std::unique_ptr<server_process> serve(std::vector<std::string> args, uint16_t* port) {
    auto process = std::make_unique<server_process>(dir_.path(), args, quiet_environment());
    *port = process->wait_for_port().value_or(0);
    EXPECT_NE(*port, 0) << process->stderr_text();
    return process;
  }
  void expect_reads(uint16_t port, const file_case& c) {
    for (const auto& [request, reply] : c.reads)
      EXPECT_EQ(talk(port, request).reply, reply) << request;
  }

  temp_dir dir_{"store-files-test"};
};

TEST_F(StoreFilesTest, EveryReaderReadsEveryFileAlike) {
  for (const file_case& c : file_cases()) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    const std::string disk = reference_encipher(c.plain, kTestKey);
    write_file(path(), disk);
    bool sound = c.bad_line == 0;
    std::string bad = "line " + std::to_string(c.bad_line) + " is not";

    command_run check = store({"check", path()});
    EXPECT_EQ(check.exit_status, sound ? 0 : 1) << check.out << check.err;
    EXPECT_NE(check.out.find(sound ? ": sound;" : ": NOT sound: " + bad), std::string::npos)
        << check.out;
    command_run dump = sound ? store({"dump", path()}) : store({"dump", "--force", path()});
    EXPECT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_EQ(dump.out, c.plain);
    command_run load = store({"load", path("loaded.qeldb")}, dump.out);
    EXPECT_EQ(load.exit_status, c.lines_are_records ? 0 : 1) << load.out << load.err;
    if (load.exit_status == 0) {
      std::string canonical = store({"dump", path("loaded.qeldb")}).out;
      EXPECT_NE(canonical.find("|4|5|6|=5.000000;\n"), std::string::npos) << canonical;
    }

    uint16_t port = 0;
    if (!sound) {
      server_process refused(dir_.path(), {"0"}, quiet_environment());
      EXPECT_EQ(refused.wait_for_exit(), 1);
      EXPECT_NE(refused.stderr_text().find("db.qeldb " + bad + " a store record"),
                std::string::npos)
          << refused.stderr_text();
      EXPECT_EQ(read_file(path()), disk);
    }
    std::vector<std::string> args = {"0"};
    if (!sound) args.push_back("--load-loose-records");
    std::unique_ptr<server_process> server = serve(args, &port);
    if (port == 0) continue;
    expect_reads(port, c);
    if (!sound) {
      // The file as it was is kept beside it before anything could change it.
      ASSERT_TRUE(server->wait_for_stderr("is kept as db.qeldb.loose-"));
      std::string said = server->stderr_text();
      size_t at = said.find("db.qeldb.loose-");
      std::string kept = said.substr(at, said.find('\n', at) - at);
      EXPECT_EQ(read_file(path(kept)), disk) << kept;
      struct stat status {};
      ASSERT_EQ(::stat(path(kept).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    // The first set is appended on a line of its own, whatever the last
    // line was; the file is not replaced, and loads again.
    ino_t before = inode();
    exchange set = talk(port, "|9|9|9|=9;");
    EXPECT_TRUE(set.connected && !set.reset && set.reply.empty());
    EXPECT_EQ(inode(), before);
    server.reset();
    server = serve(args, &port);
    if (port == 0) continue;
    expect_reads(port, c);
    EXPECT_EQ(talk(port, "|9|9|9|").reply, "9");
    if (sound) {
      EXPECT_EQ(store({"check", path()}).exit_status, 0);
    }
  }
}

}  // namespace
