/*
 * Hands out memory for a single Lua state from one reserved region, and rewinds or empties that
 * region in bulk rather than block by block. Lua's requests enter through allocate, which checks
 * them against the limit and passes them to take, put or resize; these use free lists, a bump
 * offset, or malloc. All of that bookkeeping sits in the region's first bytes, so copying the used
 * prefix saves and restores it along with the state. The malloc blocks lie outside that copy, so
 * restore and drop must free them while the bookkeeping still lists them.
 */
#include "eval/lua_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace eval {

namespace {

// Size classes: 16-byte steps up to 256 bytes, then four per doubling up to
// kArenaBlockLimit, so a block wastes at most a fifth of itself.
constexpr size_t kFineClasses = 16;
constexpr size_t kClassCount = kFineClasses + 4 * 6;  // 256 << 6 == kArenaBlockLimit

constexpr size_t class_of(size_t size) {  // REQUIRES: 1 <= size <= kArenaBlockLimit
  if (size <= 256) return (size + 15) / 16 - 1;
  size_t power = static_cast<size_t>(std::bit_width(size - 1)) - 1;  // 2^power < size <= 2^(power+1)
  // For size 700, power is 9 and 699 >> 7 is 5, giving 16 + 4 + 5 - 4 = 21, whose class size is
  // 768. Using size - 1 keeps an exact class size such as 768 in its own class.
  return kFineClasses + (power - 8) * 4 + ((size - 1) >> (power - 2)) - 4;
}

constexpr size_t class_size(size_t index) {
  if (index < kFineClasses) return (index + 1) * 16;
  size_t doubling = (index - kFineClasses) / 4;
  size_t step = (index - kFineClasses) % 4;
  return (size_t{256} << doubling) + (step + 1) * (size_t{64} << doubling);
}

static_assert(class_of(1) == 0 && class_size(0) == 16);
static_assert(class_of(256) == 15 && class_size(15) == 256);
static_assert(class_of(257) == 16 && class_size(16) == 320);
static_assert(class_of(kArenaBlockLimit) == kClassCount - 1);
static_assert(class_size(kClassCount - 1) == kArenaBlockLimit);

// Region pages past the snapshot that a used state leaves dirty are kept up
// to this much, for the next evaluations; beyond it they go back to the
// system, so an idle evaluator does not hold what its largest evaluation used.
constexpr size_t kKeptPages = size_t{4} << 20;

// A block from malloc: this header, then the block.
struct alignas(16) outside_block {
  outside_block* previous;
  outside_block* next;
};

}  // namespace

// Lives at the start of the region, so a snapshot carries every field here, including the free
// list heads and the bump offset.
struct arena_books {
  size_t limit;
  size_t used;
  bool refused;
  void* owner;
  char* base;
  size_t capacity;
  size_t bump;  // offset of the first byte never handed out since the last drop
  void* free_lists[kClassCount];
  outside_block* outside;
  size_t outside_count;
};

namespace {

// Rounded up to 64 so that the first block is aligned; every class size is a multiple of 16, so
// all later ones stay 16-byte aligned.
constexpr size_t kFirstBlock = (sizeof(arena_books) + 63) / 64 * 64;

bool in_region(const arena_books* books, const void* block) {
  auto* byte = static_cast<const char*>(block);
  return byte >= books->base && byte < books->base + books->capacity;
}

void* take_outside(arena_books* books, size_t size) {
  void* memory = std::malloc(sizeof(outside_block) + size);
  if (memory == nullptr) return nullptr;
  auto* header = static_cast<outside_block*>(memory);
  header->previous = nullptr;
  header->next = books->outside;
  if (books->outside != nullptr) books->outside->previous = header;
  books->outside = header;
  ++books->outside_count;
  return header + 1;
}

void unlink_outside(arena_books* books, outside_block* header) {
  if (header->previous != nullptr) {
    header->previous->next = header->next;
  } else {
    books->outside = header->next;
  }
  if (header->next != nullptr) header->next->previous = header->previous;
  --books->outside_count;
}

// A freed block of the same class is reused before the bump offset moves. When the class size no
// longer fits in the rest of the region, the request goes to malloc however small it is.
void* take(arena_books* books, size_t size) {
  if (size <= kArenaBlockLimit) {
    size_t index = class_of(size);
    if (void* block = books->free_lists[index]) {
      // A free block keeps the link to the next one in its own first bytes; the smallest class, 16
      // bytes, has room for it.
      std::memcpy(&books->free_lists[index], block, sizeof(void*));
      return block;
    }
    size_t bytes = class_size(index);
    if (bytes <= books->capacity - books->bump) {
      void* block = books->base + books->bump;
      books->bump += bytes;
      return block;
    }
  }
  return take_outside(books, size);
}

// REQUIRES: block was handed out for `size` bytes (or more).
void put(arena_books* books, void* block, size_t size) {
  // The address decides, not the size: a small block may have come from malloc because the region
  // was full.
  if (in_region(books, block)) {
    size_t index = class_of(size);
    std::memcpy(block, &books->free_lists[index], sizeof(void*));
    books->free_lists[index] = block;
    return;
  }
  auto* header = static_cast<outside_block*>(block) - 1;
  unlink_outside(books, header);
  std::free(header);
}

void* resize(arena_books* books, void* block, size_t old_size, size_t new_size) {
  if (!in_region(books, block)) {
    auto* header = static_cast<outside_block*>(block) - 1;
    // The neighbours are read before realloc, which may free the old header. If realloc fails, the
    // old block and its links are untouched.
    outside_block* previous = header->previous;
    outside_block* next = header->next;
    void* memory = std::realloc(header, sizeof(outside_block) + new_size);
    if (memory == nullptr) return nullptr;
    auto* moved = static_cast<outside_block*>(memory);
    if (previous != nullptr) {
      previous->next = moved;
    } else {
      books->outside = moved;
    }
    if (next != nullptr) next->previous = moved;
    return moved + 1;
  }
  // Growing from 260 to 300 bytes stays in the 320-byte class, so the block need not move.
  if (new_size <= kArenaBlockLimit && class_of(new_size) == class_of(old_size)) return block;
  void* moved = take(books, new_size);
  if (moved == nullptr) return nullptr;
  // The copy must come before put, which overwrites the start of the old block with a free list
  // link.
  std::memcpy(moved, block, std::min(old_size, new_size));
  put(books, block, old_size);
  return moved;
}

}  // namespace

result<std::unique_ptr<lua_arena>> lua_arena::create(size_t limit) {
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages, so release_pages_past can work in pages up to the region's end.
  size_t region_size = (kFirstBlock + 2 * limit + page - 1) / page * page;
  void* region = ::mmap(nullptr, region_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED)
    return status::failure(std::string("cannot reserve a Lua arena: mmap: ") +
                           std::strerror(errno));
  std::unique_ptr<lua_arena> arena(new lua_arena(static_cast<char*>(region), region_size));
  auto* books = new (region) arena_books{};
  books->limit = limit;
  books->base = static_cast<char*>(region);
  books->capacity = region_size;
  books->bump = kFirstBlock;
  return arena;
}

lua_arena::lua_arena(char* region, size_t region_size)
    : region_(region), region_size_(region_size) {}

lua_arena::~lua_arena() {
  free_outside_blocks();
  ::munmap(region_, region_size_);
}

void* lua_arena::allocate(void* data, void* block, size_t old_size, size_t new_size) {
  auto* books = static_cast<arena_books*>(data);
  size_t held = block != nullptr ? old_size : 0;  // old_size is a type tag for new blocks
  if (new_size == 0) {
    if (block != nullptr) put(books, block, old_size);
    books->used -= held;
    return nullptr;
  }
  // used never passes limit, so the subtraction cannot wrap. With a limit of 1000 and 900 used,
  // growing a block from 100 to 250 needs 150 more where 100 are left: it is refused and the old
  // block stays valid.
  if (new_size > held && new_size - held > books->limit - books->used) {
    books->refused = true;
    return nullptr;
  }
  void* result = block == nullptr ? take(books, new_size) : resize(books, block, old_size, new_size);
  if (result == nullptr) {
    // Growth that fails here ran out of system memory, not of the limit, so refused stays as it
    // was.
    if (new_size > held) return nullptr;
    result = block;  // a failed shrink keeps the larger block, which still serves
  }
  books->used = books->used - held + new_size;
  return result;
}

void* lua_arena::allocator_data() const { return region_; }

// Call it before take_snapshot: restore brings back the owner recorded in the snapshot. drop
// leaves the owner in place.
void lua_arena::set_owner(void* owner) { static_cast<arena_books*>(allocator_data())->owner = owner; }

void* lua_arena::owner_of(void* allocator_data) {
  return static_cast<arena_books*>(allocator_data)->owner;
}

size_t lua_arena::used() const { return static_cast<const arena_books*>(allocator_data())->used; }

bool lua_arena::refused() const { return refused(allocator_data()); }

bool lua_arena::refused(void* allocator_data) {
  return static_cast<const arena_books*>(allocator_data)->refused;
}

bool lua_arena::take_snapshot() {
  const auto* books = static_cast<const arena_books*>(allocator_data());
  snapshot_.reset();
  snapshot_size_ = 0;
  // A malloc block is not part of the region's copy, and restore frees it, so a restored state
  // would point to freed memory.
  if (books->outside_count != 0) return false;
  snapshot_size_ = books->bump;
  snapshot_.reset(new (std::nothrow) char[snapshot_size_]);
  if (!snapshot_) {
    snapshot_size_ = 0;
    return false;
  }
  std::memcpy(snapshot_.get(), region_, snapshot_size_);
  return true;
}

size_t lua_arena::outside_blocks() const {
  return static_cast<const arena_books*>(allocator_data())->outside_count;
}

size_t lua_arena::bytes_past_snapshot() const {
  // The offset only grows between drops and restores, so this counts the furthest reach, including
  // blocks freed since.
  size_t bump = static_cast<const arena_books*>(allocator_data())->bump;
  size_t base = has_snapshot() ? snapshot_size_ : kFirstBlock;
  return bump > base ? bump - base : 0;
}

void lua_arena::free_outside_blocks() {
  auto* books = static_cast<arena_books*>(allocator_data());
  outside_block* block = books->outside;
  while (block != nullptr) {
    outside_block* next = block->next;
    std::free(block);
    block = next;
  }
  books->outside = nullptr;
  books->outside_count = 0;
}

void lua_arena::release_pages_past(size_t keep) {
  size_t used_to = static_cast<const arena_books*>(allocator_data())->bump;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages and keep at 100000, release starts at 4296704, the first page boundary at
  // or past keep plus 4 MiB.
  size_t from = (keep + kKeptPages + page - 1) / page * page;
  if (used_to <= from) return;
  size_t to = (used_to + page - 1) / page * page;
  ::madvise(region_ + from, std::min(to, region_size_) - from, MADV_DONTNEED);
}

void lua_arena::restore() {
  // Both calls read the current bookkeeping, the outside list and the bump offset, so they must
  // run before the copy overwrites it.
  free_outside_blocks();
  release_pages_past(snapshot_size_);
  std::memcpy(region_, snapshot_.get(), snapshot_size_);
}

void lua_arena::drop() {
  free_outside_blocks();
  release_pages_past(kFirstBlock);
  auto* books = static_cast<arena_books*>(allocator_data());
  books->used = 0;
  books->refused = false;
  books->bump = kFirstBlock;
  // The old lists link blocks past the reset bump offset; left in place, they would hand out
  // memory that bumping hands out again.
  std::fill(std::begin(books->free_lists), std::end(books->free_lists), nullptr);
}

}  // namespace eval
