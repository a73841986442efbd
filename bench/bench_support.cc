#include "bench_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <thread>

#include "common/gcc12_restrict.h"
#include "persist/cipher.h"
#include "persist/record_line.h"
#include "persist/store_file.h"

extern char** environ;

namespace bench {
namespace {

// A variable that is set but empty counts as unset, so BENCH_ONLY= selects everything. The pointer
// may lead into the environment itself, so callers copy it into a string.
const char* environment_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]);
    // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
    if (j > i) text += "-" + std::to_string(cpus[j]);
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
    i = j + 1;
  }
  return text;
}

// Commas and spaces both separate, and empty words are dropped: "a,, b" gives "a" and "b".
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ',' || c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// The fields of /proc/PID/stat after the name: [0] is the state, [1] the
// parent, [11] to [14] utime, stime, cutime and cstime (clock ticks), [19]
// the start time. The name is between the first '(' and the last ')' (it
// may hold either).
struct proc_stat {
  std::string comm;
  char state = 0;
  pid_t ppid = 0;
  unsigned long long start_time = 0;
  // Its own processor time and that of the children it has reaped.
  unsigned long long ticks = 0;
};

std::optional<proc_stat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  proc_stat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> rest;
  for (std::string field; fields >> field;) rest.push_back(field);
  if (rest.size() < 20) return std::nullopt;
  stat.state = rest[0].empty() ? '?' : rest[0][0];
  stat.ppid = static_cast<pid_t>(std::atol(rest[1].c_str()));
  stat.start_time = std::strtoull(rest[19].c_str(), nullptr, 10);
  for (size_t field = 11; field <= 14; ++field)
    stat.ticks += std::strtoull(rest[field].c_str(), nullptr, 10);
  return stat;
}

// The pids of /proc, in no order.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    pids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  ::closedir(proc);
  return pids;
}

// Whether this kernel lists each thread's children in
// /proc/PID/task/TID/children (CONFIG_PROC_CHILDREN); the main thread's id
// is the pid.
bool kernel_lists_children() {
  std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
  return ::access(path.c_str(), R_OK) == 0;
}

// The children of `pid`, from the children file of each of its threads;
// empty when it is gone.
std::vector<pid_t> children_from_task_files(pid_t pid) {
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<pid_t> children;
  DIR* tasks = ::opendir(task_dir.c_str());
  if (tasks == nullptr) return children;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream in(task_dir + "/" + entry->d_name + "/children");
    for (long child = 0; in >> child;) children.push_back(static_cast<pid_t>(child));
  }
  ::closedir(tasks);
  return children;
}

// For poll: a deadline already past gives 0, which returns at once, where a negative number would
// wait without end. The upper bound keeps the count within an int.
int milliseconds_until(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1'000'000));
}

// Shared by all threads that connect; connect_loopback takes its source addresses from it in turn.
std::atomic<uint32_t> next_source{0};

}  // namespace

// ---------------------------------------------------------------------------
// Settings

std::vector<int> parse_cpu_list(std::string_view text) {
  // "0-2,5" gives {0, 1, 2, 5}, sorted and without duplicates. One word without a number, with a
  // reversed range or with a processor at or beyond CPU_SETSIZE empties the whole result; the
  // upper bound matters because callers pass these numbers to CPU_SET.
  std::vector<int> cpus;
  for (const std::string& word : words_of(text)) {
    size_t dash = word.find('-');
    char* end = nullptr;
    long first = std::strtol(word.c_str(), &end, 10);
    long last = first;
    if (end == word.c_str()) return {};
    if (dash != std::string::npos) {
      const char* second = word.c_str() + dash + 1;
      last = std::strtol(second, &end, 10);
      if (end == second) return {};
    }
    if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return {};
    for (long cpu = first; cpu <= last; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::string server_cpus_text() { return environment_or("BENCH_SERVER_CPUS", kDefaultServerCpus); }

std::vector<int> server_cpus() { return parse_cpu_list(server_cpus_text()); }

// A positive VALUE_IO_THREADS wins. Text that is not a number reads as 0 and falls through to one
// thread per server processor, or 1 when that list is empty.
int server_thread_count() {
  if (const char* text = std::getenv("VALUE_IO_THREADS"); text != nullptr && *text != '\0') {
    int threads = std::atoi(text);
    if (threads > 0) return threads;
  }
  return std::max<int>(1, static_cast<int>(server_cpus().size()));
}

std::string server_binary() { return environment_or("VALUE_SERVER_BINARY", VALUE_SERVER_PATH); }

std::string baseline_binary() { return environment_or("BENCH_BASELINE_BINARY", ""); }

std::string results_dir() { return environment_or("BENCH_OUT", BENCH_RESULTS_DIR); }

std::string only_text() { return environment_or("BENCH_ONLY", ""); }

// Words must match exactly, either the bench's name (all its parts run) or one part's name. A list
// with no words selects everything.
bool selected(std::string_view bench_name, std::string_view part) {
  std::vector<std::string> words = words_of(only_text());
  if (words.empty()) return true;
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& word) { return word == bench_name || word == part; });
}

// Leaves this bench the allowed processors that the server does not use: with 0-7 allowed and 0-3
// the server's, it takes 4-7. The affinity is set for the calling thread and inherited by threads
// started later, so call it before starting any. Failure is only reported in the text, and the run
// goes on unpinned.
std::string pin_load_generator() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "load generator not pinned";
  std::vector<int> server = server_cpus();
  std::vector<int> others;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && std::find(server.begin(), server.end(), cpu) == server.end())
      others.push_back(cpu);
  }
  if (others.empty()) {
    return "load generator not pinned: no processor outside the server's " + cpu_list_text(server);
  }
  cpu_set_t generator;
  CPU_ZERO(&generator);
  for (int cpu : others) CPU_SET(cpu, &generator);
  if (::sched_setaffinity(0, sizeof generator, &generator) != 0)
    return std::string("load generator not pinned: ") + std::strerror(errno);
  return "load generator on CPUs " + cpu_list_text(others);
}

// Raising the soft limit to the hard one needs no privilege. The limit is read back afterwards, so
// the result is the one in force even if the change was refused; 0 means it could not be read.
// Children inherit it unless their launch sets its own.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// ---------------------------------------------------------------------------
// Child processes

server_child::server_child(const launch& how) {
  std::string dir = how.dir;
  if (dir.empty()) {
    own_dir_.emplace("value-bench");
    dir = own_dir_->path();
  }
  log_path_ = dir + "/bench-stderr.log";

  std::vector<std::string> environment{std::string("STORE_CIPHER_KEY=") + kCipherKey,
                                       std::string("PATH=") + environment_or("PATH", "/usr/bin")};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("VALUE_") && !text.starts_with("VALUE_SERVER_BINARY="))
      environment.emplace_back(text);
  }
  for (const std::string& entry : how.environment) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(entry);
  }
  std::vector<std::string> argument_strings{how.binary};
  argument_strings.insert(argument_strings.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv;
  for (std::string& argument : argument_strings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : server_cpus()) CPU_SET(cpu, &cpus);
  bool confine = how.confined && CPU_COUNT(&cpus) > 0;
  pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ != 0) return;
  // The child: only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  if (confine && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
  if (how.descriptor_limit) {
    rlimit limit{*how.descriptor_limit, *how.descriptor_limit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  }
  if (how.address_space_limit) {
    rlimit limit{*how.address_space_limit, *how.address_space_limit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
  }
  if (how.own_process_group && ::setpgid(0, 0) != 0) ::_exit(126);
  int null_out = ::open("/dev/null", O_WRONLY);
  int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (null_out < 0 || log < 0) ::_exit(126);
  ::dup2(null_out, STDOUT_FILENO);
  ::dup2(log, STDERR_FILENO);
  ::close(null_out);
  ::close(log);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Polls the log until the port shows up, and gives up early if the server ends, so a failed start
// does not cost the whole limit.
std::optional<uint16_t> server_child::wait_for_port(std::chrono::milliseconds limit) {
  auto deadline = clock_type::now() + limit;
  while (alive() && clock_type::now() < deadline) {
    std::string log = log_text();
    size_t at = log.find(kPortMarker);
    // The newline must be there too: a line caught half written could show 80 where 8080 is meant.
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      return static_cast<uint16_t>(std::atoi(log.c_str() + at + std::strlen(kPortMarker)));
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// For a server whose port is known beforehand: an accepted connection is the sign of readiness,
// and it is closed again at once. Each try takes a new socket.
bool server_child::wait_for_listener(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = clock_type::now() + limit;
  while (alive() && clock_type::now() < deadline) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Also reaps the child when it has ended and keeps its status for ending(). After that reaped_
// prevents another waitpid on a pid that may by then belong to a different process. Both fields
// are written without a lock.
bool server_child::alive() {
  if (pid_ > 0 && !reaped_ && ::waitpid(pid_, &wait_status_, WNOHANG) == pid_) reaped_ = true;
  return pid_ > 0 && !reaped_;
}

std::string server_child::ending() {
  // This call comes first because it fills in wait_status_, which the lines below decode.
  if (alive()) return "running";
  if (pid_ <= 0) return "not started";
  if (WIFEXITED(wait_status_)) return "exit " + std::to_string(WEXITSTATUS(wait_status_));
  if (WIFSIGNALED(wait_status_)) {
    int signal = WTERMSIG(wait_status_);
    return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return "ended";
}

std::string server_child::log_text() const {
  std::ifstream in(log_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void server_child::stop() {
  // Does nothing for a server that never started or has already ended, so it may be called twice.
  if (pid_ <= 0 || !alive()) return;
  // Its children (evaluators, a compaction) are killed by pid too, in case
  // one does not die with it; the start time tells a reused pid apart.
  std::vector<std::pair<pid_t, unsigned long long>> children;
  // Listed before the kill: once the server is dead its children get another parent and could no
  // longer be found by its pid.
  for (pid_t child : children_of(pid_)) {
    if (std::optional<proc_stat> stat = read_stat(child)) children.emplace_back(child, stat->start_time);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &wait_status_, 0);
  reaped_ = true;
  for (const auto& [child, start_time] : children) {
    std::optional<proc_stat> stat = read_stat(child);
    if (stat && stat->start_time == start_time) ::kill(child, SIGKILL);
  }
}

std::string redis_binary() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// The kernel picks the port, since sin_port stays 0 in the bind. The socket closes on return, so
// another process could take the port before the caller uses it. Returns 0 on failure.
uint16_t free_port() {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------
// Processes

std::vector<pid_t> children_of(pid_t parent, std::string_view comm) {
  std::vector<pid_t> children;
  for (pid_t pid : all_pids()) {
    std::optional<proc_stat> stat = read_stat(pid);
    if (stat && stat->ppid == parent && stat->state != 'Z' && stat->state != 'X' &&
        (comm.empty() || stat->comm == comm))
      children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// The kernel gives these fields in kB, so 204800 becomes 200. The result is -1 when the process
// has gone or has no such field, which a running maximum that starts at 0 ignores.
double status_mib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  }
  return -1;
}

// Gives 0 for a process that has gone, which equals no state letter.
char process_state(pid_t pid) {
  std::optional<proc_stat> stat = read_stat(pid);
  return stat ? stat->state : 0;
}

std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> found;
  if (kernel_lists_children()) {
    found = children_from_task_files(pid);
    // Breadth first; a tree of processes has no cycles, and the walk is
    // bounded by the processes there are.
    for (size_t i = 0; i < found.size() && found.size() < 100'000; ++i) {
      std::vector<pid_t> more = children_from_task_files(found[i]);
      found.insert(found.end(), more.begin(), more.end());
    }
    return found;
  }
  std::multimap<pid_t, pid_t> by_parent;
  for (pid_t each : all_pids()) {
    if (std::optional<proc_stat> stat = read_stat(each)) by_parent.emplace(stat->ppid, each);
  }
  std::vector<pid_t> parents{pid};
  for (size_t i = 0; i < parents.size(); ++i) {
    auto [from, to] = by_parent.equal_range(parents[i]);
    for (auto it = from; it != to; ++it) {
      if (it->second == pid) continue;
      found.push_back(it->second);
      parents.push_back(it->second);
    }
  }
  return found;
}

std::optional<double> tree_cpu_seconds(pid_t pid) {
  std::optional<proc_stat> own = read_stat(pid);
  if (!own) return std::nullopt;
  unsigned long long ticks = own->ticks;
  // A descendant that ended and is not reaped yet (a zombie) still shows
  // its own time, which reaches its parent's cutime only once reaped.
  for (pid_t descendant : descendants_of(pid)) {
    if (std::optional<proc_stat> stat = read_stat(descendant)) ticks += stat->ticks;
  }
  long per_second = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks) / static_cast<double>(per_second > 0 ? per_second : 100);
}

bool signal_child(pid_t parent, pid_t child, int signal) {
  std::optional<proc_stat> stat = read_stat(child);
  if (!stat || stat->ppid != parent || stat->state == 'Z' || child <= 1) return false;
  return ::kill(child, signal) == 0;
}

spinners::spinners(const std::vector<int>& cpus, int per_cpu) {
  pid_t parent = ::getpid();
  for (int cpu : cpus) {
    for (int k = 0; k < per_cpu; ++k) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pid_t pid = ::fork();
      if (pid == 0) {
        // Async-signal-safe calls only, then a loop with a volatile access
        // in it, so that it is not optimized away.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::sched_setaffinity(0, sizeof one, &one);
        volatile unsigned sink = 0;
        for (;;) sink = sink + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
}

void spinners::stop() {
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  pids_.clear();
}

// ---------------------------------------------------------------------------
// Requests

unique_fd connect_loopback(uint16_t port, clock_type::time_point deadline, uint32_t* refusals) {
  // Only a refused connection is tried again, until the deadline; any other error returns an empty
  // descriptor.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  while (clock_type::now() < deadline) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next_source.fetch_add(1) % 250);
    // Leaves the choice of the source port to connect, when the destination is known; bind alone
    // would have to reserve a port for the address.
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
      return unique_fd();
    // SO_SNDTIMEO also bounds a blocking connect.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
    // Must return here, because a zero SO_SNDTIMEO means no time-out at all.
    if (left.count() <= 0) return unique_fd();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return unique_fd();
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno != ECONNREFUSED) return unique_fd();
    ++*refusals;
    std::this_thread::sleep_for(200us);
  }
  return unique_fd();
}

// Never blocks in send itself: when the socket buffer is full, poll waits for room until the
// deadline. A false result may follow a partly sent request.
bool send_all(int fd, std::string_view data, clock_type::time_point deadline) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, milliseconds_until(deadline)) <= 0) return false;
  }
  return true;
}

bool is_error_text(std::string_view reply) {
  return reply.starts_with("evaluation stopped") || reply.starts_with("evaluation failed");
}

request_result one_request(uint16_t port, std::string_view request, protocol kind,
                           const std::optional<std::string>& expected,
                           std::chrono::milliseconds timeout) {
  request_result result;
  auto start = clock_type::now();
  auto deadline = start + timeout;
  unique_fd fd = connect_loopback(port, deadline, &result.refusals);
  if (!fd || !send_all(fd.get(), request, deadline)) return result;
  char buffer[16384];
  for (;;) {
    pollfd readable{fd.get(), POLLIN, 0};
    int ready = ::poll(&readable, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return result;  // time-out
    ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (received > 0) {
      result.reply.append(buffer, static_cast<size_t>(received));
      if (kind == protocol::redis && result.reply.ends_with("\r\n")) break;
      continue;
    }
    if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (received < 0 || kind == protocol::redis) return result;  // reset, early end
    break;
  }
  result.latency = clock_type::now() - start;
  if (!expected || result.reply == *expected) {
    result.result = outcome::ok;
  } else if (is_error_text(result.reply)) {
    result.result = outcome::error_text;
  } else {
    result.result = outcome::wrong_reply;
  }
  return result;
}

double load_result::cpu_us_per_request() const {
  return cpu_requests > 0 ? cpu_seconds * 1e6 / static_cast<double>(cpu_requests) : -1.0;
}

double load_result::rate() const {
  return wall.count() > 0 ? static_cast<double>(completed) / wall.count() : 0;
}

int64_t load_result::percentile(double p) const {
  // Nearest rank on sorted samples: for p = 0.5 and 5 samples, 2.5 rounds up to rank 3, index 2.
  // The clamp keeps p = 0 on the first sample.
  if (latencies_us.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(latencies_us.size())));
  return latencies_us[std::clamp<size_t>(rank, 1, latencies_us.size()) - 1];
}

void load_result::add(const load_result& other) {
  completed += other.completed;
  wrong += other.wrong;
  error_texts += other.error_texts;
  dropped += other.dropped;
  refusals += other.refusals;
  slow += other.slow;
  wall += other.wall;
  cpu_seconds += other.cpu_seconds;
  cpu_requests += other.cpu_requests;
  // Both sorted: one merge.
  auto middle = static_cast<std::ptrdiff_t>(latencies_us.size());
  latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
  std::inplace_merge(latencies_us.begin(), latencies_us.begin() + middle, latencies_us.end());
}

// The larger allowance wins, so a very short time alone is not held to the factor, where ordinary
// jitter would exceed it.
bool within_unaffected(int64_t alone_us, int64_t beside_us) {
  return static_cast<double>(beside_us) <=
         std::max(kUnaffectedFactor * static_cast<double>(alone_us),
                  static_cast<double>(alone_us + kUnaffectedSlackMicros));
}

load_result combined_tallies(std::vector<load_result>& tallies,
                             std::chrono::duration<double> wall) {
  load_result result;
  for (load_result& tally : tallies) {
    std::sort(tally.latencies_us.begin(), tally.latencies_us.end());
    result.add(tally);
  }
  result.wall = wall;
  result.completed = result.latencies_us.size();
  result.slow = static_cast<uint64_t>(
      result.latencies_us.end() -
      std::lower_bound(result.latencies_us.begin(), result.latencies_us.end(), kSlowMicros));
  return result;
}

load_result run_load(const load_plan& plan) {
  std::vector<load_result> tallies(static_cast<size_t>(plan.clients));
  std::atomic<uint64_t> started{0};
  std::latch ready(plan.clients + 1);
  clock_type::time_point deadline;
  std::vector<std::thread> threads;
  for (load_result& tally : tallies) {
    threads.emplace_back([&, t = &tally] {
      ready.arrive_and_wait();
      for (;;) {
        uint64_t index = started.fetch_add(1);
        if (index >= plan.max_requests || clock_type::now() >= deadline ||
            (plan.stop != nullptr && plan.stop->load()))
          break;
        request_result r =
            one_request(plan.port, plan.source(plan.first_number + index), plan.kind,
                        plan.check ? std::nullopt : plan.expected, plan.timeout);
        if (plan.check && r.result == outcome::ok && !plan.check(r.reply))
          r.result = is_error_text(r.reply) ? outcome::error_text : outcome::wrong_reply;
        t->refusals += r.refusals;
        switch (r.result) {
          case outcome::ok:
            t->latencies_us.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(r.latency).count());
            break;
          case outcome::error_text:
            ++t->error_texts;
            ++t->wrong;
            break;
          case outcome::wrong_reply:
            ++t->wrong;
            break;
          case outcome::dropped:
            ++t->dropped;
            break;
        }
      }
    });
  }
  // The clients are all waiting at the latch: the server is as it will be
  // when they start.
  std::optional<double> cpu_before =
      plan.cpu_of > 0 ? tree_cpu_seconds(plan.cpu_of) : std::nullopt;
  auto start = clock_type::now();
  deadline = start + plan.duration;  // written before the latch releases the clients
  ready.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  // The run ends here: gathering its samples is not part of it.
  auto wall = clock_type::now() - start;
  std::optional<double> cpu_after =
      cpu_before ? tree_cpu_seconds(plan.cpu_of) : std::nullopt;

  load_result result = combined_tallies(tallies, wall);
  if (cpu_before && cpu_after && result.completed + result.wrong > 0) {
    result.cpu_seconds = std::max(0.0, *cpu_after - *cpu_before);
    result.cpu_requests = result.completed + result.wrong;
  }
  return result;
}

// Splits the digits of n over the three parts, so different numbers give different keys: 1234567
// becomes "|1|2|34567|=1.5;".
std::string set_request(uint64_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "|%llu|%llu|%llu|=1.5;",
                static_cast<unsigned long long>(n / 1'000'000),
                static_cast<unsigned long long>(n / 100'000 % 10),
                static_cast<unsigned long long>(n % 100'000));
  return text;
}

// Sorts its own copy, so samples may come in any order; the rank rule is that of
// load_result::percentile. No samples give 0.
int64_t percentile_of(std::vector<int64_t> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

// ---------------------------------------------------------------------------
// Store files

store::store_key generated_key(int32_t i) { return {i % 10, i / 10 % 10, i / 100}; }

double generated_value(int32_t i) {
  // The unsigned product wraps, which scatters neighbouring numbers but gives the same i the same
  // value each time. For i = 1 the spread is 435761 and the value -35264.9375; sixteenths in this
  // range are exact in a float.
  uint32_t spread = static_cast<uint32_t>(i) * 2654435761u % 2'000'000u;
  return static_cast<float>(static_cast<int32_t>(spread) - 1'000'000) / 16.0f;
}

bool generate_store_file(const std::string& dir, int32_t count) {
  std::string path = dir + "/" + persist::kStoreFileName;
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    std::fprintf(stderr, "bench: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string plain;
  std::string disk;
  uint64_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Each i from 0 up has its own key, 1234 giving (4, 3, 12), so no line replaces an earlier
    // one.
    persist::append_line(generated_key(i), generated_value(i), &plain);
    // Lines gather until a chunk is full; the last line writes out whatever is left. A count of 0
    // leaves an empty file.
    if (plain.size() < persist::kChunkBytes && i + 1 != count) continue;
    disk.clear();
    persist::encipher(plain, kCipherKey, offset, &disk);
    // The offset is the chunk's position in the plain text, so it must advance before plain is
    // cleared.
    offset += plain.size();
    plain.clear();
    for (std::string_view left = disk; !left.empty();) {
      ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n <= 0) {
        std::fprintf(stderr, "bench: write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
      }
      // write may take only part of the chunk; the rest goes in the next round.
      left.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The result of closing is checked too, so an error reported only then still fails the call.
  if (::fsync(fd.get()) != 0 || fd.reset() != 0) {
    std::fprintf(stderr, "bench: cannot sync %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Results

void print_goals(const std::vector<goal_line>& goals) {
  for (const goal_line& g : goals) std::printf("  %-66s %s\n", g.text.c_str(), g.met ? "met" : "MISSED");
  std::fflush(stdout);
}

std::string ms_text(int64_t micros) {
  char text[32];
  // One decimal: 12345 gives "12.3", and anything below 50 µs shows as "0.0".
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(micros) / 1000.0);
  return text;
}

void print_load_header() {
  std::printf(
      "target       C  requests  failed >=100ms     req/s    p50 \u00b5s    p99 \u00b5s    max "
      "\u00b5s    cpu \u00b5s\n");
}

void print_load_row(const std::string& name, int clients, const std::optional<load_result>& r,
                    const std::string& notes) {
  if (!r) {
    std::printf("%-10s %3d %9s %7s %6s %9s %9s %9s %9s %9s\n", name.c_str(), clients, "n/a", "n/a",
                "n/a", "n/a", "n/a", "n/a", "n/a", "n/a");
    return;
  }
  char cpu[32] = "-";
  if (double us = r->cpu_us_per_request(); us >= 0) std::snprintf(cpu, sizeof cpu, "%.1f", us);
  std::printf("%-10s %3d %9llu %7llu %6llu %9.0f %9lld %9lld %9lld %9s%s\n", name.c_str(), clients,
              static_cast<unsigned long long>(r->completed),
              static_cast<unsigned long long>(r->failures()),
              static_cast<unsigned long long>(r->slow), r->rate(),
              static_cast<long long>(r->percentile(0.50)),
              static_cast<long long>(r->percentile(0.99)), static_cast<long long>(r->max()), cpu,
              notes.c_str());
  std::fflush(stdout);
}

}  // namespace bench
