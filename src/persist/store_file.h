// The store file "db.qeldb" in one directory: loading it into the value store
// and keeping it up to date with the store after each set request.
//
// The file holds one record line per key_list entry, in list order, ciphered
// as cipher.h describes; nothing plain is ever written to disk. What its
// bytes mean is store_codec.h; this is the file I/O around it. A store_file
// remembers what the file on disk holds, so that a save writes only what a
// request changed:
//   - nothing changed (and the file holds the store's state): nothing is
//     touched;
//   - exactly one key was added, and the file is canonical for the store
//     without it: its line is appended (ciphered from the key position where
//     the file ends) and synced, which leaves the file canonical, as a
//     rewrite would;
//   - anything else: the whole file is replaced atomically (durable_file.h).
// A kill at any moment leaves a file that loads to the state before or after
// the save: a replacement is atomic, and a cut append leaves a last line
// without its line feed, which load recognises and drops (unless the line is
// complete) and which makes the next save a replacement.
//
// Stale files: the plain work file "db" of older installations and a
// temporary "db.qeldb.tmp" left by a killed save are removed by load.
//
// Errors come back as one line in *error naming the file and the reason; the
// cipher key never appears in one. Not thread-safe: it belongs, like the
// value store, to the server thread.
#ifndef VALUE_PERSIST_STORE_FILE_H_
#define VALUE_PERSIST_STORE_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "persist/durable_file.h"
#include "store/record.h"

namespace persist {

inline constexpr const char* kStoreFileName = "db.qeldb";
inline constexpr const char* kPlainWorkFileName = "db";

// Load and save read and write the file in pieces of about this size, so they
// hold a bounded part of the store's text at once, whatever its size.
inline constexpr size_t kChunkBytes = size_t{1} << 20;

class store_file {
 public:
  // REQUIRES: key is not empty.
  store_file(std::string dir, std::string key);

  // Removes the stale files, then applies every line of the store file to
  // the value store. A missing file is an empty store. False when the server
  // must not start: the file exists but cannot be read, or it is not empty
  // yet yields no key (a wrong key, or not a store file), or the plain work
  // file cannot be removed. The store file itself is never changed by load.
  // REQUIRES: the value store is empty; on failure it may hold part of the
  // file.
  bool load(std::string* error);

  // Loading a hand-edited file: when on, load skips the start-up check that
  // every complete line is a well-formed record (record_check.h) and applies
  // whatever the record parser reads, as older installations did. Off by
  // default. REQUIRES: called before load.
  void set_loose_records(bool loose) { loose_records_ = loose; }

  // The store file's length in bytes as last loaded or saved.
  uint64_t disk_size() const { return disk_size_; }

  // Brings the file up to date after one request whose effect on the store
  // is `effect`. On failure the previous file is left complete (its old
  // content, or at worst the old content and a cut last line), and the next
  // save replaces the whole file, whatever it changes.
  bool save(const store::record_effect& effect, std::string* error);

  // Makes every set of one batch durable together, with one write and one
  // sync (an append, or a replacement), as save does for their combined
  // effect. On failure nothing of the batch may be taken as durable.
  status save_batch(std::span<const store::applied_set> batch);

  // Background upkeep, driven by the server's event loop on its one thread:
  //   - tick(now) is called at every turn of the loop, after the turn's
  //     batch was saved; it may start background work (a compaction);
  //   - next_tick() is when tick wants to be called again at the latest
  //     (time_point::max() when it has nothing pending), so the loop bounds
  //     its wait by it;
  //   - background_fd() is a descriptor that becomes readable when the
  //     background work has finished, or -1 when none runs; the loop watches
  //     it and then calls on_background_ready().
  using clock = std::chrono::steady_clock;
  void tick(clock::time_point now) { (void)now; }
  clock::time_point next_tick() const { return clock::time_point::max(); }
  int background_fd() const { return -1; }
  void on_background_ready() {}

 private:
  bool remove_stale_files(std::string* error);
  append_result append_last_key(std::string* error);
  bool rewrite(std::string* error);

  std::string dir_;
  std::string key_;
  // What the file on disk holds.
  uint64_t disk_size_ = 0;    // its length in bytes
  uint64_t plain_size_ = 0;   // the length of its plain stream
  int32_t keys_on_disk_ = 0;  // it holds key_list()[0 .. keys_on_disk_)
  bool canonical_ = true;     // it is canonical for that state (store_codec.h)
  bool current_ = true;       // it loads to the value store's state
  bool loose_records_ = false;
};

}  // namespace persist

#endif  // VALUE_PERSIST_STORE_FILE_H_
