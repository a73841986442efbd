// eval_goal_parts: load_bench's parts that measure ordinary requests where
// the evaluation path is under strain. Each starts its own value server(s)
// (the one under test, confined like every server), prints its rows in the
// load table's format, appends its goal lines and adds every ordinary
// request to the tally (the runaways it sends on purpose stay out). Every
// reply is checked. Each lasts a few seconds and stops everything it
// started, by pid, on every path.
//
//   slow-sync  the server under LD_PRELOAD of slow_sync_preload (every sync
//              20 ms slower): 8 clients setting keys, among them one key
//              again and again, beside evaluations of an unrelated key and
//              of that key. Goal: p99 under 5 ms for both.
//   runaways   with E evaluators (VALUE_EVALUATORS, else the server's
//              default: its processors, at least 2), E-1 clients sending
//              runaway loops, which the time limit stops, beside one
//              ordinary client. Goals: its throughput at least 0.8x its
//              throughput alone, p99 under 5 ms.
//   killed     ordinary clients while, in turn, one evaluator (a child of
//              the server) is killed with SIGKILL every 100 ms, one is
//              stopped and the one before continued every 100 ms, and the
//              server's process group (its own) gets SIGHUP, SIGUSR1,
//              SIGUSR2 and SIGWINCH in turn every 100 ms. Goal: no failed
//              request (a reset, a wrong reply, a failure text).
//   busy       the server's processors shared with two spinning processes
//              each: an expression calibrated to about 20 ms of processor
//              time, and trivial ones, beside them. Goal: every reply
//              exact, none stopped by the time limit.
//
// Each returns false when it could not run (a server that did not start,
// the preload library missing); its goal lines then say what is missing
// where they can.
#ifndef VALUE_BENCH_EVAL_GOAL_PARTS_H_
#define VALUE_BENCH_EVAL_GOAL_PARTS_H_

#include <vector>

#include "bench_support.h"
#include "load_rows.h"

namespace bench {

bool run_slow_sync(std::vector<goal_line>* goals, reply_tally* tally);
bool run_runaways(std::vector<goal_line>* goals, reply_tally* tally);
bool run_killed(std::vector<goal_line>* goals, reply_tally* tally);
bool run_busy(std::vector<goal_line>* goals, reply_tally* tally);

}  // namespace bench

#endif  // VALUE_BENCH_EVAL_GOAL_PARTS_H_
