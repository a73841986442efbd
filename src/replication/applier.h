// The replica's side of the stream (doc/replication.md): its own db.qeldb
// kept a byte-for-byte copy of the primary's, and the value store and its
// durable view kept to what that file holds.
//
// Every byte the primary sends is written where the primary wrote it; once
// synced, the complete lines it adds are applied to the value store and
// published to the durable view, so an evaluation never sees a value before
// the replica's file has it. A full copy is written beside the file
// (db.qeldb.tmp), checked under the replica's key, renamed over it, and the
// value store is loaded from it again.
//
// A compaction on the primary is followed in step: at compaction_begins the
// applier makes what it took durable and applied (its value store is then
// the primary's state there, and its file the primary's file), and starts
// its own compaction child (persist/compaction_child.h), which writes the
// canonical form of that state beside the file, the bytes the primary's
// child writes. The lines applied after it are kept (at most
// kMostKeptBytes). At compacted, it waits for its child, appends the kept
// lines enciphered at the new file's offsets, as the primary did, syncs,
// and takes the new file (rename, directory sync) only if its size and
// crc64 are the primary's; otherwise, or on any failure, the new file is
// removed, the old one stays, and take fails with full_copy_wanted. So the
// file is always one the primary had.
//
// It belongs to the store thread, like the value store; not thread-safe.
// Errors come back as one line; a failure of take or make_durable means the
// stream does not fit this file (or the file cannot be written): the caller
// drops the link, and full_copy_wanted says whether the next hello must ask
// for a full copy.
#ifndef VALUE_REPLICATION_APPLIER_H_
#define VALUE_REPLICATION_APPLIER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"
#include "persist/compaction_child.h"
#include "persist/durable_file.h"
#include "persist/plain_reader.h"
#include "persist/record_check.h"
#include "replication/position.h"

namespace replication {

// The most plain bytes of lines a compaction in step keeps by default; past
// them it is given up, and the compaction's end asks for a full copy.
inline constexpr size_t kMostKeptBytes = size_t{64} << 20;

class applier {
 public:
  // REQUIRES: key is not empty.
  applier(std::string dir, std::string key);
  ~applier();
  applier(const applier&) = delete;
  applier& operator=(const applier&) = delete;

  // Opens (or creates) dir/db.qeldb and reads it once: its position and
  // where its last line ends. REQUIRES: the value store holds what the file
  // loads to (store_file::load), and epoch is the one stored beside it.
  status open(uint64_t epoch);

  // Where the durable copy stands: what the next hello says.
  position at() const { return {epoch_, size_, crc_}; }

  // One message of the stream, in order. epoch: a lower one than the stored
  // one is refused, a higher one stored; copy: a full copy begins; append:
  // its bytes are written at their offset (a copy's, or the file's), not yet
  // synced; heartbeat: the primary's length is noted.
  status take(const message_header& header, std::string_view payload);

  // Syncs what take wrote, then applies the complete lines it added and
  // publishes their keys' values. Does nothing when nothing was written.
  status make_durable();
  // True when take wrote bytes that make_durable has not synced yet.
  bool unsynced() const { return dirty_; }

  // The link ended: a full copy not yet complete is discarded; the primary's
  // length is no longer known.
  void link_lost();

  bool full_copy_wanted() const { return full_copy_wanted_; }
  // A full copy was completed and loaded since the last call.
  bool take_copy_done();
  // A compaction in step took the file's place since the last call.
  bool take_compaction_done();
  // Tests: another bound than kMostKeptBytes.
  void set_most_kept_bytes(size_t bytes) { most_kept_bytes_ = bytes; }
  // True when the file is as long as the primary last said, in this link.
  bool caught_up() const { return heard_length_ && !copy_ && size_ == primary_length_; }
  // What the primary last said its file holds beyond this one's; 0 unknown.
  uint64_t lag() const {
    return heard_length_ && primary_length_ > size_ ? primary_length_ - size_ : 0;
  }

 private:
  struct line_end {
    uint64_t disk = 0;
    uint64_t plain = 0;
    uint64_t crc = 0;
  };
  status take_append(uint64_t offset, std::string_view bytes);
  status begin_copy(uint64_t size);
  status take_copy_bytes(uint64_t offset, std::string_view bytes);
  status finish_copy();
  status reload();
  // Deciphers disk bytes that follow the file's end into plain_tail_,
  // keeping line_end_ at the last line feed.
  void decode(std::string_view disk);
  // Applies (apply) or drops the complete lines of plain_tail_, keeping the
  // start of a line that goes on.
  void take_lines(bool apply);
  status fail(std::string why, bool full_copy);
  // Closes old_file on a thread of its own (after the last one ended).
  void retire(unique_fd old_file);
  status begin_compaction(uint64_t at);
  status finish_compaction(uint64_t size, std::string_view payload);
  // A line applied while a compaction in step runs.
  void keep_line(std::string_view line);
  void give_up_compaction(std::string why);

  std::string dir_;
  std::string key_;
  unique_fd fd_;
  uint64_t epoch_ = 0;
  uint64_t size_ = 0;       // the file's length
  uint64_t crc_ = 0;        // crc64 of its bytes
  uint64_t plain_size_ = 0; // the plain stream's length, a held 0x0D aside
  bool held_cr_ = false;    // the file ends with a 0x0D whose meaning the next byte tells
  line_end line_end_;       // just after the last plain line feed
  std::string plain_tail_;  // plain bytes after the last line applied
  bool overlong_ = false;   // the line that goes on is longer than any record: it stores nothing
  bool dirty_ = false;      // written since the last sync
  // The record check (record_check.h) of every line since open: the bytes
  // the primary sends must read as records under this replica's key.
  persist::record_checker checker_;
  bool full_copy_wanted_ = false;
  bool copy_done_ = false;
  uint64_t primary_length_ = 0;
  bool heard_length_ = false;

  // A full copy in progress.
  std::unique_ptr<persist::file_replacement> copy_;
  uint64_t copy_size_ = 0;
  uint64_t copy_written_ = 0;
  std::unique_ptr<persist::plain_reader> copy_reader_;
  std::unique_ptr<persist::record_checker> copy_checker_;

  // A compaction in step with the primary's, from its compaction_begins.
  struct in_step {
    explicit in_step(const std::string& dir) : child(dir) {}
    persist::compaction_child child;
    uint64_t begun_at = 0;  // the file's length at its start
    // A line the value store held in part at the start (a record without
    // its line feed, applied as a load applies it, or a cut append): its
    // rest, when it comes, is not a line of the journal after the start.
    bool skip_first_line = false;
    std::string kept;  // the plain lines applied since the start
  };
  std::unique_ptr<in_step> compaction_;
  std::thread retiring_;  // closes the file a compaction replaced
  std::string no_compaction_;  // why there is none, since when it was given up
  size_t most_kept_bytes_ = kMostKeptBytes;
  bool compaction_done_ = false;
};

}  // namespace replication

#endif  // VALUE_REPLICATION_APPLIER_H_
