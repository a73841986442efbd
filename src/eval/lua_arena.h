// lua_arena: the memory of one Lua state at a time, held in one region of
// address space so that the state can be dropped whole and a prepared state
// brought back from a copy of its bytes.
//
// Why: closing a used state with lua_close walks and frees every object it
// made (0.2-0.5 s for an evaluation that left millions of strings), and
// opening a fresh one with its libraries costs tens of microseconds per
// evaluation. With the state's memory in an arena, disposing of it is
// forgetting the arena's contents, and preparing the next one is copying
// the bytes of a pristine state, taken once, back to the same addresses
// (the state's pointers all point into the region, so the copy is the same
// state). Finalizers (__gc) that only closing would run never run; nothing
// outside the state can tell.
//
// Layout: the region is reserved once (address space only; pages come as
// they are touched). It starts with the allocator's own bookkeeping, so a
// copy of the region's used prefix restores the bookkeeping too. Blocks up
// to kArenaBlockLimit bytes come from the region, in size classes with a
// free list each; larger blocks, and small ones once the region is full,
// come from malloc and are linked in a list, so that dropping the state
// frees them (each at least kArenaBlockLimit bytes within the limit, so few).
//
// Bound: the state's blocks, counted as the sizes Lua asks for, never pass
// the limit given at creation: a request beyond it is refused (Lua answers
// with a collection and then its "not enough memory" error), and refused()
// says so. Shrinking never fails, as Lua requires.
//
// Not thread-safe; one state per arena at a time.
#ifndef VALUE_EVAL_LUA_ARENA_H_
#define VALUE_EVAL_LUA_ARENA_H_

#include <cstddef>
#include <memory>

#include "common/result.h"

namespace eval {

inline constexpr size_t kArenaBlockLimit = size_t{16} << 10;

struct arena_books;  // the bookkeeping at the start of the region

class lua_arena {
 public:
  // Reserves a region of twice the limit (plus the bookkeeping); a failure
  // names mmap's reason.
  static result<std::unique_ptr<lua_arena>> create(size_t limit);
  ~lua_arena();
  lua_arena(const lua_arena&) = delete;
  lua_arena& operator=(const lua_arena&) = delete;

  // The lua_Alloc of this arena and its data, for lua_newstate.
  static void* allocate(void* data, void* block, size_t old_size, size_t new_size);
  void* allocator_data() const;

  // Set once, read back by whoever holds the allocator data (the sandbox's
  // hook); kept by snapshots like everything else in the bookkeeping.
  void set_owner(void* owner);
  static void* owner_of(void* allocator_data);

  size_t used() const;   // bytes the state holds, as asked for
  bool refused() const;  // a request was refused for the limit since the last drop or restore
  static bool refused(void* allocator_data);

  // Keeps a copy of the region as it is now, for restore(). False (and no
  // snapshot) when some block is outside the region.
  bool take_snapshot();
  bool has_snapshot() const { return snapshot_ != nullptr; }

  // How much restoring or dropping would cost beyond copying the snapshot:
  // blocks outside the region to free, and region bytes past the snapshot
  // that were used since.
  size_t outside_blocks() const;
  size_t bytes_past_snapshot() const;

  // Frees every block and makes the region's contents the snapshot's again:
  // a state that was there at take_snapshot() is as it was then.
  // REQUIRES: has_snapshot().
  void restore();
  // Frees every block: the arena is empty, as created (the snapshot stays).
  void drop();

 private:
  lua_arena(char* region, size_t region_size);
  void free_outside_blocks();
  // Gives back the pages past `keep` bytes that were used since.
  void release_pages_past(size_t keep);

  char* region_;
  size_t region_size_;
  std::unique_ptr<char[]> snapshot_;
  size_t snapshot_size_ = 0;
};

}  // namespace eval

#endif  // VALUE_EVAL_LUA_ARENA_H_
