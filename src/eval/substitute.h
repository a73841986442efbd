// Reference substitution: the server's half of an evaluation request.
//
// An evaluation request is a Lua expression in which stored numbers are
// named by references "|a|b|c|". Substitution replaces every reference with
// the value of its key; it runs in the server process, which holds the
// store, and the text it gives is what an evaluator process
// (evaluator_pool.h) runs. The server's I/O threads substitute from the
// durable view (store/durable_view.h), so an expression sees every set
// acknowledged before it arrived and nothing that is not durable; tools and
// tests may read the value store itself.
//
// Thread-safe as far as its reader is.
#ifndef VALUE_EVAL_SUBSTITUTE_H_
#define VALUE_EVAL_SUBSTITUTE_H_

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace eval {

// The text of a value in an expression: rounded to binary32 and written as
// by "%f" ("2.500000", "-1.000000"). Infinities are "(1/0)" and "(-1/0)",
// NaN is "(0/0)", so Lua reads the same value back.
std::string value_text(double value);

// Replaces every complete reference with the value_text of its key's value,
// from the left. Delimiters are taken four at a time; the key's fields are
// read by store::int_field; all text around references, and one to three
// delimiters after the last complete reference, are kept unchanged. There is
// no limit on the number of references or on the length of the result.
// Where the values come from: store::get_value (the store thread's own
// view) or store::durable_value (any thread).
using value_reader = double (*)(store::store_key);

std::string substitute_references(std::string_view text, value_reader read = store::get_value);

// The keys of the complete references in text, in order: the keys whose
// values substitute_references(text) reads.
std::vector<store::store_key> referenced_keys(std::string_view text);

}  // namespace eval

#endif  // VALUE_EVAL_SUBSTITUTE_H_
