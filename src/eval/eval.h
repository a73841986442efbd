// Expression evaluation: reference substitution and sandboxed Lua 5.2.
//
// An evaluation request is a Lua expression in which stored numbers are
// named by references "|a|b|c|". evaluate_request replaces every reference
// with the current value of its key (here, in the server process, which
// holds the store) and has the resulting text evaluated by the evaluator
// process, which holds nothing else: it is the server's own binary executed
// again as `value-server --evaluator`, with an empty environment, only its
// standard descriptors and "/" as its working directory, so neither the
// store nor the cipher key is within reach of the interpreter. It dies with
// the server.
//
// The evaluator runs every expression in a fresh sandboxed Lua state (see
// sandbox.h), prepared before its request arrives. Each evaluation ends
// within about a second and 64 MiB: the evaluator stops Lua code itself, and
// the server kills and restarts an evaluator that does not answer in time
// (a C function, such as a long pattern match, cannot be interrupted).
//
// Errors never leave as status: every failure, of Lua or of the evaluator,
// is a reply text. The server-side functions belong to the single server
// thread and are not thread-safe.
#ifndef VALUE_EVAL_EVAL_H_
#define VALUE_EVAL_EVAL_H_

#include <string>
#include <string_view>

namespace eval {

// ---- Substitution (server process) ----

// The text of a value in an expression: rounded to binary32 and written as
// by "%f" ("2.500000", "-1.000000"). Infinities are "(1/0)" and "(-1/0)",
// NaN is "(0/0)", so Lua reads the same value back.
std::string value_text(double value);

// Replaces every complete reference with the value_text of its key's value,
// from the left. Delimiters are taken four at a time; the key's fields are
// read by store::int_field; all text around references, and one to three
// delimiters after the last complete reference, are kept unchanged. There is
// no limit on the number of references or on the length of the result.
std::string substitute_references(std::string_view text);

// ---- Evaluation (server side of the evaluator process) ----

// Starts the evaluator process, so that its first state is ready before the
// first request. False (and *error) if it cannot be started. From then on
// this process ignores SIGPIPE: a write to an evaluator that has died must
// fail, not end the server.
bool start_evaluator(std::string* error);

// Evaluates "return " + expression in the evaluator process and gives the
// reply: the text of the last value, Lua's error message, or an error text
// when a limit was exceeded or the evaluator failed. An evaluator that
// overruns or dies is killed and replaced before this returns; one that
// cannot be (re)started gives an error reply. Starts the evaluator if
// start_evaluator has not.
std::string run_expression(std::string_view expression);

// run_expression(substitute_references(text)): what the server replies.
std::string evaluate_request(std::string_view text);

// ---- The evaluator process ----

// Entry of `value-server --evaluator`: serves evaluations framed on its
// standard input and output until the server closes them or goes away.
int evaluator_main();

}  // namespace eval

#endif  // VALUE_EVAL_EVAL_H_
