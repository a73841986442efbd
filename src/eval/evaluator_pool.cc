// The evaluator pool's public calls, its start and its end (the jobs are in
// the files pool_state.h names).
#include "eval/evaluator_pool.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "eval/pool_state.h"

namespace eval {

// The affinity mask counts the processors this process may use, not those of the machine: pinned
// to 4 of 64, it gets 4. The online count serves when the mask cannot be read, as on a machine
// with more processors than a cpu_set_t can hold.
size_t default_evaluator_count() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                               : ::sysconf(_SC_NPROCESSORS_ONLN);
  // The lower bound also covers sysconf's -1 for a failure, which becomes 2 before the cast to an
  // unsigned type could make it huge.
  return static_cast<size_t>(std::clamp(count, 2L, static_cast<long>(kMaxEvaluators)));
}

size_t default_long_runners() {
  size_t runners = 32;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell; the memory bound is then left out and the 32
  // stands.
  if (pages > 0 && page_size > 0) {
    auto memory =
        static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    // The shift by 28 divides by 256 MiB: 4 GiB gives 16 runners, 8 GiB or more keeps 32, and 512
    // MiB gives 2, raised to 4.
    runners = std::min<size_t>(runners, std::max<unsigned long long>(memory >> 28, 4));
  }
  // The soft limit can only lower what memory allowed, and its floor is 2, so the result may be
  // under the 4 above. A limit of 256 gives 16, 1024 would give 64 and so changes nothing, and no
  // limit skips the step.
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
    runners = std::min<size_t>(runners, std::max<rlim_t>(descriptors.rlim_cur / 16, 2));
  return runners;
}

// ---------------------------------------------------------------------------
// The pool

evaluator_pool::evaluator_pool(std::unique_ptr<pool_state> shared)
    : state_(std::move(shared)), evaluators_(state_->evaluators) {}

// Defined here because deleting state_ needs the complete pool_state, which the header only
// declares. It does nothing but destroy that state, so ending the keeper and the evaluators is up
// to pool_state.
evaluator_pool::~evaluator_pool() = default;

// Works in two passes: the first starts every evaluator, the second waits for each one's ready
// frame, so that they prepare their first states side by side. The keeper does not run yet, so
// this thread alone reads the channels and reaps a failed evaluator. On a failure the return
// destroys shared, with the evaluators already installed in it.
result<std::unique_ptr<evaluator_pool>> evaluator_pool::start(const pool_settings& settings) {
  if (settings.evaluators < 1 || settings.evaluators > kMaxEvaluators)
    return status::failure("the pool takes 1 to " + std::to_string(kMaxEvaluators) +
                           " evaluators, not " + std::to_string(settings.evaluators));
  if (settings.long_runners > kMaxLongRunners)
    return status::failure("the long lane takes at most " + std::to_string(kMaxLongRunners) +
                           " evaluators, not " + std::to_string(settings.long_runners));
  if (settings.slice < 1ms || settings.slice > 1s)
    return status::failure("the slice must be 1 ms to 1 s");
  if (settings.wall_backstop < 100ms)
    return status::failure("the wall-clock bound must be at least 100 ms");
  // A write to an evaluator that has died must fail, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto shared = std::make_unique<pool_state>();
    shared->evaluators = settings.evaluators;
    shared->long_runners = settings.long_runners;
    shared->slice = settings.slice;
    shared->queue_deadline = settings.queue_deadline;
    shared->wall_backstop = settings.wall_backstop;
    shared->reply_budget = settings.reply_budget;
    shared->program = settings.program;
    // One place for each process the pool may run at once: 8 evaluators and 16 long runners make
    // 24. Only the first settings.evaluators places are filled here; the others start empty.
    shared->places = std::vector<pool_state::place>(settings.evaluators + settings.long_runners);
    clock::time_point now = clock::now();
    for (size_t i = 0; i < settings.evaluators; ++i) {
      shared->places[i].where = pool_state::lane::pool;
      result<evaluator_ends> ends = start_evaluator(shared->program, shared->slice);
      if (!ends) return ends.error().with_context("cannot start an evaluator: ");
      (void)shared->install(i, std::move(*ends), now);
    }
    // Each says when its first state is ready.
    clock::time_point deadline = now + kStartDeadline;
    // Waiting in index order loses nothing: a later evaluator's frame stays in its channel until
    // its turn, and all share one deadline, counted from before the first start.
    for (size_t i = 0; i < settings.evaluators; ++i) {
      pool_state::place& p = shared->places[i];
      // Left only by a ready frame or by the return below; a frame that has come in part goes
      // round again for the rest.
      while (p.state == pool_state::phase::starting) {
        now = clock::now();
        // Rounded up, so that a last 0.4 ms waits 1 ms; rounded down it would be 0 and count as a
        // time-out too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd channel{p.replies.get(), POLLIN, 0};
        int ready = left > 0 ? ::poll(&channel, 1, static_cast<int>(left)) : 0;
        // The time left is worked out again on each turn, so signals cannot stretch the deadline.
        if (ready < 0 && errno == EINTR) continue;
        std::string why;
        if (ready == 0) why = "it was not ready in time";
        if (ready > 0) {
          std::span<char> space = p.reader.space();
          ssize_t n = ::read(p.replies.get(), space.data(), space.size());
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          // A read of 0 means the evaluator's end of the channel is closed. A program that exits
          // at once with status 1 comes through here and is reported as "it ended before it was
          // ready (exit status 1)".
          if (n <= 0) {
            why = "it ended before it was ready";
          } else if (status taken = p.reader.received(static_cast<size_t>(n)); !taken) {
            why = taken.message();
          } else if (p.reader.complete()) {
            frame f = p.reader.take();
            // Ready carries no payload, so one with a length is refused like a frame of another
            // kind.
            if (f.header.kind == frame_kind::ready && f.header.length == 0) {
              p.state = pool_state::phase::ready;
              // Read afresh, since now was taken before the poll and may be seconds old.
              p.since = clock::now();
            } else {
              why = "its first frame was not ready";
            }
          }
        }
        if (ready < 0) why = std::string("poll: ") + std::strerror(errno);
        if (!why.empty()) {
          // The refusal says how it ended (its own line said why): one whose
          // channel ended is given a moment to exit by itself.
          int wait_status = 0;
          // Killing it at once could put signal 9 in the message in place of its own exit status.
          // After a time-out or a failed poll there is no grace: kill_at is already reached and
          // the loop below does not run.
          auto kill_at = clock::now() + (ready > 0 ? kExitGrace : 0s);
          bool ended = reap_if_ended(p.pid, p.pidfd.get(), &wait_status);
          while (!ended && clock::now() < kill_at) {
            std::this_thread::sleep_for(1ms);
            ended = reap_if_ended(p.pid, p.pidfd.get(), &wait_status);
          }
          if (!ended) {
            ::kill(p.pid, SIGKILL);
            // The wait may block, since SIGKILL cannot be ignored. It leaves no zombie and fills
            // wait_status for describe_end().
            while (::waitpid(p.pid, &wait_status, 0) < 0 && errno == EINTR) {
            }
          }
          // The process is reaped and its number may be used again, so the place must not keep it
          // when shared is destroyed on return.
          p.pid = -1;
          return status::failure("cannot start an evaluator: " + why + " (" +
                                 describe_end(wait_status) + ")");
        }
      }
    }
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<evaluator_pool>(new evaluator_pool(std::move(shared)));
  } catch (const std::bad_alloc&) {
    return status::failure("cannot start the evaluators: out of memory");
  }
}

// Builds the keeper's epoll set, then the clients' lists, then the watches, and starts the keeper
// last, so that its thread finds all of them in place.
status evaluator_pool::serve(std::vector<pool_client> clients) {
  pool_state& s = *state_;
  if (clients.empty() || clients.size() > kMaxClients)
    return status::failure("the pool serves 1 to " + std::to_string(kMaxClients) + " threads");
  s.keeper_epoll = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!s.keeper_epoll)
    return status::failure(std::string("epoll_create1: ") + std::strerror(errno));
  s.keeper_wake = unique_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s.keeper_wake) return status::failure(std::string("eventfd: ") + std::strerror(errno));
  // The tag tells a wake-up apart from an evaluator's end, which is registered below under
  // kPlaceEndTag and the place's index.
  result<epoll_watch> wake = epoll_watch::add(s.keeper_epoll.get(), s.keeper_wake.get(), EPOLLIN,
                                              kWakeTag);
  if (!wake) return wake.error();
  s.keeper_wake_watch = std::move(*wake);
  s.clients = std::move(clients);
  s.unflushed.resize(s.clients.size());
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (size_t index = 0; index < s.places.size(); ++index) {
      pool_state::place& p = s.places[index];
      // The homes take turns, so that each client reads about as many.
      p.home = index % s.clients.size();
      // An empty place has a home already but no channel or pidfd to watch yet.
      if (!p.replies) continue;
      result<epoll_watch> watch = epoll_watch::add(s.clients[p.home].epoll_fd, p.replies.get(),
                                                   EPOLLIN, p.tag(index));
      if (!watch) return watch.error();
      p.watch = std::move(*watch);
      // A pidfd turns readable when its process ends. So the keeper learns of the end, while the
      // home client watches the replies.
      result<epoll_watch> ended = epoll_watch::add(s.keeper_epoll.get(), p.pidfd.get(), EPOLLIN,
                                                   kPlaceEndTag | index);
      if (!ended) return ended.error();
      p.pidfd_watch = std::move(*ended);
    }
  }
  try {
    s.keeper = std::thread([&s] { s.keeper_loop(); });
  } catch (const std::system_error& failed) {
    return status::failure(std::string("cannot start the evaluators' keeper: ") + failed.what());
  }
  return ok_status();
}

void evaluator_pool::submit(size_t client, uint64_t ticket, std::string expression,
                            clock::time_point now, std::vector<finished>* out) {
  pool_state& s = *state_;
  try {
    // Gathers what must wait until the mutex is released, such as posting to a client; hence it is
    // declared outside the locked block and run after it.
    pool_state::after_unlock after;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // An expression of exactly kExpressionLimit bytes is still taken.
      if (expression.size() > kExpressionLimit) {
        s.finish(client, ticket, outcome::evaluator_failure,
                 "evaluation failed: the expression is longer than " +
                     std::to_string(kExpressionLimit) + " bytes",
                 &after, client, out);
      } else {
        pool_state::evaluation job;
        job.client = client;
        job.ticket = ticket;
        job.expression = std::move(expression);
        job.deadline = now + s.queue_deadline;
        s.place_or_queue(std::move(job), now, &after, client, out);
      }
    }
    // Leaves the writes to this client's evaluators for its flush(), and so comes before run()
    // carries out what remains in after.
    s.defer_flushes(client, &after);
    s.run(&after);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while taking an evaluation");
    out->push_back({ticket, outcome::not_run, std::string(), budget_share()});
  }
}

void evaluator_pool::flush(size_t client) {
  pool_state& s = *state_;
  // Before serve() there are no lists, so any client is ignored here. The list is used without
  // taking the mutex, so the call belongs on the client's own thread.
  if (client >= s.unflushed.size()) return;
  for (size_t index : s.unflushed[client]) s.flush(index);
  s.unflushed[client].clear();
}

void evaluator_pool::on_readable(size_t client, uint64_t tag, clock::time_point now,
                                 std::vector<finished>* out) {
  try {
    state_->read_channel(client, tag, now, out);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while reading a reply");
  }
}

void evaluator_pool::cancel(size_t client, uint64_t ticket) {
  pool_state& s = *state_;
  try {
    pool_state::after_unlock after;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // Matched on client and ticket together, so one client cannot cancel another's evaluation
      // that has the same number.
      auto queued = std::find_if(s.queue.begin(), s.queue.end(), [&](const pool_state::evaluation& e) {
        return e.client == client && e.ticket == ticket;
      });
      if (queued != s.queue.end()) {
        s.queue.erase(queued);
        // Nothing has been put in after yet, so there is nothing to run; the evaluation goes
        // without an outcome.
        return;
      }
      for (size_t index = 0; index < s.places.size(); ++index) {
        pool_state::place& p = s.places[index];
        if (p.state != pool_state::phase::busy) continue;
        auto job = std::find_if(p.jobs.begin(), p.jobs.end(), [&](const pool_state::evaluation& e) {
          // One already dropped is passed over, so cancelling a ticket twice does nothing more.
          return e.ticket == ticket && e.client == client && !e.ghost && !e.dropped;
        });
        if (job == p.jobs.end()) continue;
        // Marked in both cases, and before kill_place(), so that the evaluation is already known
        // as dropped when its evaluator is stopped.
        job->dropped = true;
        // The first, if it has used its slice (or is in the long lane): its
        // evaluator is stopped (what waited behind it goes on elsewhere).
        // Otherwise its reply, when it comes, is dropped.
        if (job == p.jobs.begin() && (p.slice_over || p.where == pool_state::lane::long_runners))
          s.kill_place(index, pool_state::loss::cancelled);
        // A ticket is submitted only once, so no other place can hold it.
        break;
      }
    }
    s.run(&after);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while stopping an evaluation");
  }
}

pool_counts evaluator_pool::counts() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->counts;
}

bool evaluator_pool::busy() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A cancelled evaluation left to finish still counts, since its place stays busy.
  return !state_->queue.empty() ||
         std::any_of(state_->places.begin(), state_->places.end(),
                     [](const pool_state::place& p) { return p.state == pool_state::phase::busy; });
}

// A snapshot: a process may end as soon as the lock is released. The phase is not looked at, so a
// listed evaluator need not be ready.
std::vector<pid_t> evaluator_pool::pids() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<pid_t> pids;
  for (const pool_state::place& p : state_->places) {
    if (p.where == pool_state::lane::pool && p.pid > 0 && !p.ended) pids.push_back(p.pid);
  }
  return pids;
}

std::vector<pid_t> evaluator_pool::long_runner_pids() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<pid_t> pids;
  for (const pool_state::place& p : state_->places) {
    // The lane is read from the place, not from its index, because an evaluator can change lanes
    // while it runs.
    if (p.where == pool_state::lane::long_runners && p.pid > 0 && !p.ended) pids.push_back(p.pid);
  }
  return pids;
}

}  // namespace eval
