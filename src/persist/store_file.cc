#include "persist/store_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/unique_fd.h"
#include "common/watched_fd.h"
#include "persist/cipher.h"
#include "persist/compaction_child.h"
#include "persist/crc64.h"
#include "persist/durable_file.h"
#include "persist/record_check.h"
#include "persist/record_line.h"
#include "persist/store_codec.h"
#include "persist/store_loader.h"

namespace persist {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstRetry = 2s;
constexpr auto kLongestRetry = 64s;

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

std::string system_reason() { return std::strerror(errno); }

bool changed_something(const store::applied_set& set) {
  return set.effect.keys_added > 0 || set.effect.listed_values_changed;
}

// The distinct keys of a set, in the order the request names them; false
// when there are more than a journal line holds.
bool distinct_keys(const store::applied_set& set, std::span<store::store_key, kMostKeysPerLine> out,
                   size_t* count) {
  *count = 0;
  for (const store::store_key& key : set.keys) {
    if (std::find(out.begin(), out.begin() + *count, key) != out.begin() + *count) continue;
    if (*count == kMostKeysPerLine) return false;
    out[(*count)++] = key;
  }
  return true;
}

}  // namespace

// One compaction: the child that writes the new file, and what saves
// appended to the live file since the fork.
struct store_file::compaction {
  compaction(const std::string& dir, const fault_hook* faults) : child(dir, faults) {}

  compaction_child child;          // removes the new file unless it was renamed
  epoll_watch report_watch;        // of child's report: removed before it is closed
  uint64_t begun_at = 0;           // the live file's length at the fork
  std::string appended_plain;      // the lines appended since the fork
  bool appended_canonical = true;  // each of them kept a canonical file canonical
};

store_file::store_file(std::string dir, std::string key, compaction_settings settings)
    : dir_(std::move(dir)),
      key_(std::move(key)),
      settings_(settings),
      last_write_(clock::now()),
      retry_delay_(kFirstRetry) {}

store_file::~store_file() {
  compaction_.reset();
  if (retiring_.joinable()) retiring_.join();
}

// ---------------------------------------------------------------------------
// Loading

bool store_file::remove_stale_files(std::string* error) {
  // Older installations passed the whole store through this file in plain
  // text; one left behind would keep the data readable on disk. Look first:
  // on a read-only mount unlink fails even for a name that is not there.
  std::string plain = join(dir_, kPlainWorkFileName);
  struct stat status;
  if (::lstat(plain.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) {
      if (int failed = remove_file(plain, &faults_); failed != 0 && failed != ENOENT) {
        *error =
            std::string("cannot remove ") + kPlainWorkFileName +
            ", a plain copy of the store left by an older installation: " + std::strerror(failed);
        return false;
      }
    }
  } else if (errno != ENOENT) {
    *error = std::string("cannot look for ") + kPlainWorkFileName +
             ", a plain copy of the store left by an older installation: " + system_reason();
    return false;
  }
  // Temporary files of a save or compaction that was killed: only ever
  // regular files of ours. One that cannot be removed does no harm (its
  // content is ciphered, and the next replacement empties it first), so that
  // is not checked.
  for (const std::string& name :
       {temporary_name(kStoreFileName), std::string(kCompactionFileName)}) {
    std::string temp = join(dir_, name);
    if (::lstat(temp.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(temp.c_str());
  }
  return true;
}

status store_file::load() {
  std::string error;
  if (!load_or_say_why(&error)) return status::failure(error);
  return ok_status();
}

bool store_file::load_or_say_why(std::string* error) {
  clock::time_point started = clock::now();
  if (!remove_stale_files(error)) return false;
  std::string cannot_read = std::string("cannot read ") + kStoreFileName + ": ";
  // O_NONBLOCK: something other than a file under that name (a pipe) must
  // not hold the start up.
  unique_fd fd(::open(join(dir_, kStoreFileName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return true;  // the first start: an empty store
    *error = cannot_read + system_reason();
    return false;
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    *error = cannot_read + system_reason();
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = cannot_read + "not a regular file";
    return false;
  }

  load_options options;
  options.stop_at_bad_line = !loose_records_;
  auto size = static_cast<uint64_t>(status.st_size);
  result<decoded_file> loaded = load_store(fd.get(), size, key_, options);
  if (!loaded) {
    *error = cannot_read + loaded.error().message();
    return false;
  }
  const decoded_file& file = *loaded;
  if (file.first_bad_line != 0 && !loose_records_) {
    *error = std::string(kStoreFileName) + " line " + std::to_string(file.first_bad_line) +
             " is not a store record: the cipher key is probably not the one it was written"
             " with (or it is not a store file); it was left as it is. Only for a file edited"
             " by hand: --load-loose-records loads what its lines give, after keeping the"
             " file as it is in a copy beside it";
    return false;
  }
  if (file.sizes.disk > 0 && store::key_count() == 0) {
    *error = std::string(kStoreFileName) +
             " is not empty but holds no record under this key: the cipher key is"
             " not the one it was written with, or it is not a store file; it was left as it is";
    return false;
  }
  if (file.first_bad_line != 0 && !keep_loose_copy(fd.get(), size, error)) return false;
  disk_size_ = file.sizes.disk;
  plain_size_ = file.sizes.plain;
  canonical_ = file.canonical;
  plan_tail_repair(file.tail);
  // Where a file that is not canonical stops being so is not kept: all of it
  // counts as journal, so it is compacted soon.
  base_size_ = canonical_ ? disk_size_ : 0;
  last_write_ = clock::now();
  stats_.keys = store::key_count();
  stats_.bytes = disk_size_;
  stats_.seconds = std::chrono::duration<double>(clock::now() - started).count();
  if (!stats_.kept_copy.empty()) {
    logging::warning(std::string(kStoreFileName) + " line " + std::to_string(file.first_bad_line) +
                     " is not a store record; loaded loosely (--load-loose-records), and the"
                     " file as it was is kept as " +
                     stats_.kept_copy);
  }
  return true;
}

bool store_file::keep_loose_copy(int fd, uint64_t size, std::string* error) {
  result<std::string> copy = keep_copy(dir_, kStoreFileName, fd, size, &faults_);
  if (!copy) {
    *error = std::string("cannot keep a copy of ") + kStoreFileName +
             " before loading it loosely, so it was not loaded: " + copy.error().message();
    return false;
  }
  stats_.kept_copy = *copy;
  return true;
}

void store_file::plan_tail_repair(const stream_tail& tail) {
  if (tail.length == 0) {
    tail_ = tail_repair::none;
  } else if (tail.length > kLongestReadLine) {
    tail_ = tail_repair::replace;  // only a loose load takes such a file
  } else if (tail.bytes.back() == ';') {
    // Applied at load; as a line of its own it must pass the record check.
    tail_ = first_bad_line(tail.bytes + '\n') == 0 ? tail_repair::close_line : tail_repair::replace;
  } else {
    // Not applied at load: cut off, the file loads the same.
    uint64_t tail_plain_start = plain_size_ - tail.length;
    std::string tail_disk;
    encipher(tail.bytes, key_, tail_plain_start, &tail_disk);
    tail_ = tail_repair::cut;
    tail_start_ = {disk_size_ - tail_disk.size(), tail_plain_start};
  }
}

// ---------------------------------------------------------------------------
// Saving

status store_file::save_batch(std::span<const store::applied_set> batch) {
  // The journal lines of the sets that changed something, in order.
  std::string plain;
  bool any_change = false;
  bool lines_canonical = true;  // each line adds one new key with its canonical line
  bool replace = !current_ || disk_size_ == 0 || tail_ == tail_repair::replace;
  for (const store::applied_set& set : batch) {
    if (!changed_something(set)) continue;
    any_change = true;
    store::store_key keys[kMostKeysPerLine];
    size_t count = 0;
    // More keys than a line holds (no request of 128 bytes names so many):
    // a replacement keeps the set whole.
    if (!distinct_keys(set, keys, &count) || count == 0) {
      replace = true;
      continue;
    }
    append_set_line(std::span(keys, count), set.value, &plain);
    lines_canonical = lines_canonical && count == 1 && set.effect.keys_added == 1 &&
                      !set.effect.listed_values_changed;
  }
  auto failed = [](const std::string& why) {
    return status::failure(std::string("cannot save ") + kStoreFileName + ": " + why);
  };
  std::string error;
  bool changed_behind = false;
  if (batch.empty() || (!any_change && current_)) {
    // Nothing to write; but what the clients are told is durable must be:
    // a rename whose directory sync failed is synced first.
    if (!batch.empty() && directory_unsynced_) {
      if (!sync_directory(dir_, kStoreFileName, &error, &faults_)) return failed(error);
      directory_unsynced_ = false;
    }
    upkeep_unless_looped(clock::now());
    return ok_status();
  }
  if (!replace) {
    if (!prepare_append(&error)) return failed(error);
    std::string disk;
    // A last line whose line feed is missing is closed first.
    if (tail_ == tail_repair::close_line) encipher("\n", key_, plain_size_, &disk);
    size_t closing = disk.size();
    encipher(plain, key_, plain_size_ + (closing > 0 ? 1 : 0), &disk);
    switch (append_durably(dir_, kStoreFileName, disk_size_, disk, &error, &faults_)) {
      case change_result::done:
        note_append(disk_size_, disk);
        disk_size_ += disk.size();
        plain_size_ += plain.size() + (closing > 0 ? 1 : 0);
        tail_ = tail_repair::none;
        canonical_ = canonical_ && lines_canonical;
        if (canonical_) base_size_ = disk_size_;
        if (compaction_) {
          compaction_->appended_plain += plain;
          compaction_->appended_canonical = compaction_->appended_canonical && lines_canonical;
        }
        last_write_ = clock::now();
        upkeep_unless_looped(last_write_);
        return ok_status();
      case change_result::file_changed:
        changed_behind = true;  // a replacement puts it right
        break;
      case change_result::failed:
        return failed(error);  // the file is as it was
      case change_result::failed_uncut:
        // It may hold part of the batch, which the caller takes back.
        current_ = false;
        cancel_compaction();
        return failed(error);
    }
  }
  cancel_compaction();
  if (rewrite(&error)) {
    last_write_ = clock::now();
    return ok_status();
  }
  if (changed_behind) current_ = false;
  return failed(error);
}

bool store_file::prepare_append(std::string* error) {
  if (directory_unsynced_) {
    if (!sync_directory(dir_, kStoreFileName, error, &faults_)) return false;
    directory_unsynced_ = false;
  }
  if (tail_ != tail_repair::cut) return true;
  switch (cut_durably(dir_, kStoreFileName, disk_size_, tail_start_.disk, error, &faults_)) {
    case change_result::done:
      note_append(tail_start_.disk, {});
      disk_size_ = tail_start_.disk;
      plain_size_ = tail_start_.plain;
      tail_ = tail_repair::none;
      return true;
    case change_result::file_changed:
      return true;  // the append finds it changed and replaces it
    default:
      return false;  // cut or not, the file loads the same
  }
}

bool store_file::rewrite(std::string* error) {
  file_replacement replacement(dir_, kStoreFileName, &faults_);
  if (!replacement.begin(error)) return false;
  std::optional<file_sizes> written = encode_store(
      key_, kChunkBytes, [&](std::string_view disk) { return replacement.write(disk, error); });
  if (!written || !replacement.commit(error)) {
    // Renamed, but the directory sync failed: the file holds the batch that
    // the caller takes back.
    if (replacement.renamed()) current_ = false;
    return false;
  }
  disk_size_ = written->disk;
  plain_size_ = written->plain;
  base_size_ = disk_size_;
  canonical_ = true;
  current_ = true;
  tail_ = tail_repair::none;
  directory_unsynced_ = false;
  note_replace();
  return true;
}

// ---------------------------------------------------------------------------
// Background upkeep: compaction and retries

void store_file::tick(clock::time_point now) { upkeep(now); }

bool store_file::journal_due() const {
  // Started at three quarters of the canonical part, so that with the saves
  // that come while it runs the file stays within about twice that part.
  uint64_t journal = disk_size_ - base_size_;
  return journal > std::max(base_size_ / 4 * 3, settings_.min_journal_bytes);
}

store_file::clock::time_point store_file::next_tick() const {
  // A compaction that is not watched is looked at every few milliseconds.
  if (compaction_) {
    return compaction_->report_watch ? clock::time_point::max() : clock::now() + 10ms;
  }
  if (directory_unsynced_ || !current_) return retry_at_;
  if (canonical_) return clock::time_point::max();
  if (journal_due()) return retry_at_;
  return std::max(last_write_ + settings_.idle_time, retry_at_);
}

int store_file::background_fd() const { return compaction_ ? compaction_->child.report_fd() : -1; }

void store_file::watch_in(int epoll_fd, uint64_t tag) {
  epoll_ = epoll_fd;
  background_tag_ = tag;
}

void store_file::upkeep_unless_looped(clock::time_point now) {
  if (epoll_ < 0) upkeep(now);
}

void store_file::upkeep(clock::time_point now) {
  if (compaction_) {
    pollfd ready{compaction_->child.report_fd(), POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) on_background_ready();
  }
  if (compaction_ || now < retry_at_) return;
  if (directory_unsynced_) {
    std::string error;
    if (!sync_directory(dir_, kStoreFileName, &error, &faults_)) {
      background_failed(error);
      return;
    }
    directory_unsynced_ = false;
    retry_delay_ = kFirstRetry;
    last_failure_.clear();
  }
  // A file that may not hold the store's state is rewritten from it.
  if (!current_ || (!canonical_ && (journal_due() || now - last_write_ >= settings_.idle_time))) {
    start_compaction();
  }
}

void store_file::background_failed(const std::string& what) {
  std::string line = "cannot " + what;
  // The same failure again (a read-only folder, a full disk) is said once.
  if (line != last_failure_) {
    logging::warning(line + "; the file stays as it is, complete, and this is tried again later");
    last_failure_ = line;
  }
  retry_at_ = clock::now() + retry_delay_;
  retry_delay_ = std::min<clock::duration>(retry_delay_ * 2, kLongestRetry);
}

void store_file::start_compaction() {
  // The child is forked from this thread alone.
  if (retiring_.joinable()) retiring_.join();
  auto work = std::make_unique<compaction>(dir_, &faults_);
  std::string error;
  if (!work->child.start(key_, record_changes_, &error)) {
    compaction_ended(false, clock::now());
    background_failed("compact " + std::string(kStoreFileName) + ": " + error);
    return;
  }
  if (epoll_ >= 0) {
    result<epoll_watch> watch =
        epoll_watch::add(epoll_, work->child.report_fd(), EPOLLIN, background_tag_);
    if (watch) work->report_watch = std::move(*watch);
  }
  work->begun_at = disk_size_;
  compaction_ = std::move(work);
  note_compaction_begun();
}

void store_file::on_background_ready() {
  if (!compaction_) return;
  std::optional<compaction_child::outcome> outcome = compaction_->child.collect(false);
  if (!outcome) return;  // not done yet
  if (!outcome->ok) {
    compaction_ended(false, compaction_->child.started());
    compaction_.reset();
    background_failed("compact " + std::string(kStoreFileName) + ": " + outcome->error);
    return;
  }
  finish_compaction(*outcome);
}

void store_file::finish_compaction(const compaction_child::outcome& written) {
  // The lines saved since the fork go after the child's, ciphered at the new
  // file's offsets; then the new file takes the live one's place.
  compaction& work = *compaction_;
  uint64_t disk = written.sizes.disk;
  uint64_t plain = written.sizes.plain;
  std::string tail;
  encipher(work.appended_plain, key_, plain, &tail);
  file_replacement& file = work.child.file();
  file.resume_at(disk);
  // The rename drops the old file's last name. Freeing a large file (its
  // blocks, its cached pages) takes a while, so a descriptor keeps it alive
  // until a thread of its own closes it, out of the loop's way.
  unique_fd old_file(::open(join(dir_, kStoreFileName).c_str(), O_RDONLY | O_CLOEXEC));
  std::string error;
  bool done = file.write(tail, &error) && file.commit(&error);
  bool renamed = file.renamed();
  clock::time_point started = work.child.started();
  retire(std::move(old_file));
  if (renamed) {
    // The new file holds the store's state (a save meanwhile that could not
    // append would have cancelled this compaction).
    disk_size_ = disk + tail.size();
    plain_size_ = plain + work.appended_plain.size();
    canonical_ = work.appended_canonical;
    base_size_ = canonical_ ? disk_size_ : disk;
    tail_ = tail_repair::none;
    current_ = true;
    // Renamed: what the new file holds was durable before (in the old file),
    // whether or not the rename itself is yet.
    note_replace(compacted{work.begun_at, crc64(written.checksum, tail)});
  }
  compaction_.reset();
  compaction_ended(done, started);
  if (!done) {
    // Renamed, but the directory sync failed: until a later one succeeds
    // the rename may not last, so nothing appended is durable before it.
    if (renamed) directory_unsynced_ = true;
    background_failed("compact " + std::string(kStoreFileName) + ": " + error);
    return;
  }
  directory_unsynced_ = false;
  retry_delay_ = kFirstRetry;
  if (!last_failure_.empty()) {
    logging::info("compacting " + std::string(kStoreFileName) + " works again");
    last_failure_.clear();
  }
}

void store_file::compaction_ended(bool done, clock::time_point started) {
  if (!compaction_observer_) return;
  compaction_observer_(done, std::chrono::duration<double>(clock::now() - started).count());
}

void store_file::cancel_compaction() { compaction_.reset(); }

void store_file::retire(unique_fd old_file) {
  if (retiring_.joinable()) retiring_.join();
  if (!old_file) return;
  retiring_ = std::thread([fd = old_file.release()] { ::close(fd); });
}

// ---------------------------------------------------------------------------
// Changes for replication

void store_file::note_append(uint64_t offset, std::string_view bytes) {
  if (!record_changes_) return;
  uint64_t size = offset + bytes.size();
  changes_.push_back({file_change::kind::append, offset, std::string(bytes), size});
}

void store_file::note_replace(std::optional<compacted> compacted_by) {
  if (!record_changes_) return;
  file_change change{file_change::kind::replace, 0, {}, disk_size_};
  if (compacted_by) {
    change.compaction = true;
    change.offset = compacted_by->begun_at;
    change.checksum = compacted_by->checksum;
  }
  changes_.push_back(std::move(change));
}

void store_file::note_compaction_begun() {
  if (!record_changes_) return;
  changes_.push_back({file_change::kind::compaction_begun, disk_size_, {}, disk_size_});
}

void store_file::take_changes(std::vector<file_change>* out) {
  for (file_change& change : changes_) out->push_back(std::move(change));
  changes_.clear();
}

// ---------------------------------------------------------------------------
// The copy a loose load keeps

result<std::string> keep_copy(const std::string& dir, const std::string& name, int fd,
                              uint64_t size, const fault_hook* faults) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string copy = name + ".loose-" + stamp;
  struct stat status;
  for (int n = 2; ::lstat(join(dir, copy).c_str(), &status) == 0; ++n) {
    if (n > 100) return status::failure("too many copies named " + name + ".loose-" + stamp);
    copy = name + ".loose-" + stamp + "-" + std::to_string(n);
  }
  file_replacement replacement(dir, copy, copy + ".tmp", faults);
  std::string error;
  if (!replacement.begin(&error)) return status::failure(error);
  std::string buffer(kChunkBytes, '\0');
  for (uint64_t offset = 0; offset < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - offset));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return status::failure("read " + name + ": " +
                             (n < 0 ? system_reason() : std::string("the file ended early")));
    }
    if (!replacement.write(std::string_view(buffer.data(), static_cast<size_t>(n)), &error)) {
      return status::failure(error);
    }
    offset += static_cast<uint64_t>(n);
  }
  if (!replacement.commit(&error)) return status::failure(error);
  return copy;
}

}  // namespace persist
