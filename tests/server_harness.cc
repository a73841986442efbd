/*
 * Runs a server as a child process and talks to it over loopback TCP. The server_process
 * constructor forks and execs, then starts two threads that copy the child's pipes into stdout_
 * and stderr_ under mutex_, signalling arrived_ after each piece. The wait functions either sleep
 * on that condition or poll every 5 ms, and a child is reaped through reap alone, so its exit
 * status is collected once. The free functions build on this: start_server starts a server and
 * waits for its port, talk makes one exchange, and eventually repeats a check until it holds or
 * time runs out.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/gcc12_restrict.h"

namespace harness {
namespace {

using clock_type = std::chrono::steady_clock;

// Runs on a reader thread and owns fd, which it closes at the end. A read error other than EINTR
// is treated like the end of the stream.
void drain(int fd, std::mutex* mutex, std::condition_variable* arrived, std::string* sink) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      // The lock covers the append alone; holding it across read would block stdout_text and the
      // waiters for as long as the server stays silent.
      std::lock_guard<std::mutex> lock(*mutex);
      sink->append(buffer, static_cast<size_t>(n));
    }
    arrived->notify_all();
  }
  ::close(fd);
  arrived->notify_all();
}

// Clamped at 0 because poll takes a negative time-out to mean forever. Fractions are cut off, so
// 0.5 ms left gives 0 and poll returns at once.
int milliseconds_left(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string server_binary() { return VALUE_SERVER_PATH; }

std::map<std::string, std::string> default_environment() {
  std::map<std::string, std::string> environment{{"STORE_CIPHER_KEY", kTestKey}};
  if (const char* path = std::getenv("PATH")) environment["PATH"] = path;
  // Sanitizer builds read their options from the environment.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return environment;
}

std::map<std::string, std::string> still_environment() {
  std::map<std::string, std::string> environment = default_environment();
  // 2^40 bytes and, below, 24 hours in milliseconds: thresholds that a test's small store and
  // short run do not reach.
  environment["VALUE_COMPACT_MIN_BYTES"] = "1099511627776";
  environment["VALUE_COMPACT_IDLE_MS"] = "86400000";
  return environment;
}

server_process::server_process(const std::string& dir, std::vector<std::string> args,
                               std::map<std::string, std::string> environment,
                               const child_setup& setup, const child_launch& launch,
                               run_as user) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. A stray copy of a
  // write end would keep a reader from seeing the end of its pipe. The copies dup2 makes in the
  // child lack the flag and so survive its exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> program = launch.launcher;
  program.push_back(server_binary());
  program.insert(program.end(), args.begin(), args.end());
  // With a launcher this is the launcher's program, not the server. execve does not search PATH,
  // so it must be a usable path.
  std::string binary = program.front();
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
  // The pointer arrays are built before fork, since a child forked from a process with several
  // threads should not allocate memory. They point into program and env_strings, which must not
  // change from here on.
  std::vector<char*> argv;
  for (std::string& arg : program) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Set-up failures in the child can only be told through its exit status: 125 or 126 for a step
    // that failed, 127 when execve itself did.
    if (setup.own_process_group && ::setpgid(0, 0) != 0) ::_exit(125);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Comes after the pipe is in place, so it replaces it as descriptor 1; the closing of
    // descriptors follows, so that it can act on the final 1 and 2.
    if (launch.standard_output) ::dup2(*launch.standard_output, STDOUT_FILENO);
    for (int fd : setup.closed_descriptors) ::close(fd);
    if (setup.file_size_limit) {
      rlimit limit{*setup.file_size_limit, *setup.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    // Done before the change of user, so the folder need only be reachable by the user running the
    // test.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (setup.descriptor_limit) {
      rlimit limit{*setup.descriptor_limit, *setup.descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    if (user) {
      // setuid has to come last: once it has given up root, the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 ||
          ::setuid(user->first) != 0) {
        ::_exit(126);
      }
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Also here, so that the group exists once the constructor returns, whichever
  // of parent and child runs first (EACCES: the child has already exec'd,
  // after its own call).
  if (setup.own_process_group) ::setpgid(pid_, pid_);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; otherwise drain would never see the end. The
  // threads hold pointers to members, so the object must stay in place and outlive them.
  stdout_reader_ = std::thread(drain, out[0], &mutex_, &arrived_, &stdout_);
  stderr_reader_ = std::thread(drain, err[0], &mutex_, &arrived_, &stderr_);
}

// The kill comes before the joins because a reader ends only when the last write end of its pipe
// is closed.
server_process::~server_process() {
  kill_now();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void server_process::kill_now() {
  // Once reaped, the pid may belong to an unrelated process, so it is not signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

void server_process::reap(bool block) {
  if (reaped_) return;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, and nothing changes. A child ended by a
  // signal has no exit code and is recorded as -1.
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

bool server_process::wait_until(std::chrono::milliseconds timeout,
                                const std::function<bool()>& done) {
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    // Checked before the clock, so even a zero time-out gets one look.
    if (done()) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<uint16_t> server_process::wait_for_port(std::chrono::milliseconds timeout) {
  // "listening on port 7000;" or "listening on 127.0.0.1:7000, [::1]:7001;":
  // the port, or the first address's.
  static constexpr std::string_view kMarker = "listening on ";
  std::optional<uint16_t> port;
  wait_until(timeout, [&] {
    std::string text = stderr_text();
    size_t at = text.find(kMarker);
    // Waits for the line's newline, since a piece read too early could end in `port 70` when the
    // port is 7000.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      size_t from = at + kMarker.size();
      if (text.compare(from, 5, "port ") == 0) {
        from += 5;
      } else {
        from = text.rfind(':', text.find_first_of(",;\n", from)) + 1;
      }
      port = static_cast<uint16_t>(std::atoi(text.c_str() + from));
      return true;
    }
    // A server that died during start-up ends the wait early, with port still empty.
    reap(false);
    return reaped_;
  });
  return port;
}

std::optional<int> server_process::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!wait_until(timeout, [&] {
        reap(false);
        return reaped_;
      })) {
    // On a time-out the process is left running and the readers are not joined, as they would
    // block.
    return std::nullopt;
  }
  // The readers finish once the pipes' write ends are gone.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  return exit_status_;
}

bool server_process::wait_for_text(const std::string& text, std::string_view needle, size_t count,
                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // text refers to stdout_ or stderr_, so it is read only with mutex_ held, which wait_for
  // releases while it sleeps. The count covers everything since the start of the process, not
  // since this call.
  return arrived_.wait_for(lock, timeout, [&] { return count_of(text, needle) >= count; });
}

bool server_process::wait_for_stdout(std::string_view needle, size_t count,
                                     std::chrono::milliseconds timeout) {
  return wait_for_text(stdout_, needle, count, timeout);
}

bool server_process::wait_for_stderr(std::string_view needle, size_t count,
                                     std::chrono::milliseconds timeout) {
  return wait_for_text(stderr_, needle, count, timeout);
}

std::string server_process::stdout_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_;
}

std::string server_process::stderr_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_;
}

running_server start_server(const std::string& dir, std::map<std::string, std::string> environment,
                            const child_setup& setup) {
  running_server server;
  server.process =
      std::make_unique<server_process>(dir, std::vector<std::string>{"0"}, environment, setup);
  // 0 stands for a server that did not report a port; process is set even then, so its stderr_text
  // can be read.
  server.port = server.process->wait_for_port().value_or(0);
  return server;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

running_server start_with_evaluators(const std::string& dir, const char* evaluators) {
  std::map<std::string, std::string> environment = default_environment();
  if (evaluators != nullptr) environment["VALUE_EVALUATORS"] = evaluators;
  return start_server(dir, environment);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto give_up = clock_type::now() + timeout;
  while (!done()) {
    // The limit is tested between calls only: a done() that takes long itself can run past the
    // time-out.
    if (clock_type::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t count_of(std::string_view text, std::string_view needle) {
  size_t found = 0;
  // Moving on by one finds overlaps: `aa` occurs twice in `aaa`. An empty needle matches at each
  // position and at the end, so it gives 3 for `ab`.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

std::string key_text(int a, int b, int c) {
  // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
  VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  return "|" + std::to_string(a) + "|" + std::to_string(b) + "|" + std::to_string(c) + "|";
  VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
}

exchange talk(uint16_t port, std::string_view request, std::chrono::milliseconds timeout,
              std::chrono::milliseconds pause_before_send) {
  exchange result;
  // One deadline for the whole exchange: the pause before sending uses it up too, and each poll
  // gets only what is left, so a server that trickles bytes cannot extend it.
  auto deadline = clock_type::now() + timeout;
  int fd = connect_loopback(port);
  if (fd < 0) return result;
  result.connected = true;
  // A client that takes a moment between its connect and its send, as on a
  // busy machine.
  if (pause_before_send > 0ms) std::this_thread::sleep_for(pause_before_send);
  // A send that fails has met a reset (the error is reported once: a later
  // receive would only see the end of the stream).
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size())) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test.
    result.reset = true;
    ::close(fd);
    return result;
  }
  // Done sending: an empty request is then served at once, not after the
  // server's receive time-out.
  ::shutdown(fd, SHUT_WR);
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, milliseconds_left(deadline));
    if (ready == 0) {
      result.timed_out = true;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      result.reply.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A receive of 0 is an orderly close and sets no flag. After a reset, the bytes that arrived
    // before it stay in reply.
    if (n < 0 && errno == ECONNRESET) result.reset = true;
    break;
  }
  ::close(fd);
  return result;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An existing but empty file gives an empty string, not nullopt.
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool store_files_become_identical(const temp_dir& a, const temp_dir& b) {
  return eventually(
      [&] {
        std::optional<std::string> one = read_file(a.file("db.qeldb"));
        std::optional<std::string> two = read_file(b.file("db.qeldb"));
        // Both must exist: two missing files would otherwise compare equal.
        return one && two && *one == *two;
      },
      20s);
}

bool replica_reads(uint16_t port, const std::string& expression, const std::string& expected) {
  // A refused connection gives an empty reply, so it counts as not yet and is tried again, unless
  // expected is itself empty.
  return eventually([&] { return talk(port, expression).reply == expected; }, 20s);
}

}  // namespace harness
