#include "persist/store_loader.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "persist/record_check.h"
#include "persist/record_line.h"
#include "store/record.h"
#include "store/store.h"

namespace persist {
namespace {

constexpr char kCarriageReturn = '\x0D';
constexpr char kLineFeed = '\x0A';
constexpr unsigned kMostThreads = 8;

status read_at(int fd, char* buffer, size_t count, uint64_t offset) {
  while (count > 0) {
    ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status::failure(std::string("read: ") + std::strerror(errno));
    if (n == 0) return status::failure("read: the file ended early (it changed while being read)");
    buffer += n;
    count -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return ok_status();
}

// A line of a chunk that goes through the record parser, and where it
// stands among the chunk's fast lines.
struct other_line {
  size_t fast_before;  // fast lines that come before it
  size_t offset;       // in the chunk's plain bytes
  size_t length;       // its line feed included
};

// One chunk's work: its plain bytes, cut into the head (up to and including
// its first line feed: the end of a line that began in an earlier chunk),
// the middle (whole lines) and the tail (after its last line feed: the start
// of a line that goes on in a later chunk).
struct parsed_chunk {
  std::string disk;
  std::string plain;
  size_t head_end = 0;
  size_t tail_start = 0;
  std::vector<store::keyed_value> fast;
  std::vector<other_line> others;
  uint64_t line_feeds = 0;
  uint64_t first_bad = 0;  // which of the chunk's line feeds ends the first bad middle line
  status error;
  int64_t holds = -1;  // the chunk whose results these are (guarded by the pipeline's mutex)
};

// A line in canonical form with one key: its key and value, the same that
// store::apply_record would store. False for any other line. line ends with
// its line feed.
bool parse_fast(std::string_view line, store::keyed_value* out) {
  if (line.size() < 2 || line.size() > kLongestLine || line[0] != '|') return false;
  const char* p = line.data() + 1;
  const char* end = line.data() + line.size() - 1;  // the line feed
  int32_t fields[3];
  for (int32_t& field : fields) {
    auto [next, error] = std::from_chars(p, end, field);
    if (error != std::errc() || next == end || *next != '|') return false;
    p = next + 1;
  }
  const char* semicolon = end - 1;
  if (p >= semicolon || *p != '=' || *semicolon != ';') return false;
  ++p;
  double parsed;
  auto [next, error] = std::from_chars(p, semicolon, parsed);
  if (error != std::errc() || next != semicolon) return false;
  out->key = {fields[0], fields[1], fields[2]};
  out->value = store::round_to_binary32(parsed);
  // Only a line that is exactly the rendering of what it stores is taken:
  // then the parser would have read the same key (the fields are plain
  // "%i") and the same value (both readings round the decimal text
  // correctly), and the file stays canonical if the key is new.
  char rendered[kLongestLine];
  size_t length = render_line(out->key, out->value, rendered);
  return std::string_view(rendered, length) == line;
}

// The processors this process may run on (its affinity mask, which taskset
// and container limits narrow), not all the machine has: more workers than
// that only take turns with the thread that applies the lines.
unsigned usable_processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&cpus));
}

class loader {
 public:
  loader(int fd, uint64_t disk_size, std::string_view key, const load_options& options)
      : fd_(fd), size_(disk_size), key_(key), options_(options) {
    chunk_ = std::max<size_t>(options.chunk_bytes, 1);
    chunks_ = static_cast<size_t>((size_ + chunk_ - 1) / chunk_);
    unsigned threads = options.threads;
    if (threads == 0) threads = std::clamp(usable_processors(), 1u, kMostThreads);
    threads_ = chunks_ < 2 ? 0 : static_cast<unsigned>(std::min<size_t>(threads, chunks_));
  }

  result<decoded_file> run();

 private:
  uint64_t chunk_start(size_t i) const { return static_cast<uint64_t>(i) * chunk_; }
  uint64_t chunk_end(size_t i) const { return std::min(size_, chunk_start(i) + chunk_); }
  status count_pairs(size_t i, std::string* buffer, uint64_t* pairs) const;
  status count_all_pairs();
  void parse(size_t i, parsed_chunk* chunk) const;
  // Applies one parsed chunk; false once loading is to stop.
  bool apply(const parsed_chunk& chunk);
  void apply_fast(const parsed_chunk& chunk, size_t from, size_t to);
  // Notes a bad line; false when loading is to stop there.
  bool found_bad(uint64_t line);
  void worker();

  int fd_;
  uint64_t size_;
  std::string_view key_;
  load_options options_;
  size_t chunk_ = 1;
  size_t chunks_ = 0;
  unsigned threads_ = 0;
  std::vector<uint64_t> plain_offsets_;  // the plain-stream offset where each chunk starts

  // The pipeline: a ring of parsed chunks; chunk n goes into slot n % ring.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable free_;
  std::vector<parsed_chunk> ring_;
  size_t next_chunk_ = 0;  // the next chunk a worker takes
  size_t applied_ = 0;     // chunks the applying thread is done with
  bool stop_ = false;

  // The applying thread's state.
  line_reader reader_;
  record_checker checker_;  // over the lines that cross a chunk's border
  uint64_t lines_before_ = 0;
  uint64_t plain_size_ = 0;
  std::vector<store::set_effect> effects_;
  decoded_file result_;
};

// The pairs whose 0x0A lies in chunk i: each stands for one plain byte.
status loader::count_pairs(size_t i, std::string* buffer, uint64_t* pairs) const {
  uint64_t start = chunk_start(i);
  uint64_t from = start > 0 ? start - 1 : 0;  // the byte before shows a pair across the border
  uint64_t end = chunk_end(i);
  buffer->resize(static_cast<size_t>(end - from));
  if (status read = read_at(fd_, buffer->data(), buffer->size(), from); !read) return read;
  const char* bytes = buffer->data();
  const char* limit = bytes + buffer->size();
  const char* at = bytes + (start - from);
  uint64_t found = 0;
  while (const void* hit = std::memchr(at, kLineFeed, static_cast<size_t>(limit - at))) {
    const char* line_feed = static_cast<const char*>(hit);
    if (line_feed > bytes && line_feed[-1] == kCarriageReturn) ++found;
    at = line_feed + 1;
  }
  *pairs = found;
  return ok_status();
}

status loader::count_all_pairs() {
  std::vector<uint64_t> pairs(chunks_, 0);
  plain_offsets_.assign(chunks_, 0);
  if (chunks_ > 1) {
    std::vector<status> errors(std::max(threads_, 1u));
    auto count_share = [&](unsigned t) {
      std::string buffer;
      for (size_t i = t; i < chunks_; i += errors.size()) {
        status counted = count_pairs(i, &buffer, &pairs[i]);
        if (!counted) {
          errors[t] = counted;
          return;
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < errors.size(); ++t) threads.emplace_back(count_share, t);
    for (std::thread& thread : threads) thread.join();
    for (const status& error : errors) {
      if (!error) return error;
    }
  }
  uint64_t pairs_before = 0;
  for (size_t i = 0; i < chunks_; ++i) {
    plain_offsets_[i] = chunk_start(i) - pairs_before;
    pairs_before += pairs[i];
  }
  return ok_status();
}

void loader::parse(size_t i, parsed_chunk* chunk) const {
  chunk->fast.clear();
  chunk->others.clear();
  chunk->line_feeds = 0;
  chunk->first_bad = 0;
  chunk->error = ok_status();
  uint64_t start = chunk_start(i);
  uint64_t from = start > 0 ? start - 1 : 0;
  uint64_t end = chunk_end(i);
  uint64_t to = std::min(size_, end + 1);  // the byte after shows a pair across the border
  chunk->disk.resize(static_cast<size_t>(to - from));
  if (status read = read_at(fd_, chunk->disk.data(), chunk->disk.size(), from); !read) {
    chunk->error = read;
    return;
  }

  // Decipher [start, end): a pair's 0x0D yields the cipher 0x0A, its 0x0A
  // nothing (the chunk that holds the 0x0D yields the pair's byte).
  const char* disk = chunk->disk.data();
  size_t first = static_cast<size_t>(start - from);
  size_t last = static_cast<size_t>(end - from);
  size_t count = chunk->disk.size();
  chunk->plain.resize(last - first);
  char* out = chunk->plain.data();
  size_t k = static_cast<size_t>(plain_offsets_[i] % key_.size());
  for (size_t j = first; j < last; ++j) {
    char cipher = disk[j];
    if (cipher == kLineFeed && j > 0 && disk[j - 1] == kCarriageReturn) continue;
    if (cipher == kCarriageReturn && j + 1 < count && disk[j + 1] == kLineFeed) cipher = kLineFeed;
    *out++ = static_cast<char>(cipher ^ key_[k]);
    if (++k == key_.size()) k = 0;
  }
  chunk->plain.resize(static_cast<size_t>(out - chunk->plain.data()));

  std::string_view plain = chunk->plain;
  size_t head_line_feed = plain.find(kLineFeed);
  if (head_line_feed == std::string_view::npos) {
    chunk->head_end = chunk->tail_start = plain.size();
    return;
  }
  chunk->head_end = head_line_feed + 1;
  chunk->tail_start = plain.rfind(kLineFeed) + 1;
  chunk->line_feeds = 1;
  size_t at = chunk->head_end;
  while (at < chunk->tail_start) {
    size_t line_end = plain.find(kLineFeed, at) + 1;
    ++chunk->line_feeds;
    std::string_view line = plain.substr(at, line_end - at);
    store::keyed_value parsed;
    if (parse_fast(line, &parsed)) {
      chunk->fast.push_back(parsed);
    } else {
      if (chunk->first_bad == 0 && first_bad_line(line) != 0) chunk->first_bad = chunk->line_feeds;
      chunk->others.push_back({chunk->fast.size(), at, line.size()});
    }
    at = line_end;
  }
}

void loader::apply_fast(const parsed_chunk& chunk, size_t from, size_t to) {
  if (from == to) return;
  std::span<const store::keyed_value> sets(chunk.fast.data() + from, to - from);
  effects_.resize(sets.size());
  store::set_values(sets, effects_);
  if (!reader_.canonical()) return;
  for (const store::set_effect& effect : effects_) {
    if (!effect.key_added || (effect.value_changed && effect.slot_was_listed)) {
      reader_.set_not_canonical();
      return;
    }
  }
}

bool loader::apply(const parsed_chunk& chunk) {
  std::string_view plain = chunk.plain;
  plain_size_ += plain.size();
  std::string_view head = plain.substr(0, chunk.head_end);
  checker_.feed(head);
  if (!checker_.sound() && !found_bad(lines_before_ + 1)) return false;
  reader_.feed(head);
  size_t done = 0;
  for (const other_line& other : chunk.others) {
    apply_fast(chunk, done, other.fast_before);
    done = other.fast_before;
    reader_.apply_line(plain.substr(other.offset, other.length));
  }
  apply_fast(chunk, done, chunk.fast.size());
  if (chunk.first_bad != 0 && !found_bad(lines_before_ + chunk.first_bad)) return false;
  std::string_view tail = plain.substr(chunk.tail_start);
  checker_.feed(tail);
  reader_.feed(tail);
  lines_before_ += chunk.line_feeds;
  return true;
}

bool loader::found_bad(uint64_t line) {
  if (result_.first_bad_line == 0) result_.first_bad_line = line;
  return !options_.stop_at_bad_line;
}

void loader::worker() {
  for (;;) {
    size_t n;
    {
      std::unique_lock lock(mutex_);
      free_.wait(lock, [&] {
        return stop_ || next_chunk_ >= chunks_ || next_chunk_ < applied_ + ring_.size();
      });
      if (stop_ || next_chunk_ >= chunks_) return;
      n = next_chunk_++;
    }
    parsed_chunk& slot = ring_[n % ring_.size()];
    parse(n, &slot);
    {
      std::lock_guard lock(mutex_);
      slot.holds = static_cast<int64_t>(n);
    }
    ready_.notify_all();
  }
}

result<decoded_file> loader::run() {
  if (size_ == 0) return result_;
  store::expect_keys(static_cast<int32_t>(std::min<uint64_t>(size_ / 18, store::kMaxKeys)));
  if (status counted = count_all_pairs(); !counted) return counted;

  status failed;
  if (threads_ == 0) {
    parsed_chunk chunk;
    for (size_t n = 0; n < chunks_; ++n) {
      parse(n, &chunk);
      if (!chunk.error) {
        failed = chunk.error;
        break;
      }
      if (!apply(chunk)) break;
    }
  } else {
    ring_.resize(threads_ + 2);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads_; ++t) workers.emplace_back([this] { worker(); });
    for (size_t n = 0; n < chunks_; ++n) {
      parsed_chunk& slot = ring_[n % ring_.size()];
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return slot.holds == static_cast<int64_t>(n); });
      }
      bool go_on = slot.error.ok() && apply(slot);
      if (!slot.error) failed = slot.error;
      {
        std::lock_guard lock(mutex_);
        applied_ = n + 1;
        if (!go_on) stop_ = true;
      }
      free_.notify_all();
      if (!go_on) break;
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    free_.notify_all();
    for (std::thread& thread : workers) thread.join();
  }
  if (!failed) return failed;

  result_.sizes = {size_, plain_size_};
  result_.lines = lines_before_;
  bool stopped = result_.first_bad_line != 0 && options_.stop_at_bad_line;
  if (!stopped) {
    checker_.finish();
    if (!checker_.sound()) found_bad(lines_before_ + 1);
    result_.tail = reader_.finish();
  }
  result_.canonical = reader_.canonical() && result_.tail.length == 0;
  return result_;
}

}  // namespace

result<decoded_file> load_store(int fd, uint64_t disk_size, std::string_view key,
                                const load_options& options) {
  loader work(fd, disk_size, key, options);
  return work.run();
}

}  // namespace persist
