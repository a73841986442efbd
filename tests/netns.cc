/*
 * Builds a small bridged network out of namespaces by running one `ip` command per step, and
 * removes it again. make checks its preconditions and clears leftovers of ended processes before
 * build creates and wires the namespaces. made_ records each namespace as soon as it exists, which
 * lets the destructor clean up after a build that stopped halfway. Setup, nft, tc and enter report
 * failure as a one-line status; in_namespace throws instead.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/unique_fd.h"
#include "server_harness.h"

namespace harness {
namespace {

constexpr std::string_view kNamePrefix = "valuetest-";
constexpr auto kCommandTimeout = std::chrono::seconds(20);

std::map<std::string, std::string> path_only() {
  std::map<std::string, std::string> environment;
  if (const char* path = std::getenv("PATH")) environment["PATH"] = path;
  return environment;
}

// The first line a failed command printed, for a one-line reason.
std::string first_line(const command_run& run) {
  std::string text = run.err.empty() ? run.out : run.err;
  text = text.substr(0, text.find('\n'));
  if (text.empty()) text = "exit status " + std::to_string(run.exit_status);
  return text;
}

status run_checked(const std::string& program, const std::vector<std::string>& args,
                   std::string_view input = {}) {
  command_run run = run_program(program, args, path_only(), input, ".", kCommandTimeout);
  if (run.exit_status == 0) return ok_status();
  // Gives a reason such as `ip netns add NAME: ...`. Without a slash, rfind returns npos and npos
  // + 1 wraps to 0, which keeps the whole name.
  std::string line = program.substr(program.rfind('/') + 1);
  for (const std::string& arg : args) line += " " + arg;
  return status::failure(line + ": " + first_line(run));
}

// Whether pid is a process that has not ended (a zombie has).
bool still_running(pid_t pid) {
  // Signal 0 only probes. ESRCH alone proves the pid gone: EPERM means the process exists under
  // another user.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;  // not ours to judge
  // The state letter stands two past the last ')', as in `4660 (a) b) Z 1`; searching from the end
  // copes with parentheses in the command name. Text that cannot be parsed counts as running, so
  // the namespace is kept.
  size_t end = stat->rfind(')');
  return end == std::string::npos || end + 2 >= stat->size() || (*stat)[end + 2] != 'Z';
}

// Namespaces named by a test process that is no longer running (one killed
// by its time-out): theirs to delete, since nobody else will.
void delete_left_behind(const std::string& ip) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", failed)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, kNamePrefix.size(), kNamePrefix) != 0) continue;
    // atol stops at the dash after the pid: `valuetest-4660-0-sw` gives 4660. This process's own
    // pid counts as running, so its other networks stay.
    pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + kNamePrefix.size()));
    if (owner <= 0 || still_running(owner)) continue;
    (void)run_checked(ip, {"netns", "delete", name});
  }
}

}  // namespace

result<std::unique_ptr<test_network>> test_network::make(int nodes) {
  if (nodes < 1 || nodes > 200) return status::failure("a test network has 1 to 200 nodes");
  if (::geteuid() != 0) return status::failure("network namespaces need root");
  std::optional<std::string> ip = find_program("ip");
  if (!ip) return status::failure("no ip program (Debian's iproute2)");
  std::optional<std::string> nft = find_program("nft");
  if (!nft) return status::failure("no nft program (Debian's nftables)");
  delete_left_behind(*ip);
  // The private constructor rules out std::make_unique. ip_ must be set before build, since the
  // destructor runs it for each entry of made_.
  std::unique_ptr<test_network> network(new test_network());
  network->ip_ = *ip;
  network->nft_ = *nft;
  if (status built = network->build(nodes); !built) return built;  // the destructor cleans up
  return network;
}

status test_network::build(int nodes) {
  static std::atomic<int> serial{0};
  const pid_t pid = ::getpid();
  // For pid 4660 the first switch is `valuetest-4660-0-sw` and the prefix `10.18.52.` (4660 / 256
  // = 18, 4660 % 256 = 52). serial tells apart the networks of one process, which share that
  // prefix.
  const std::string base =
      std::string(kNamePrefix) + std::to_string(pid) + "-" + std::to_string(serial++) + "-";
  // Any private /24 would do (no route leaves these namespaces); one per pid
  // makes a packet's run easy to tell apart in a capture.
  prefix_ = "10." + std::to_string((pid / 256) % 256) + "." + std::to_string(pid % 256) + ".";

  switch_ = base + "sw";
  if (status made = run_checked(ip_, {"netns", "add", switch_}); !made) return made;
  // Recorded only after the add succeeded, so the destructor never tries to delete a namespace
  // this object did not make.
  made_.push_back(switch_);
  std::vector<std::vector<std::string>> steps = {
      {"-n", switch_, "link", "add", "name", "br0", "type", "bridge"},
      {"-n", switch_, "link", "set", "br0", "up"},
  };
  for (int i = 0; i < nodes; ++i) {
    std::string node = base + "n" + std::to_string(i);
    if (status made = run_checked(ip_, {"netns", "add", node}); !made) return made;
    made_.push_back(node);
    nodes_.push_back(node);
    std::string port = "p" + std::to_string(i);
    // Order matters: the veth pair is created with its far end already in the node's namespace,
    // and only then can the port join br0 and the far end get its address. The /24 gives each node
    // a direct route to the others, without a gateway.
    std::vector<std::vector<std::string>> joined = {
        {"-n", node, "link", "set", "lo", "up"},
        {"-n", switch_, "link", "add", "name", port, "type", "veth", "peer", "name", kInterface,
         "netns", node},
        {"-n", switch_, "link", "set", port, "master", "br0", "up"},
        {"-n", node, "addr", "add", address(i) + "/24", "dev", kInterface},
        {"-n", node, "link", "set", kInterface, "up"},
    };
    steps.insert(steps.end(), joined.begin(), joined.end());
  }
  for (const std::vector<std::string>& step : steps) {
    if (status done = run_checked(ip_, step); !done) return done;
  }
  // ip netns exec (a mount namespace of its own) and nftables inside.
  if (status works = run_checked(ip_, {"netns", "exec", nodes_[0], nft_, "list", "ruleset"});
      !works)
    return works;
  return ok_status();
}

// A delete that fails is ignored and the rest are still tried.
test_network::~test_network() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    (void)run_checked(ip_, {"netns", "delete", *it});
}

// The + 1 skips the network address .0; with at most 200 nodes the last one is .200, still inside
// the /24.
std::string test_network::address(int node) const { return prefix_ + std::to_string(node + 1); }

std::vector<std::string> test_network::launcher(int node) const {
  return {ip_, "netns", "exec", name(node)};
}

command_run test_network::run_in(int node, const std::string& program,
                                 const std::vector<std::string>& args,
                                 std::string_view input) const {
  std::vector<std::string> all = {"netns", "exec", name(node), program};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(ip_, all, path_only(), input, ".", kCommandTimeout);
}

status test_network::nft(int node, const std::string& ruleset) const {
  return run_checked(ip_, {"netns", "exec", name(node), nft_, "-f", "-"}, ruleset);
}

// tc is looked up here and not in make, so a machine without it can still run the tests that never
// call this.
status test_network::tc(int node, const std::vector<std::string>& args) const {
  std::optional<std::string> tc = find_program("tc");
  if (!tc) return status::failure("no tc program (Debian's iproute2)");
  std::vector<std::string> all = {"-n", name(node)};
  all.insert(all.end(), args.begin(), args.end());
  return run_checked(*tc, all);
}

status test_network::enter(int node) const {
  std::string path = "/run/netns/" + name(node);
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return status::failure("open " + path + ": " + std::strerror(errno));
  // CLONE_NEWNET makes setns refuse a descriptor of any other kind of namespace. Nothing here
  // moves the thread back afterwards.
  if (::setns(fd.get(), CLONE_NEWNET) != 0)
    return status::failure("setns " + path + ": " + std::strerror(errno));
  return ok_status();
}

void test_network::in_namespace(int node, const std::function<void()>& work) const {
  // Written by the new thread and read after join, which orders the two accesses. A failure is
  // thrown from the calling thread, because an exception that leaves a std::thread's function ends
  // the process; for the same reason work must not throw.
  status entered = ok_status();
  std::thread inside([&] {
    entered = enter(node);
    if (entered) work();
  });
  inside.join();
  if (!entered) throw std::runtime_error(entered.message());
}

}  // namespace harness
