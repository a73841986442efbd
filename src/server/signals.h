// The server's signals, taken on a thread of their own, so that whatever
// another thread is doing (a long sync, a fork) a signal is seen at once.
//
// block_signals() blocks SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGUSR2 in the
// calling thread, before any other thread exists, so that every thread
// inherits the mask and none takes them by default action; it returns the
// signalfd they are read from. The signal thread then acts on each:
//   - the first SIGTERM or SIGINT calls on_stop with the signal's name (the
//     orderly stop); a second one ends the process at once, by that signal's
//     default action (connections still open are reset by the kernel, so no
//     client takes a request in flight for carried out);
//   - SIGHUP calls on_reload, which reloads what there is to reload and
//     returns the line to log, each time ("SIGHUP: ..."), with the level
//     it is to be logged at; without on_reload, SIGHUP is logged (at a
//     limited rate) and changes nothing;
//   - SIGUSR1 and SIGUSR2 are logged and ignored.
// Lines for repeated SIGHUP without a reload, SIGUSR1 and SIGUSR2 are
// rate-limited like other repeated lines (logging::repeated_line).
//
// The destructor stops the thread and joins it.
#ifndef VALUE_SERVER_SIGNALS_H_
#define VALUE_SERVER_SIGNALS_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace server {

result<unique_fd> block_signals();

class signal_thread {
 public:
  struct actions {
    std::function<void(const char* name)> on_stop;  // REQUIRES: set
    struct said {
      logging::level at = logging::level::info;
      std::string line;
    };
    std::function<said()> on_reload;  // empty: nothing to reload
  };

  static result<std::unique_ptr<signal_thread>> start(unique_fd signals, actions what);
  ~signal_thread();
  signal_thread(const signal_thread&) = delete;
  signal_thread& operator=(const signal_thread&) = delete;

 private:
  signal_thread(unique_fd signals, actions what);
  void run();
  void on(int number);

  unique_fd signals_;
  unique_fd stop_;  // an eventfd: the thread is to end
  actions actions_;
  bool stopping_ = false;
  logging::repeated_line hangups_{logging::level::info};
  logging::repeated_line user_signals_{logging::level::info};
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace server

#endif  // VALUE_SERVER_SIGNALS_H_
