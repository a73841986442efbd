// A compaction's child process: it writes the canonical form of the value
// store, as it was when it was forked, into dir/db.qeldb.compact and syncs
// it, while the parent goes on serving. The store file's own compaction
// (store_file.h) and a replica's compaction in step with its primary
// (replication/applier.h) both use it; each appends what came after the
// fork to the new file (file()) and renames it over db.qeldb itself.
//
// Ownership: the object owns the child, the pipe it reports through and the
// new file (a file_replacement, which removes the file unless it was
// renamed). Destroying it while the child runs kills and reaps the child.
// It belongs to the thread that started it; start forks from that thread.
// Errors come back as one line naming the step.
#ifndef VALUE_PERSIST_COMPACTION_CHILD_H_
#define VALUE_PERSIST_COMPACTION_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "persist/durable_file.h"
#include "persist/store_codec.h"

namespace persist {

class compaction_child {
 public:
  // faults: as durable_file.h describes; it must outlive the object.
  compaction_child(const std::string& dir, const fault_hook* faults = nullptr);
  ~compaction_child();
  compaction_child(const compaction_child&) = delete;
  compaction_child& operator=(const compaction_child&) = delete;

  // Creates the new file and forks the child that fills it; with checksum,
  // the child also computes the crc64 of what it writes (replication wants
  // it; a server without replicas does not pay for it). False (with *error)
  // when it could not start; then no child runs. REQUIRES: called once; key
  // is not empty.
  bool start(std::string_view key, bool checksum, std::string* error);

  // Readable once the child has reported (non-blocking; -1 before start).
  int report_fd() const { return report_.get(); }

  struct outcome {
    bool ok = false;
    file_sizes sizes;       // ok: what the child wrote (the canonical part)
    uint64_t checksum = 0;  // ok, when asked for: crc64 of those disk bytes
    std::string error;      // !ok: why not
  };
  // The child's outcome, once it has reported; it is then reaped. nullopt
  // while it runs, unless wait, which blocks until it reports or ends.
  // REQUIRES: start succeeded; called until it returns an outcome, then not
  // again.
  std::optional<outcome> collect(bool wait);

  // The new file: after an ok outcome, resume_at(sizes.disk), then write what
  // follows the canonical part, and sync or commit.
  file_replacement& file() { return file_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  file_replacement file_;
  pid_t child_ = -1;
  unique_fd report_;  // the pipe's read end
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace persist

#endif  // VALUE_PERSIST_COMPACTION_CHILD_H_
