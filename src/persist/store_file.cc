#include "persist/store_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// What the compaction's child reports through its pipe, in one write.
struct child_report {
  uint64_t disk = 0;
  uint64_t plain = 0;
  uint32_t ok = 0;
  char message[200] = {};  // why not, when !ok
};
static_assert(sizeof(child_report) <= PIPE_BUF);

void close_all_but(int a, int b) {
  // Keep standard error (for a sanitizer's report); close everything else
  // at once, so that no client connection or listener stays open in here.
  if (a > b) std::swap(a, b);
  ::close_range(0, 1, 0);
  if (a > 3) ::close_range(3, static_cast<unsigned>(a - 1), 0);
  if (b > a + 1) ::close_range(static_cast<unsigned>(a + 1), static_cast<unsigned>(b - 1), 0);
  ::close_range(static_cast<unsigned>(b + 1), ~0u, 0);
}

// The compaction's child: the value store as it was at the fork, encoded
// into the new file and synced. It writes back as it goes, a range at a
// time, so that the final sync has little left to do and the saves' syncs
// meanwhile do not queue behind the whole file at once.
child_report write_compaction(file_replacement& file, std::string_view key) {
  child_report report;
  std::string why;
  constexpr uint64_t kWriteBackBytes = uint64_t{1} << 20;
  uint64_t written_bytes = 0;
  uint64_t written_back = 0;  // ranges before this have been started
  uint64_t waited_for = 0;    // ranges before this are on the disk
  std::optional<file_sizes> written = encode_store(key, kChunkBytes, [&](std::string_view disk) {
    if (!file.write(disk, &why)) return false;
    written_bytes += disk.size();
    if (written_bytes - written_back >= kWriteBackBytes) {
      int fd = file.descriptor();
      ::sync_file_range(fd, static_cast<off_t>(written_back),
                        static_cast<off_t>(written_bytes - written_back), SYNC_FILE_RANGE_WRITE);
      // At most two ranges in flight: the server's own syncs then wait
      // behind a few MiB of this file's write-back, not behind all of it.
      // (A length of 0 would mean "to the end of the file".)
      if (written_back > waited_for) {
        ::sync_file_range(
            fd, static_cast<off_t>(waited_for), static_cast<off_t>(written_back - waited_for),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      waited_for = written_back;
      written_back = written_bytes;
    }
    return true;
  });
  if (written && file.sync(&why)) {
    report.ok = 1;
    report.disk = written->disk;
    report.plain = written->plain;
  } else {
    std::snprintf(report.message, sizeof report.message, "%s", why.c_str());
  }
  return report;
}

}  // namespace

// One compaction: the child that writes the new file, the pipe it reports
// through, and what saves appended to the live file since the fork.
struct store_file::compaction {
  compaction(const std::string& dir, const fault_hook* faults)
      : file(dir, kStoreFileName, kCompactionFileName, faults) {}
  ~compaction() {
    if (child > 0) {
      ::kill(child, SIGKILL);
      int ignored;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  }
  compaction(const compaction&) = delete;
  compaction& operator=(const compaction&) = delete;

  file_replacement file;  // removes the new file unless it was renamed
  pid_t child = -1;
  clock::time_point started = clock::now();
  unique_fd report;                // the pipe's read end
  epoll_watch report_watch;        // after report: removed before it is closed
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

int store_file::background_fd() const { return compaction_ ? compaction_->report.get() : -1; }

void store_file::watch_in(int epoll_fd, uint64_t tag) {
  epoll_ = epoll_fd;
  background_tag_ = tag;
}

void store_file::upkeep_unless_looped(clock::time_point now) {
  if (epoll_ < 0) upkeep(now);
}

void store_file::upkeep(clock::time_point now) {
  if (compaction_) {
    pollfd ready{compaction_->report.get(), POLLIN, 0};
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
  if (!work->file.begin(&error)) {
    compaction_ended(false, clock::now());
    background_failed("compact " + std::string(kStoreFileName) + ": " + error);
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    compaction_ended(false, clock::now());
    background_failed("compact " + std::string(kStoreFileName) + ": pipe: " + system_reason());
    return;
  }
  work->report.reset(ends[0]);
  unique_fd write_end(ends[1]);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    compaction_ended(false, clock::now());
    background_failed("compact " + std::string(kStoreFileName) + ": fork: " + system_reason());
    return;
  }
  if (child == 0) {
    // It must not outlive the server, nor hold its descriptors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    close_all_but(work->file.descriptor(), write_end.get());
    child_report report = write_compaction(work->file, key_);
    ssize_t ignored = ::write(write_end.get(), &report, sizeof report);
    (void)ignored;
    ::_exit(0);
  }
  work->child = child;
  if (epoll_ >= 0) {
    result<epoll_watch> watch =
        epoll_watch::add(epoll_, work->report.get(), EPOLLIN, background_tag_);
    if (watch) work->report_watch = std::move(*watch);
  }
  compaction_ = std::move(work);
}

void store_file::on_background_ready() {
  if (!compaction_) return;
  child_report report;
  ssize_t n = ::read(compaction_->report.get(), &report, sizeof report);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;  // not done yet
  int ignored;
  while (::waitpid(compaction_->child, &ignored, 0) < 0 && errno == EINTR) {
  }
  compaction_->child = -1;
  if (n != static_cast<ssize_t>(sizeof report)) {
    compaction_ended(false, compaction_->started);
    compaction_.reset();
    background_failed("compact " + std::string(kStoreFileName) +
                      ": its process ended without finishing");
    return;
  }
  if (report.ok == 0) {
    compaction_ended(false, compaction_->started);
    compaction_.reset();
    report.message[sizeof report.message - 1] = '\0';
    background_failed("compact " + std::string(kStoreFileName) + ": " + report.message);
    return;
  }
  finish_compaction(report.disk, report.plain);
}

void store_file::finish_compaction(uint64_t disk, uint64_t plain) {
  // The lines saved since the fork go after the child's, ciphered at the new
  // file's offsets; then the new file takes the live one's place.
  compaction& work = *compaction_;
  std::string tail;
  encipher(work.appended_plain, key_, plain, &tail);
  work.file.resume_at(disk);
  // The rename drops the old file's last name. Freeing a large file (its
  // blocks, its cached pages) takes a while, so a descriptor keeps it alive
  // until a thread of its own closes it, out of the loop's way.
  unique_fd old_file(::open(join(dir_, kStoreFileName).c_str(), O_RDONLY | O_CLOEXEC));
  std::string error;
  bool done = work.file.write(tail, &error) && work.file.commit(&error);
  bool renamed = work.file.renamed();
  clock::time_point started = work.started;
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
    note_replace();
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

void store_file::note_replace() {
  if (!record_changes_) return;
  changes_.push_back({file_change::kind::replace, 0, {}, disk_size_});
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
