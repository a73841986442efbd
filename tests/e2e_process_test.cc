// The server started in an unusual process state: standard descriptors
// closed, a file-size limit. It must serve as usual, or fail a save the
// ordinary way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "server_harness.h"

namespace {

using namespace harness;

// `value-server 0 0<&- 1>&-`: without its own /dev/null on 0 and 1 the
// listener and the first connection would take those numbers, and the
// console marks would go into a client's connection.
TEST(ProcessStartTest, ServesWithStandardInputAndOutputClosed) {
  temp_dir dir;
  running_server server = start_server(dir.path(), default_environment(), {{0, 1}, {}, {}});
  ASSERT_NE(server.port, 0) << server.process->stderr_text();

  exchange set = talk(server.port, "|1|2|3|=2.5;");
  EXPECT_TRUE(set.connected && !set.reset && !set.timed_out);
  EXPECT_EQ(set.reply, "");
  for (const char* request : {"1+1", "1+1", "|1|2|3|*2"}) {
    exchange evaluation = talk(server.port, request);
    EXPECT_FALSE(evaluation.reset) << request;
    EXPECT_EQ(evaluation.reply, std::string(request) == "1+1" ? "2" : "5") << request;
  }
}

// With a file-size limit the save that crosses it fails with EFBIG (rather
// than SIGXFSZ ending the server): its client sees a reset, one line goes to
// standard error, no temporary file stays, and the server goes on.
TEST(ProcessStartTest, SaveBeyondTheFileSizeLimitFailsAndTheServerGoesOn) {
  temp_dir dir;
  running_server server = start_server(dir.path(), default_environment(), {{}, 4096, {}});
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  std::string stderr_before = server.process->stderr_text();

  // Lines of about 28 bytes: the limit is crossed within some 150 sets.
  bool refused = false;
  for (int c = 10000; c < 12000 && !refused; ++c) {
    exchange set = talk(server.port, "|0|0|" + std::to_string(c) + "|=1234567.5;");
    ASSERT_TRUE(set.connected) << "set " << c << ": " << server.process->stderr_text();
    ASSERT_FALSE(set.timed_out) << "set " << c;
    refused = set.reset;
  }
  ASSERT_TRUE(refused) << "no save crossed the limit";

  EXPECT_EQ(talk(server.port, "1+1").reply, "2");
  size_t lines_before =
      static_cast<size_t>(std::count(stderr_before.begin(), stderr_before.end(), '\n'));
  ASSERT_TRUE(server.process->wait_for_stderr("\n", lines_before + 1));
  std::string stderr_after = server.process->stderr_text();
  ASSERT_TRUE(stderr_after.starts_with(stderr_before));
  std::string added = stderr_after.substr(stderr_before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_NE(added.find("db.qeldb"), std::string::npos) << added;
  EXPECT_FALSE(std::filesystem::exists(dir.file("db.qeldb.tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("db.qeldb")));
}

}  // namespace
