/*
 * Runs a program with given arguments, environment, input and directory, and collects its output,
 * errors and exit status; it also finds programs by name. One poll loop feeds the input and drains
 * both outputs together, because a child blocked on a full output pipe would stop reading its
 * input. A single deadline covers that loop and the wait for exit.
 */
#include "command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/unique_fd.h"

namespace harness {
namespace {

using clock_type = std::chrono::steady_clock;

struct pipe_pair {
  unique_fd read;
  unique_fd write;
};

// O_CLOEXEC keeps the child from holding spare pipe ends after execve; with its own copy of
// in.write it would never see its input end. The dup2 copies do not inherit the flag.
bool make_pipe(pipe_pair* pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe->read.reset(ends[0]);
  pipe->write.reset(ends[1]);
  return true;
}

}  // namespace

// exit_status is set only after a normal exit. A timeout returns the output gathered so far.
command_run run_program(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& environment,
                        std::string_view input, const std::string& dir,
                        std::chrono::milliseconds timeout) {
  command_run run;
  // A program that ends before it has read all its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Fill the strings completely before taking pointers, since growth could move them.
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pipe_pair in, out, err;
  if (!make_pipe(&in) || !make_pipe(&out) || !make_pipe(&err)) return run;
  pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::dup2(in.read.get(), STDIN_FILENO);
    ::dup2(out.write.get(), STDOUT_FILENO);
    ::dup2(err.write.get(), STDERR_FILENO);
    // Comes before execve, so a relative binary is resolved from dir.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent holds these write ends, its reads never reach end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) in.write.reset();

  auto deadline = clock_type::now() + timeout;
  std::string* sinks[] = {&run.out, &run.err};
  while ((out.read || err.read) && clock_type::now() < deadline) {
    pollfd fds[3] = {
        {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
    // Waking after 100 ms lets a silent program still meet the deadline.
    if (::poll(fds, 3, 100) < 0 && errno != EINTR) break;
    unique_fd* readers[] = {&out.read, &err.read};
    for (int i = 0; i < 2; ++i) {
      // Any event counts, as a hangup may come without POLLIN.
      if (!*readers[i] || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(readers[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        readers[i]->reset();
      }
    }
    if (in.write && fds[2].revents != 0) {
      // May take only part: with 65536 bytes of room, 100000 bytes leave 34464 for later passes.
      ssize_t n = ::write(in.write.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in.write.reset();
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    // Closed outputs do not prove an exit, so the deadline still applies here.
    if (clock_type::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

std::optional<std::string> find_program(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  size_t from = 0;
  while (from <= path.size()) {
    size_t end = path.find(':', from);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(from, end - from) + "/" + name;
    // Empty entries are skipped: an unset PATH gives ":/usr/sbin:/sbin", whose first entry has end
    // equal to from.
    if (end > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = end + 1;
  }
  return std::nullopt;
}

}  // namespace harness
