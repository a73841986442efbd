// The store file "db.qeldb" in one directory: loading it into the value store
// and keeping it up to date with the store after each batch of set requests.
//
// What the file holds is record lines, ciphered as cipher.h describes;
// nothing plain is ever written to disk. Read line by line through the record
// parser (store_codec.h) it gives exactly the store: a later line for a key
// replaces its value, and the keys are listed in the order of their first
// appearance. Its canonical form is one line per listed key, in list order
// (encode_store); between compactions it is that form followed by a journal:
//   - a save appends one line per set request of the batch that changed
//     something, "|a|b|c|=v;" or "|a|b|c||d|e|f|=v;" (the request's keys and
//     value), ciphered from the file's current position, then syncs once. A
//     request is one line, so a cut line (dropped at load) never keeps part
//     of a request. A line that adds one new key to a canonical file is that
//     key's canonical line, so a file that only grows stays canonical;
//   - a request with more than two distinct keys (older installations read at
//     most two from a line), the first line into an empty file (a cut first
//     line would leave a file that loads to nothing), a save after a failed
//     one, and one onto a file whose last line was cut replace the whole file
//     atomically instead (durable_file.h);
//   - a compaction rewrites the canonical form in the background (below).
// A kill at any moment leaves a file that loads to the state before or after
// the save in flight, with every save that returned ok.
//
// Compaction: once the journal is larger than 3/4 of the canonical part (and
// than VALUE_COMPACT_MIN_BYTES, 4096 by default), or the file has been left
// non-canonical without a save for VALUE_COMPACT_IDLE_MS (2000 by default;
// both read from the environment at construction), a child process is forked
// that encodes the value store as it was at the fork (copy-on-write) into
// "db.qeldb.compact" and syncs it. Meanwhile saves go on appending to the live
// file and are remembered; when the child is done, those lines are appended to
// the new file at its offsets, it is synced, renamed over the live file, and
// the directory synced. A kill before the rename leaves the old file with
// every save, after it the new one. A failed compaction leaves the live file
// as it is, prints one line on standard error, and is tried again later (2 s,
// then twice as long each time, up to 64 s). A full replacement while a
// compaction runs cancels it (the child is killed and reaped, its file
// removed). After writes stop, the file is canonical within the idle time
// plus the time of one rewrite.
//
// Stale files: the plain work file "db" of older installations and the
// temporary files of a killed save or compaction are removed by load.
//
// Errors come back as one line naming the file and the reason; the cipher key
// never appears in one. Not thread-safe: it belongs, like the value store, to
// the server thread (load uses worker threads of its own and joins them).
#ifndef VALUE_PERSIST_STORE_FILE_H_
#define VALUE_PERSIST_STORE_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"
#include "persist/durable_file.h"
#include "store/record.h"

namespace persist {

inline constexpr const char* kStoreFileName = "db.qeldb";
inline constexpr const char* kPlainWorkFileName = "db";
inline constexpr const char* kCompactionFileName = "db.qeldb.compact";

// What load found, for the server's start-up line.
struct load_stats {
  int32_t keys = 0;    // listed keys after the load
  uint64_t bytes = 0;  // the file's length
  double seconds = 0;  // the time load took
};

// Load and save read and write the file in pieces of about this size, so they
// hold a bounded part of the store's text at once, whatever its size.
inline constexpr size_t kChunkBytes = size_t{1} << 20;

class store_file {
 public:
  // REQUIRES: key is not empty.
  store_file(std::string dir, std::string key);

  // Removes the stale files, then applies every line of the store file to
  // the value store (store_loader.h). A missing file is an empty store. False
  // when the server must not start: the file exists but cannot be read; a
  // complete line of it is neither empty nor a well-formed record (the key is
  // probably wrong; see set_loose_records); it is not empty yet yields no
  // key; or the plain work file is there and cannot be removed. The store
  // file itself is never changed by load.
  // REQUIRES: the value store is empty; on failure it may hold part of the
  // file.
  status load();

  // Loading a hand-edited file: when on, load skips the start-up check that
  // every complete line is a well-formed record (record_check.h) and applies
  // whatever the record parser reads, as older installations did. Off by
  // default. REQUIRES: called before load.
  void set_loose_records(bool loose) { loose_records_ = loose; }

  // What the last load found (zeros before load).
  const load_stats& loaded() const { return stats_; }

  // Tests: every later file step of this store file (loads, saves and
  // compactions, also in a compaction's child) first asks hook, as
  // durable_file.h describes; an empty hook removes it.
  void set_fault_hook(fault_hook hook) { faults_ = std::move(hook); }

  // The store file's length in bytes as last loaded or saved.
  uint64_t disk_size() const { return disk_size_; }

  // True when the file on disk is known to be the canonical encoding of the
  // value store (what a rewrite would write).
  bool canonical() const { return current_ && canonical_; }

  // Makes every set of one batch durable together, in order, with one write
  // and one sync (an append of one line per set that changed something, or
  // a replacement), and then does what tick does. A batch that changes
  // nothing touches nothing, unless the last save failed. On failure nothing
  // of the batch may be taken as durable; the previous file is left complete
  // (at worst with a cut last line), and the next save replaces the whole
  // file, whatever it changes (the caller rolls the value store back to its
  // state before the batch).
  status save_batch(std::span<const store::applied_set> batch);

  // Background upkeep, driven by the server's event loop on its one thread:
  //   - tick(now) is called at every turn of the loop, after the turn's
  //     batch was saved; it may start background work (a compaction);
  //   - next_tick() is when tick wants to be called again at the latest
  //     (time_point::max() when it has nothing pending), so the loop bounds
  //     its wait by it;
  //   - watch_in(epoll_fd, tag) has the store file watch its background
  //     work's descriptor in the loop's epoll set from then on (it adds and
  //     removes the descriptor itself, as the work starts and ends); the
  //     loop calls on_background_ready() when tag is reported.
  // save_batch also finishes a compaction whose child is done and starts one
  // the journal's size calls for, so a caller that never ticks still keeps
  // the file bounded; only the idle compaction needs tick.
  using clock = std::chrono::steady_clock;
  void tick(clock::time_point now);
  clock::time_point next_tick() const;
  void watch_in(int epoll_fd, uint64_t tag);
  void on_background_ready();
  // The running background work's descriptor, or -1: for tests and tools
  // that wait for it with poll, outside a loop. It is the store file's: a
  // caller never registers or closes it.
  int background_fd() const;

  ~store_file();
  store_file(const store_file&) = delete;
  store_file& operator=(const store_file&) = delete;

 private:
  bool load_or_say_why(std::string* error);
  struct compaction;

  bool remove_stale_files(std::string* error);
  bool rewrite(std::string* error);
  void upkeep(clock::time_point now);
  void start_compaction();
  void finish_compaction(uint64_t disk, uint64_t plain);
  void cancel_compaction();
  void compaction_failed(const std::string& why);
  void retire(unique_fd old_file);

  std::string dir_;
  std::string key_;
  bool loose_records_ = false;
  fault_hook faults_;
  clock::duration idle_;  // VALUE_COMPACT_IDLE_MS
  uint64_t min_journal_;  // VALUE_COMPACT_MIN_BYTES
  load_stats stats_;
  // What the file on disk holds.
  uint64_t disk_size_ = 0;                  // its length in bytes
  uint64_t plain_size_ = 0;                 // the length of its plain stream
  uint64_t base_size_ = 0;                  // the length of its canonical part; the rest is journal
  bool canonical_ = true;                   // it is canonical for the store's state (store_codec.h)
  bool current_ = true;                     // it loads to the value store's state
  bool appendable_ = true;                  // it ends with a whole line
  clock::time_point last_write_;            // of the last save that wrote
  clock::time_point retry_at_;              // no compaction before this
  clock::duration retry_delay_;             // the wait after the next failed compaction
  std::unique_ptr<compaction> compaction_;  // the one running, if any
  int epoll_ = -1;                          // the loop's, once watch_in was called
  uint64_t background_tag_ = 0;
  std::thread retiring_;                    // closes the file a compaction replaced
};

}  // namespace persist

#endif  // VALUE_PERSIST_STORE_FILE_H_
