// The evaluator pool's long lane (pool_state.h): a place whose evaluation
// has used its slice of processor time leaves the pool's places, with its
// evaluation and at the lowest priority, and a new evaluator takes its
// place, so that however many runaways arrive the pool stays free for short
// requests. The lane holds at most `long_runners`; while it is full, such
// places keep their pool places until it has room.
#include <algorithm>

#include "eval/pool_state.h"

namespace eval {

bool pool_state::long_lane_has_room() const {
  auto in_lane = static_cast<size_t>(std::count_if(
      places.begin(), places.end(), [](const place& p) { return p.where == lane::long_runners; }));
  return in_lane < long_runners;
}

void pool_state::move_to_long_lane(size_t index, clock::time_point now, after_unlock* after,
                                   size_t caller, std::vector<finished>* out) {
  auto free_place = std::find_if(places.begin(), places.end(), [](const place& p) {
    return p.where == lane::none && p.state == phase::empty && p.pid <= 0;
  });
  if (free_place == places.end()) return;
  place& p = places[index];
  lower_priority(p.pid);
  p.where = lane::long_runners;
  ++counts.moved_to_long_lane;
  free_place->where = lane::pool;
  want_start(static_cast<size_t>(free_place - places.begin()), now, after);
  (void)caller;
  (void)out;
}

void pool_state::move_overdue(clock::time_point now, after_unlock* after, size_t caller,
                              std::vector<finished>* out) {
  for (size_t index = 0; index < places.size() && long_lane_has_room(); ++index) {
    const place& p = places[index];
    if (p.where == lane::pool && p.state == phase::busy && p.slice_over &&
        !p.jobs.front().dropped)
      move_to_long_lane(index, now, after, caller, out);
  }
}

}  // namespace eval
