/*
 * Gives fixed answers and reads no argument: success, exit code 0, empty reply.
 */
#include "eval/eval.h"

namespace eval {

bool start_evaluator(std::string*) { return true; }
int evaluator_main() { return 0; }
std::string evaluate_request(std::string_view) { return {}; }

}  // namespace eval
