// Harness for end-to-end tests: starts the real value-server binary in a
// temporary folder on a free loopback port and talks TCP to it.
//
// A server_process owns its child: the destructor kills it (by its pid, with
// SIGKILL) and reaps it. Its standard output and error are drained by reader
// threads, so a server printing marks never blocks on a full pipe.
#ifndef VALUE_TESTS_SERVER_HARNESS_H_
#define VALUE_TESTS_SERVER_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/temp_dir.h"

namespace harness {

using namespace std::chrono_literals;

// The built server binary.
std::string server_binary();

// A folder of the test's own (src/common/temp_dir.h).
using ::temp_dir;

inline constexpr const char* kTestKey = "qwertyuio";

// The environment a test server gets: STORE_CIPHER_KEY and PATH only.
std::map<std::string, std::string> default_environment();
// default_environment with no compaction while a test runs (for replication
// tests: a compaction would end a replica's suffix with a new file).
std::map<std::string, std::string> still_environment();

// How the child differs from a plain start, set between fork and exec.
struct child_setup {
  // Closed in the child once its standard output and error are the
  // harness's pipes; a closed 1 or 2 leaves that text empty.
  std::vector<int> closed_descriptors;
  // RLIMIT_FSIZE (soft and hard) in bytes, if set.
  std::optional<unsigned long> file_size_limit;
  // RLIMIT_NOFILE (soft and hard), if set.
  std::optional<unsigned long> descriptor_limit;
  // The child leads a process group of its own (its pid is the group's id),
  // as a shell starts a job: a test can signal the whole group.
  bool own_process_group = false;
};

// How the child is run, where a test needs more than the plain start.
struct child_launch {
  // When set, the child's standard output instead of the harness's pipe
  // (stdout_text stays empty): a pipe the test reads, or does not.
  std::optional<int> standard_output;
  // When given, the child runs this program with these arguments, followed
  // by the server binary and its arguments (systemd-socket-activate and its
  // options, which execs the server in the same process).
  std::vector<std::string> launcher;
};

// A user and group to run the server as (only a harness running as root can).
using run_as = std::optional<std::pair<uid_t, gid_t>>;

class server_process {
 public:
  // Starts value-server with args in dir, the given environment and setup,
  // as user if given.
  server_process(const std::string& dir, std::vector<std::string> args,
                 std::map<std::string, std::string> environment = default_environment(),
                 const child_setup& setup = {}, const child_launch& launch = {},
                 run_as user = std::nullopt);
  ~server_process();
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  // Waits for the start-up line naming the bound port; nullopt if the
  // process ended or did not say it within the time-out.
  std::optional<uint16_t> wait_for_port(std::chrono::milliseconds timeout = 10s);

  // Waits until the process ends; its exit status, or -1 on a signal or
  // time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 10s);

  // Wait until standard output (error) holds at least `count` occurrences
  // of needle, or the time-out; true when it does. A test that asserts on
  // what the server printed after an event waits for it first: the text
  // is read by threads of the harness and arrives some time after the event.
  bool wait_for_stdout(std::string_view needle, size_t count = 1,
                       std::chrono::milliseconds timeout = 10s);
  bool wait_for_stderr(std::string_view needle, size_t count = 1,
                       std::chrono::milliseconds timeout = 10s);

  // What standard output (error) held so far: all of it once wait_for_exit
  // has seen the process end, otherwise only what has arrived.
  std::string stdout_text();
  std::string stderr_text();
  pid_t pid() const { return pid_; }
  void kill_now();  // SIGKILL and reap

 private:
  bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done);
  bool wait_for_text(const std::string& text, std::string_view needle, size_t count,
                     std::chrono::milliseconds timeout);
  void reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  std::mutex mutex_;
  std::condition_variable arrived_;  // more text, or a pipe's end
  std::string stdout_;
  std::string stderr_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// Starts a server with port 0 in dir and waits for its port; the test fails
// (through gtest assertions in the caller) if the returned port is empty.
struct running_server {
  std::unique_ptr<server_process> process;
  uint16_t port = 0;
};
running_server start_server(const std::string& dir,
                            std::map<std::string, std::string> environment = default_environment(),
                            const child_setup& setup = {});

// Starts a server in dir with VALUE_EVALUATORS=evaluators (nullptr: the
// default), as start_server does.
running_server start_with_evaluators(const std::string& dir, const char* evaluators);

// Waits until done() holds, looking every 5 ms, for at most timeout.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// The occurrences of needle in text (overlapping ones too).
size_t count_of(std::string_view text, std::string_view needle);

// A key as a request writes it: "|a|b|c|".
std::string key_text(int a, int b, int c);

// What one connection gave back.
struct exchange {
  bool connected = false;
  std::string reply;   // every byte read until the server closed
  bool reset = false;  // the server reset the connection
  bool timed_out = false;
};

// A socket connected to 127.0.0.1:port for a test to drive by hand (the
// caller closes it), or -1.
int connect_loopback(uint16_t port);

// Connects to 127.0.0.1:port, waits pause_before_send, sends request in one
// write, shuts down its sending side, and reads until the server closes (or
// the time-out).
exchange talk(uint16_t port, std::string_view request, std::chrono::milliseconds timeout = 10s,
              std::chrono::milliseconds pause_before_send = 0ms);

// Reads a whole file; nullopt if it cannot be opened.
std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

// Waits, for at most 20 s, until the store files of two servers' folders
// are the same bytes.
bool store_files_become_identical(const temp_dir& a, const temp_dir& b);
// Waits, for at most 20 s, until an evaluation of expression on port
// replies expected (a replica may serve a value a little later).
bool replica_reads(uint16_t port, const std::string& expression, const std::string& expected);

}  // namespace harness

#endif  // VALUE_TESTS_SERVER_HARNESS_H_
