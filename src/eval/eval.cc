#include "eval/eval.h"

namespace eval {

std::string evaluate_request(std::string_view) { return {}; }

}  // namespace eval
