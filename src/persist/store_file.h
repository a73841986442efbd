// The store file "db.qeldb" in one directory: loading it into the value store
// and keeping it up to date with the store after each batch of set requests.
// The file's format, its journal and its compaction are described in
// doc/store_format.md; this header is the contract.
//
// The file on disk always loads to the state before or after the save in
// flight, with every save that returned ok, whatever moment a kill or a power
// loss strikes. Three ways it changes:
//   - an append (durable_file.h): one journal line per set request of the
//     batch that changed something, all in one write and one sync;
//   - a replacement (temporary file, sync, rename, directory sync), only
//     where an append cannot be sound: the first line into an empty file, a
//     save after a failure that may have left the file other than the value
//     store (a cut-back that failed, a replacement whose directory sync
//     failed), a file changed behind this process's back, and a last line
//     whose line feed is missing that an append could not complete;
//   - a compaction: a child process writes the canonical form beside it
//     while the server goes on serving and appending, and renames it over
//     the file. It starts once the journal is larger than 3/4 of the
//     canonical part (and than min_journal_bytes), or when the file has been
//     left non-canonical idle_time without a save, or when a failure left
//     the file other than the store.
// A failed compaction or directory sync is logged (logging::warning) and
// tried again after 2 s, then twice as long each time, up to 64 s, by tick:
// next_tick tells the loop when, whether or not sets arrive.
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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "persist/compaction_child.h"
#include "persist/durable_file.h"
#include "persist/store_codec.h"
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
  // A loose load of a file that fails the record check: the name (in the
  // store's directory) of the copy of the file as it was; empty otherwise.
  std::string kept_copy;
};

// When compaction runs; the server reads both from its settings
// (server/settings.h).
struct compaction_settings {
  std::chrono::milliseconds idle_time{2000};  // non-canonical and no save for this long
  uint64_t min_journal_bytes = 4096;          // no compaction for a smaller journal
};

// Load and save read and write the file in pieces of about this size, so they
// hold a bounded part of the store's text at once, whatever its size.
inline constexpr size_t kChunkBytes = size_t{1} << 20;

class store_file {
 public:
  // REQUIRES: key is not empty.
  store_file(std::string dir, std::string key, compaction_settings settings = {});

  // Removes the stale files, then applies every line of the store file to
  // the value store (store_loader.h). A missing file is an empty store. A
  // failure when the server must not start: the file exists but cannot be
  // read; a line of it is neither empty nor a well-formed record (the key
  // is probably wrong; see set_loose_records); it is not empty yet yields no
  // key; or the plain work file is there and cannot be removed. Load never
  // changes the store file. REQUIRES: the value store is empty; on failure
  // it may hold part of the file.
  status load();

  // Loading a hand-edited file: when on, load applies whatever the record
  // parser reads from a file that fails the record check, as older
  // installations did (a line too long for a record stores nothing), after
  // keeping the file as it was in a copy beside it (keep_copy); a copy that
  // cannot be made fails the load. Off by default. REQUIRES: called before
  // load.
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
  // and one sync (an append of one journal line per set that changed
  // something, or a replacement), and then does what tick does. A batch
  // that changes nothing touches nothing, unless the file is not known to
  // hold the store's state. On failure nothing of the batch may be taken as
  // durable and the caller rolls the value store back to its state before
  // the batch; the previous file is left complete (at worst with a cut last
  // line), and where it may no longer match that state, the next save
  // replaces it.
  status save_batch(std::span<const store::applied_set> batch);

  // Background upkeep, driven by the server's event loop on its one thread:
  //   - tick(now) is called at every turn of the loop, after the turn's
  //     batch was saved; it may start background work (a compaction) or
  //     retry a directory sync;
  //   - next_tick() is when tick wants to be called again at the latest
  //     (time_point::max() when it has nothing pending; a time already past
  //     when it has something to do now), so the loop bounds its wait by it;
  //     a tick at or after that time always does what was pending, so the
  //     loop never spins on it;
  //   - watch_in(epoll_fd, tag) has the store file watch its background
  //     work's descriptor in the loop's epoll set from then on (it adds and
  //     removes the descriptor itself, as the work starts and ends); the
  //     loop calls on_background_ready() when tag is reported.
  // save_batch also finishes a compaction whose child is done and starts one
  // the journal's size calls for, so a caller that never ticks still keeps
  // the file bounded; only the idle compaction and the retries need tick.
  // Once the file is watched in a loop (watch_in), save_batch leaves that to
  // tick, which the loop calls after it has acknowledged the batch: the
  // compaction's fork and the join of a retired file's close are then never
  // between a batch's sync and its acknowledgements.
  using clock = std::chrono::steady_clock;
  void tick(clock::time_point now);
  clock::time_point next_tick() const;
  void watch_in(int epoll_fd, uint64_t tag);
  void on_background_ready();
  // Called on the loop's thread as each compaction ends: whether it took
  // the live file's place, and how long it took from its start.
  using compaction_observer = std::function<void(bool done, double seconds)>;
  void set_compaction_observer(compaction_observer observer) {
    compaction_observer_ = std::move(observer);
  }
  // The running background work's descriptor, or -1: for tests and tools
  // that wait for it with poll, outside a loop. It is the store file's: a
  // caller never registers or closes it.
  int background_fd() const;

  // Replication: with record_changes(true), every change of the file is
  // remembered once it is durable, in the order made, until take_changes
  // appends them to *out and forgets them. An append (or a cut back, with no
  // bytes) says where the file was changed and what now stands from there,
  // up to the file's end; a replacement (a rewrite, a compaction's rename)
  // says the file under the name is new, of `size` bytes. A compaction's
  // start is a change too (compaction_begun, at the file's length then,
  // in order with the appends): the canonical form of the state there is
  // what its child writes, and the lines appended after it are what follows
  // that in the new file; its replacement says so (compaction, with where
  // it began and the new file's crc64), so that a replica that holds this
  // file can compact in step and check its result. A change that failed is
  // never among them; a compaction that failed leaves its begun change
  // without a replacement.
  struct file_change {
    enum class kind { append, replace, compaction_begun };
    kind what = kind::append;
    // append: where its bytes start (the file was cut there first);
    // compaction_begun: the file's length there; replace with compaction:
    // the offset of its compaction_begun.
    uint64_t offset = 0;
    std::string bytes;       // append: its disk bytes
    uint64_t size = 0;       // the file's length after the change
    bool compaction = false;  // replace: the rename of the compaction begun at offset
    uint64_t checksum = 0;    // replace with compaction: crc64 of the new file
  };
  void record_changes(bool on) { record_changes_ = on; }
  void take_changes(std::vector<file_change>* out);

  ~store_file();
  store_file(const store_file&) = delete;
  store_file& operator=(const store_file&) = delete;

 private:
  struct compaction;
  // What the next append must do first about the file's last line, when it
  // has no line feed (stream_tail, store_codec.h).
  enum class tail_repair {
    none,        // the file ends with a line feed
    close_line,  // a complete record: the append starts with its line feed
    cut,         // a cut append (not applied): cut back to the last line feed first
    replace,     // anything else: the next save replaces the file
  };

  bool load_or_say_why(std::string* error);
  bool remove_stale_files(std::string* error);
  bool keep_loose_copy(int fd, uint64_t size, std::string* error);
  void plan_tail_repair(const stream_tail& tail);
  bool prepare_append(std::string* error);
  bool rewrite(std::string* error);
  bool journal_due() const;
  void upkeep(clock::time_point now);
  void upkeep_unless_looped(clock::time_point now);
  void start_compaction();
  void finish_compaction(const compaction_child::outcome& written);
  void cancel_compaction();
  void compaction_ended(bool done, clock::time_point started);
  // Logs "cannot " + what (once while it repeats) and schedules a retry.
  void background_failed(const std::string& what);
  void retire(unique_fd old_file);
  void note_append(uint64_t offset, std::string_view bytes);
  struct compacted {
    uint64_t begun_at = 0;
    uint64_t checksum = 0;
  };
  void note_replace(std::optional<compacted> compacted_by = std::nullopt);
  void note_compaction_begun();

  std::string dir_;
  std::string key_;
  compaction_settings settings_;
  bool loose_records_ = false;
  fault_hook faults_;
  load_stats stats_;
  // What the file on disk holds. Invariants: base_size_ <= disk_size_ and
  // plain_size_ <= disk_size_; canonical_ implies base_size_ == disk_size_
  // and tail_ == none.
  uint64_t disk_size_ = 0;   // its length in bytes
  uint64_t plain_size_ = 0;  // the length of its plain stream
  uint64_t base_size_ = 0;   // the length of its canonical part; the rest is journal
  bool canonical_ = true;    // it is canonical for the store's state (store_codec.h)
  // It loads to the value store's state. False only after a failure that
  // may have left it otherwise; the next save (or a compaction) replaces it.
  bool current_ = true;
  tail_repair tail_ = tail_repair::none;
  file_sizes tail_start_;  // with tail_ == cut: where the last line feed ends
  // A rename of ours whose directory sync failed: the next append syncs the
  // directory first, and tick retries it.
  bool directory_unsynced_ = false;
  clock::time_point last_write_;            // of the last save that wrote
  clock::time_point retry_at_;              // no background try before this
  clock::duration retry_delay_;             // the wait after the next failure
  std::string last_failure_;                // the last background failure logged
  std::unique_ptr<compaction> compaction_;  // the one running, if any
  compaction_observer compaction_observer_;
  int epoll_ = -1;                          // the loop's, once watch_in was called
  uint64_t background_tag_ = 0;
  std::thread retiring_;                    // closes the file a compaction replaced
  bool record_changes_ = false;
  std::vector<file_change> changes_;        // durable, not yet taken
};

// Keeps a copy of the first `size` bytes of fd as dir/NAME.loose-TIME (UTC,
// e.g. db.qeldb.loose-20250314T092653Z, with a further "-N" if that name is
// taken), readable by its owner only, written durably (a temporary file,
// sync, rename, directory sync). Returns the copy's name.
result<std::string> keep_copy(const std::string& dir, const std::string& name, int fd,
                              uint64_t size, const fault_hook* faults = nullptr);

}  // namespace persist

#endif  // VALUE_PERSIST_STORE_FILE_H_
