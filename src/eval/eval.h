// Expression evaluation: reference substitution and sandboxed Lua 5.2.
// (Interface in progress; the evaluator process arrives with its own change.)
#ifndef VALUE_EVAL_EVAL_H_
#define VALUE_EVAL_EVAL_H_

#include <string>
#include <string_view>

namespace eval {

// Substitutes every reference and evaluates the result; the reply text.
std::string evaluate_request(std::string_view text);

}  // namespace eval

#endif  // VALUE_EVAL_EVAL_H_
