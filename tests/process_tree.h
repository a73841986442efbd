// What an end-to-end test sees of a server's processes, from /proc: its
// children (the evaluators among them), whether a process has ended, and
// the processor time a process has used. Every function reads /proc afresh
// and returns empty or -1 for a process that has gone.
#ifndef VALUE_TESTS_PROCESS_TREE_H_
#define VALUE_TESTS_PROCESS_TREE_H_

#include <sys/types.h>

#include <vector>

namespace harness {

// The processes whose parent is pid, zombies included.
std::vector<pid_t> children_of(pid_t pid);

// True once pid has ended: gone, or a zombie.
bool has_ended(pid_t pid);

// The server's evaluator processes that have not ended (zombies and other
// children, such as a compaction's, left out), in order of pid.
std::vector<pid_t> evaluators_of(pid_t server);

// User plus system processor time of pid alone, in clock ticks; -1 if it
// cannot be read.
long processor_ticks(pid_t pid);

// True while signal `number` sent to the process pid waits in its pending
// set (ShdPnd in /proc/PID/status): no thread has taken it yet.
bool signal_pending(pid_t pid, int number);

}  // namespace harness

#endif  // VALUE_TESTS_PROCESS_TREE_H_
