// evaluator_bench: what one evaluation costs an evaluator, measured two ways.
//
// Part one, in this process: what building a fresh Lua state for each
// evaluation would cost (lua_newstate, opening the libraries, lua_close),
// and what the sandbox does instead: making it (the arena, the first state
// and its snapshot), an evaluation of 2.5*2, and preparing the next state
// from the snapshot, after that evaluation and after one that left garbage
// up to the memory limit.
//
// Part two, through a pool of one evaluator process (this binary run again
// with --evaluator): the time from submit to the finished reply of
// "2.5*2", on an idle evaluator (each request after a pause longer than the
// evaluator's spin) and back to back, and the evaluator's processor time
// per evaluation (from /proc/PID/schedstat, in nanoseconds).
//
// A test-only executable, not run by ctest: build/src/eval/evaluator_bench.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <lua.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_budget.h"
#include "eval/evaluator_main.h"
#include "eval/evaluator_pool.h"
#include "eval/sandbox.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

double micros(clock_type::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The median and 99th percentile of samples, in microseconds.
struct spread {
  double median;
  double p99;
};
spread spread_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

void* plain_alloc(void*, void* block, size_t, size_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, size);
}

void open_libraries(lua_State* state) {
  static const luaL_Reg kLibraries[] = {
      {"_G", luaopen_base},           {LUA_STRLIBNAME, luaopen_string},
      {LUA_TABLIBNAME, luaopen_table}, {LUA_MATHLIBNAME, luaopen_math},
      {LUA_BITLIBNAME, luaopen_bit32}, {LUA_COLIBNAME, luaopen_coroutine},
      {LUA_OSLIBNAME, luaopen_os},
  };
  for (const luaL_Reg& library : kLibraries) {
    luaL_requiref(state, library.name, library.func, 1);
    lua_pop(state, 1);
  }
}

void print_row(const char* what, const std::vector<double>& samples) {
  spread s = spread_of(samples);
  std::printf("  %-44s %8.2f us  (p99 %8.2f)\n", what, s.median, s.p99);
}

void state_steps(int rounds) {
  std::printf("Preparing and disposing of a Lua state (%d rounds, median):\n", rounds);
  std::vector<double> newstate, libraries, close;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock_type::now();
    lua_State* state = lua_newstate(plain_alloc, nullptr);
    auto t1 = clock_type::now();
    open_libraries(state);
    auto t2 = clock_type::now();
    lua_close(state);
    auto t3 = clock_type::now();
    newstate.push_back(micros(t1 - t0));
    libraries.push_back(micros(t2 - t1));
    close.push_back(micros(t3 - t2));
  }
  print_row("building anew: lua_newstate", newstate);
  print_row("building anew: open the libraries", libraries);
  print_row("building anew: lua_close of that state", close);

  std::vector<double> made;
  for (int i = 0; i < 200; ++i) {
    auto t0 = clock_type::now();
    eval::sandbox box;
    made.push_back(micros(clock_type::now() - t0));
  }
  print_row("sandbox(): arena, first state, snapshot", made);

  eval::sandbox box;
  std::vector<double> evaluation, prepared;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock_type::now();
    eval::evaluation done = box.run("2.5*2");
    auto t1 = clock_type::now();
    box.prepare_next();
    auto t2 = clock_type::now();
    if (done.text != "5") std::printf("unexpected reply %s\n", done.text.c_str());
    evaluation.push_back(micros(t1 - t0));
    prepared.push_back(micros(t2 - t1));
  }
  print_row("run(\"2.5*2\")", evaluation);
  print_row("prepare_next() after it", prepared);

  std::vector<double> after_garbage;
  for (int i = 0; i < 5; ++i) {
    (void)box.run(
        "(function() collectgarbage('stop') local t = {} for i = 1, 1e8 do t[i] = {} end end)()");
    auto t0 = clock_type::now();
    box.prepare_next();
    after_garbage.push_back(micros(clock_type::now() - t0));
  }
  print_row("prepare_next() after garbage to the limit", after_garbage);
}

// Processor time of a process so far, from the scheduler's own count.
double cpu_micros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long nanoseconds = 0;
  in >> nanoseconds;
  return static_cast<double>(nanoseconds) / 1000.0;
}

int round_trips(int requests, std::chrono::microseconds pause) {
  memory_budget budget(size_t{64} << 20);
  eval::pool_settings settings;
  settings.evaluators = 1;
  settings.reply_budget = &budget;
  result<std::unique_ptr<eval::evaluator_pool>> started = eval::evaluator_pool::start(settings);
  if (!started) {
    std::printf("cannot start the pool: %s\n", started.error().message().c_str());
    return 1;
  }
  std::unique_ptr<eval::evaluator_pool> pool = std::move(*started);
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (!pool->serve({{epoll_fd, {}}})) return 1;
  std::vector<eval::finished> finished;
  auto one = [&](uint64_t ticket) {
    pool->submit(0, ticket, "2.5*2", clock_type::now(), &finished);
    pool->flush(0);
    while (finished.empty()) {
      epoll_event events[4];
      int ready = ::epoll_wait(epoll_fd, events, 4, 1000);
      auto now = clock_type::now();
      for (int i = 0; i < ready; ++i) pool->on_readable(0, events[i].data.u64, now, &finished);
      pool->flush(0);
    }
    bool good = finished[0].reply == "5";
    finished.clear();
    return good;
  };
  // The first evaluations warm the evaluator up.
  for (int i = 0; i < 100; ++i) one(static_cast<uint64_t>(i));
  ::usleep(20'000);
  pid_t pid = pool->pids().at(0);
  double cpu_before = cpu_micros(pid);
  std::vector<double> latency;
  for (int i = 0; i < requests; ++i) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    auto start = clock_type::now();
    if (!one(static_cast<uint64_t>(1000 + i))) std::printf("unexpected reply\n");
    latency.push_back(micros(clock_type::now() - start));
  }
  double cpu = cpu_micros(pid) - cpu_before;
  spread s = spread_of(latency);
  std::printf("  %-30s submit to reply %7.1f us (p99 %7.1f); evaluator CPU %7.1f us per evaluation\n",
              pause.count() > 0 ? "idle (2 ms between requests)" : "back to back", s.median, s.p99,
              cpu / requests);
  pool.reset();
  ::close(epoll_fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--evaluator") == 0)
    return eval::evaluator_main(argc == 3 ? argv[2] : nullptr);
  state_steps(20000);
  std::printf("An evaluation of 2.5*2 through a pool of one evaluator:\n");
  if (round_trips(2000, 2000us) != 0) return 1;
  if (round_trips(20000, 0us) != 0) return 1;
  return 0;
}
