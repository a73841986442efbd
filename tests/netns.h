// A small network of a test's own, for end-to-end tests that cut, slow or
// delay the link between two servers: network namespaces made with iproute2,
// each node joined by a veth pair to a bridge in a "switch" namespace of its
// own, and an IPv4 address per node in a private /24.
//
//   switch namespace: br0, with ports p0 .. pN-1
//   node i's namespace: lo (up, 127.0.0.1) and eth0 (10.A.B.(i+1)/24),
//                       the other end of p<i>
//
// Nothing of it is in the namespace the test runs in: no interface, route or
// rule there, so traffic sent to a node's address reaches only the test's own
// namespaces, and a namespace's rules (nftables, tc) touch only that node.
//
// Ownership: a test_network owns its namespaces, and its destructor deletes
// them (deleting a namespace destroys its interfaces and rules with it), also
// when the test fails midway. Processes a test started inside a namespace
// must be stopped first (destroy their owners before the network). Names
// hold the test process's pid, so runs side by side never meet; make also
// deletes namespaces left by a test process that is gone (one killed by a
// time-out, which ran no destructor).
//
// Errors: make fails, with one line saying why, where this cannot be done
// (not root, no `ip` or `nft`, `ip netns add` refused in a container without
// CAP_SYS_ADMIN, no veth or bridge in the kernel, no nftables); it removes
// whatever it made before it returns. A test skips with that line.
#ifndef VALUE_TESTS_NETNS_H_
#define VALUE_TESTS_NETNS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_runner.h"
#include "common/result.h"

namespace harness {

class test_network {
 public:
  // A switch and `nodes` node namespaces (1 to 200).
  static result<std::unique_ptr<test_network>> make(int nodes);
  ~test_network();
  test_network(const test_network&) = delete;
  test_network& operator=(const test_network&) = delete;

  // Node i's namespace, and its address on the bridge ("10.A.B.(i+1)").
  const std::string& name(int node) const { return nodes_.at(node); }
  std::string address(int node) const;
  // The node's interface toward the switch, in its namespace.
  static constexpr const char* kInterface = "eth0";

  // The launcher that runs a program inside node i's namespace, in the same
  // process (`ip netns exec NAME`): a server started with it keeps its pid.
  std::vector<std::string> launcher(int node) const;

  // Runs a program inside node i's namespace (ip netns exec) to its end.
  command_run run_in(int node, const std::string& program, const std::vector<std::string>& args,
                     std::string_view input = {}) const;
  // `nft -f -` with this ruleset, inside node i's namespace.
  status nft(int node, const std::string& ruleset) const;
  // `tc ARGS` inside node i's namespace.
  status tc(int node, const std::vector<std::string>& args) const;

  // Moves the calling thread into node i's network namespace (a thread of
  // the test's own: its sockets are made there from then on).
  status enter(int node) const;
  // Runs work on a new thread inside node i's namespace and waits for it:
  // harness::talk to 127.0.0.1 there reaches a server of that node.
  void in_namespace(int node, const std::function<void()>& work) const;

 private:
  test_network() = default;
  status build(int nodes);

  std::string ip_;   // the ip program
  std::string nft_;  // the nft program
  std::string prefix_;  // "10.A.B."
  std::string switch_;  // the switch namespace
  std::vector<std::string> nodes_;
  std::vector<std::string> made_;  // every namespace made, deleted in reverse
};

}  // namespace harness

#endif  // VALUE_TESTS_NETNS_H_
