// Runs a program to its end for an end-to-end test: its arguments, its whole
// environment, its standard input from a string, its working folder; its
// standard output and error are collected. A program that has not ended
// within the time-out is killed (by its pid) and reported as such.
#ifndef VALUE_TESTS_COMMAND_RUNNER_H_
#define VALUE_TESTS_COMMAND_RUNNER_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

struct command_run {
  int exit_status = -1;  // -1: killed by a signal, timed out, or not started
  std::string out;
  std::string err;
};

command_run run_program(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& environment,
                        std::string_view input = {}, const std::string& dir = ".",
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program on PATH (or in /usr/sbin, /sbin), or nullopt.
std::optional<std::string> find_program(const std::string& name);

}  // namespace harness

#endif  // VALUE_TESTS_COMMAND_RUNNER_H_
