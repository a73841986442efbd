#include "common/command_line.h"

#include <getopt.h>

#include <string_view>

namespace cli {
namespace {

// getopt_long returns an option's val; these lie above every character.
constexpr int kFirstOptionCode = 0x100;

std::string dashed(const known_option& entry) { return std::string("--") + entry.name; }

// The failure for getopt's '?': an argument it did not take as an option
// of `known`. `argument` is the one it stopped at.
status refused(std::string_view argument, int code, std::span<const known_option> known) {
  if (code >= kFirstOptionCode) {
    // A flag given a value: "--force=yes".
    return status::failure(dashed(known[code - kFirstOptionCode]) + " takes no value");
  }
  if (code != 0)
    return status::failure("unknown option -" + std::string(1, static_cast<char>(code)));
  std::string_view name = argument.substr(0, argument.find('='));
  std::string matches;
  int count = 0;
  for (const known_option& entry : known) {
    if (name.size() > 2 && std::string_view(entry.name).starts_with(name.substr(2))) {
      matches += (count++ == 0 ? "" : ", ") + dashed(entry);
    }
  }
  if (count > 1)
    return status::failure("ambiguous option " + std::string(name) + " (" + matches + ")");
  return status::failure("unknown option " + std::string(name));
}

}  // namespace

result<split_line> split_command_line(int argc, const char* const* argv,
                                      std::span<const known_option> known, option_order order) {
  std::vector<option> options;
  for (size_t i = 0; i < known.size(); ++i) {
    options.push_back({known[i].name,
                       known[i].value_name != nullptr ? required_argument : no_argument, nullptr,
                       kFirstOptionCode + static_cast<int>(i)});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  // "-": every operand comes back in its place, as code 1, whatever
  // POSIXLY_CORRECT says; "+": the options end at the first operand. ":":
  // a missing value is told apart from an unknown option.
  const char* shape = order == option_order::anywhere ? "-:" : "+:";
  // getopt_long may reorder the array it is given (never the strings).
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);

  split_line line;
  status failed;
  opterr = 0;  // the caller words the errors
  optind = 0;  // from the start, state reset (glibc)
  for (;;) {
    int at = optind == 0 ? 1 : optind;  // the argument getopt looks at next
    int code = getopt_long(argc, args.data(), shape, options.data(), nullptr);
    if (code == -1) break;
    if (code == 1) {
      line.operands.emplace_back(optarg);
    } else if (code >= kFirstOptionCode) {
      line.options.push_back({static_cast<size_t>(code - kFirstOptionCode), optarg ? optarg : ""});
    } else if (code == ':') {
      const known_option& entry = known[optopt - kFirstOptionCode];
      failed = status::failure(dashed(entry) + " needs " + entry.value_name);
      break;
    } else {
      failed = refused(at < argc ? args[at] : "", optopt, known);
      break;
    }
  }
  if (failed.ok()) {
    for (int i = optind; i < argc; ++i) line.operands.emplace_back(args[i]);
  }
  optind = 0;
  if (!failed.ok()) return failed;
  return line;
}

}  // namespace cli
