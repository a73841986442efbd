/*
 * Turns asynchronous signals into ordinary reads on one thread. block_signals() makes the mask and
 * the signalfd, start() moves that descriptor into a heap-held signal_thread and launches run(),
 * and run() polls it beside a stop eventfd, passing each number read to on(). The callbacks run on
 * that same thread, so a later signal waits until the current one returns.
 */
#include "server/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace server {
namespace {

constexpr int kTakenSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};

const char* name_of(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    default:
      return "a signal";
  }
}

// Ends the process by the signal's own default action, so that whoever
// waits for it sees that signal.
[[noreturn]] void die_by(int number) {
  // The signal thread inherits the blocked mask, so raise() alone would leave the signal pending.
  // The default action is restored first, then the signal is unblocked.
  std::signal(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  // Reached only if raise() returns; SIGTERM (15) would then exit with 143.
  std::_Exit(128 + number);
}

}  // namespace

result<unique_fd> block_signals() {
  sigset_t taken;
  sigemptyset(&taken);
  for (int number : kTakenSignals) sigaddset(&taken, number);
  ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  // Non-blocking, because run() reads until nothing is left and would otherwise hang there, deaf
  // to stop_.
  unique_fd signals(::signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) return status::failure(std::string("signalfd: ") + std::strerror(errno));
  return signals;
}

signal_thread::signal_thread(unique_fd signals, actions what)
    : signals_(std::move(signals)), actions_(std::move(what)) {}

result<std::unique_ptr<signal_thread>> signal_thread::start(unique_fd signals, actions what) {
  std::unique_ptr<signal_thread> made(new signal_thread(std::move(signals), std::move(what)));
  made->stop_ = unique_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!made->stop_) return status::failure(std::string("eventfd: ") + std::strerror(errno));
  try {
    // The raw pointer stays good when the unique_ptr is moved, and the destructor joins before the
    // members go.
    made->thread_ = std::thread([raw = made.get()] { raw->run(); });
  } catch (const std::system_error& failed) {
    return status::failure(std::string("cannot start the signal thread: ") + failed.what());
  }
  return made;
}

signal_thread::~signal_thread() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // The eventfd is never read, so it stays readable and run() sees it even if it was busy in
    // on() at the time.
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
}

void signal_thread::run() {
  for (;;) {
    pollfd watched[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    int ready = ::poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logging::error(std::string("signal thread: poll: ") + std::strerror(errno));
      return;
    }
    if (watched[1].revents != 0) return;
    signalfd_siginfo info;
    // Pending signals of one number merge, so two quick SIGHUPs may be read as one.
    for (;;) {
      ssize_t n = ::read(signals_.get(), &info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof info)) break;
      on(static_cast<int>(info.ssi_signo));
    }
  }
}

void signal_thread::on(int number) {
  switch (number) {
    case SIGTERM:
    case SIGINT:
      // Either signal counts as the second: SIGTERM, then SIGINT, dies by SIGINT. Only this thread
      // touches stopping_, so it needs no lock.
      if (stopping_) {
        logging::warning(std::string(name_of(number)) + " again: stopping at once");
        die_by(number);
      }
      stopping_ = true;
      // The name is a string literal, so on_stop may keep the pointer.
      actions_.on_stop(name_of(number));
      return;
    case SIGHUP: {
      if (!actions_.on_reload) {
        hangups_.occurred("SIGHUP: nothing to reload; serving on");
        return;
      }
      actions::said reloaded = actions_.on_reload();
      logging::write(reloaded.at, "SIGHUP: " + reloaded.line);
      return;
    }
    default:
      user_signals_.occurred(std::string(name_of(number)) + ": ignored");
      return;
  }
}

}  // namespace server
