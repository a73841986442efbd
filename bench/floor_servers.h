// floor_servers: the servers the load table measures the value server
// against, each the least a server of its shape can do per connection. They
// run as `load_bench --null-server ...` or `--null-iso-server ...` (the bench
// executes itself, confined like every server), print "listening on port N"
// on standard error and serve on 127.0.0.1 and every other IPv4 address
// until killed, or for kNullServerLifetime at most.
//
//   null       one or more threads, each with its own epoll: accept every
//              pending connection, receive once (at once, or when the
//              connection is readable), reply one byte ("5"), close.
//              Several threads share one listener through EPOLLEXCLUSIVE,
//              or each has its own SO_REUSEPORT listener.
//   null_iso   the floor for a server that evaluates in other processes:
//              the same threads sharing the listener through
//              EPOLLEXCLUSIVE, each with a worker process of its own (forked
//              before any thread starts, so confined like its parent) on an
//              AF_UNIX stream socketpair. The thread writes each request,
//              behind a header naming its connection, to its worker without
//              blocking (what does not fit waits for the channel to be
//              writable) and goes on serving; the worker, a blocking read
//              loop, writes back "5" for each; the thread sends that reply
//              to the connection named and closes it. It costs the two hops
//              between processes and nothing else.
//
// Both end at once (exit 1, a line on standard error) if a listener, epoll
// set, socketpair or worker cannot be made. A worker ends with its server
// (PR_SET_PDEATHSIG) and when its channel closes.
#ifndef VALUE_BENCH_FLOOR_SERVERS_H_
#define VALUE_BENCH_FLOOR_SERVERS_H_

namespace bench {

inline constexpr unsigned kNullServerLifetimeSeconds = 600;

// REQUIRES: threads >= 1. Returns only on a failure to start (1).
int null_server_main(int threads, bool exclusive);
int null_iso_server_main(int threads);

}  // namespace bench

#endif  // VALUE_BENCH_FLOOR_SERVERS_H_
