// Expression evaluation: reference substitution and sandboxed Lua 5.2.
// (Interface in progress; the evaluator process arrives with its own change.)
#ifndef VALUE_EVAL_EVAL_H_
#define VALUE_EVAL_EVAL_H_

#include <string>
#include <string_view>

namespace eval {

// Starts the evaluator process that runs Lua for this server. False (and
// *error) if it cannot be started.
bool start_evaluator(std::string* error);

// Entry of the evaluator process (value-server --evaluator): serves
// evaluations on its standard input and output until they close.
int evaluator_main();

// Substitutes every reference and evaluates the result; the reply text.
std::string evaluate_request(std::string_view text);

}  // namespace eval

#endif  // VALUE_EVAL_EVAL_H_
