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
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/unique_fd.h"
#include "common/watched_fd.h"
#include "persist/cipher.h"
#include "persist/durable_file.h"
#include "persist/record_line.h"
#include "persist/store_codec.h"
#include "persist/store_loader.h"

namespace persist {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultIdle = 2000ms;
constexpr uint64_t kDefaultMinJournal = 4096;
constexpr auto kFirstRetry = 2s;
constexpr auto kLongestRetry = 64s;

std::string join(const std::string& dir, const char* name) { return dir + "/" + name; }

std::string system_reason() { return std::strerror(errno); }

// A whole number from the environment, or fallback when unset or not one.
uint64_t environment_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' ? value : fallback;
}

bool changed_something(const store::applied_set& set) {
  return set.effect.keys_added > 0 || set.effect.listed_values_changed;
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
  unique_fd report;                // the pipe's read end
  epoll_watch report_watch;        // after report: removed before it is closed
  std::string appended_plain;      // the lines appended since the fork
  bool appended_canonical = true;  // each of them kept a canonical file canonical
};

store_file::store_file(std::string dir, std::string key)
    : dir_(std::move(dir)),
      key_(std::move(key)),
      idle_(std::chrono::milliseconds(environment_number(
          "VALUE_COMPACT_IDLE_MS", static_cast<uint64_t>(kDefaultIdle.count())))),
      min_journal_(environment_number("VALUE_COMPACT_MIN_BYTES", kDefaultMinJournal)),
      last_write_(clock::now()),
      retry_delay_(kFirstRetry) {}

store_file::~store_file() {
  compaction_.reset();
  if (retiring_.joinable()) retiring_.join();
}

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
    std::string temp = join(dir_, name.c_str());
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
  options.check_records = !loose_records_;
  result<loaded_store> loaded =
      load_store(fd.get(), static_cast<uint64_t>(status.st_size), key_, options);
  if (!loaded) {
    *error = cannot_read + loaded.error().message();
    return false;
  }
  if (loaded->first_bad_line != 0) {
    *error = std::string(kStoreFileName) + " line " + std::to_string(loaded->first_bad_line) +
             " is not a store record: the cipher key is probably not the one it was"
             " written with, or it is not a store file; it was left as it is (--load-loose-records "
             "loads a hand-edited file"
             " as older installations did)";
    return false;
  }
  const decoded_file& file = loaded->file;
  disk_size_ = file.sizes.disk;
  plain_size_ = file.sizes.plain;
  canonical_ = file.canonical;
  appendable_ = file.ends_at_line_start;
  if (disk_size_ > 0 && store::key_count() == 0) {
    *error = std::string(kStoreFileName) +
             " is not empty but holds no record under this key: the cipher key is"
             " not the one it was written with, or it is not a store file; it was left as it is";
    return false;
  }
  // Where a file that is not canonical stops being so is not kept: all of it
  // counts as journal, so it is compacted soon.
  base_size_ = canonical_ ? disk_size_ : 0;
  last_write_ = clock::now();
  stats_ = {store::key_count(), disk_size_,
            std::chrono::duration<double>(clock::now() - started).count()};
  return true;
}

status store_file::save_batch(std::span<const store::applied_set> batch) {
  // The lines of the sets that changed something, in order.
  std::string plain;
  bool any_change = false;
  bool lines_canonical = true;  // each line adds one new key with its canonical line
  bool replace = !current_ || !appendable_ || disk_size_ == 0;
  for (const store::applied_set& set : batch) {
    if (!changed_something(set)) continue;
    any_change = true;
    store::store_key distinct[2];
    size_t count = 0;
    bool more = false;
    for (const store::store_key& key : set.keys) {
      if (std::find(distinct, distinct + count, key) != distinct + count) continue;
      if (count == 2) {
        more = true;
        break;
      }
      distinct[count++] = key;
    }
    if (more || count == 0) {
      replace = true;
      continue;
    }
    append_set_line(std::span(distinct, count), set.value, &plain);
    lines_canonical = lines_canonical && count == 1 && set.effect.keys_added == 1 &&
                      !set.effect.listed_values_changed;
  }
  if (batch.empty() || (!any_change && current_)) {
    upkeep(clock::now());
    return ok_status();
  }
  std::string error;
  if (!replace) {
    std::string disk;
    encipher(plain, key_, plain_size_, &disk);
    switch (append_durably(dir_, kStoreFileName, disk_size_, disk, &error, &faults_)) {
      case append_result::appended:
        disk_size_ += disk.size();
        plain_size_ += plain.size();
        canonical_ = canonical_ && lines_canonical;
        if (canonical_) base_size_ = disk_size_;
        if (compaction_) {
          compaction_->appended_plain += plain;
          compaction_->appended_canonical = compaction_->appended_canonical && lines_canonical;
        }
        last_write_ = clock::now();
        upkeep(last_write_);
        return ok_status();
      case append_result::file_changed:
        break;  // changed behind our back: a replacement puts it right
      case append_result::failed:
        current_ = false;
        cancel_compaction();
        return status::failure(std::string("cannot save ") + kStoreFileName + ": " + error);
    }
  }
  cancel_compaction();
  if (rewrite(&error)) {
    last_write_ = clock::now();
    return ok_status();
  }
  current_ = false;
  return status::failure(std::string("cannot save ") + kStoreFileName + ": " + error);
}

bool store_file::rewrite(std::string* error) {
  file_replacement replacement(dir_, kStoreFileName, &faults_);
  if (!replacement.begin(error)) return false;
  std::optional<file_sizes> written = encode_store(
      key_, kChunkBytes, [&](std::string_view disk) { return replacement.write(disk, error); });
  if (!written || !replacement.commit(error)) return false;
  disk_size_ = written->disk;
  plain_size_ = written->plain;
  base_size_ = disk_size_;
  canonical_ = true;
  current_ = true;
  appendable_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// Compaction

void store_file::tick(clock::time_point now) { upkeep(now); }

store_file::clock::time_point store_file::next_tick() const {
  // A compaction that is not watched is looked at every few milliseconds.
  if (compaction_) {
    return compaction_->report_watch ? clock::time_point::max() : clock::now() + 10ms;
  }
  if (!current_ || canonical_) return clock::time_point::max();
  return std::max(last_write_ + idle_, retry_at_);
}

int store_file::background_fd() const { return compaction_ ? compaction_->report.get() : -1; }

void store_file::watch_in(int epoll_fd, uint64_t tag) {
  epoll_ = epoll_fd;
  background_tag_ = tag;
}

void store_file::upkeep(clock::time_point now) {
  if (compaction_) {
    pollfd ready{compaction_->report.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) on_background_ready();
  }
  if (compaction_ || !current_ || canonical_ || now < retry_at_) return;
  // Started at three quarters of the canonical part, so that with the saves
  // that come while it runs the file stays within about twice that part.
  uint64_t journal = disk_size_ - base_size_;
  if (journal > std::max(base_size_ / 4 * 3, min_journal_) || now - last_write_ >= idle_) {
    start_compaction();
  }
}

void store_file::compaction_failed(const std::string& why) {
  std::fprintf(stderr, "value-server: cannot compact %s: %s; it stays as it is until a later try\n",
               kStoreFileName, why.c_str());
  retry_at_ = clock::now() + retry_delay_;
  retry_delay_ = std::min<clock::duration>(retry_delay_ * 2, kLongestRetry);
}

void store_file::start_compaction() {
  // The child is forked from this thread alone.
  if (retiring_.joinable()) retiring_.join();
  auto work = std::make_unique<compaction>(dir_, &faults_);
  std::string error;
  if (!work->file.begin(&error)) {
    compaction_failed(error);
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    compaction_failed("pipe: " + system_reason());
    return;
  }
  work->report.reset(ends[0]);
  unique_fd write_end(ends[1]);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    compaction_failed("fork: " + system_reason());
    return;
  }
  if (child == 0) {
    // The child: the value store as it was at the fork, into the new file.
    // It must not outlive the server, nor hold its descriptors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    close_all_but(work->file.descriptor(), write_end.get());
    child_report report;
    std::string why;
    // Written back as it goes, a range at a time, so that the final sync
    // has little left to do and the saves' syncs meanwhile do not queue
    // behind the whole file at once.
    constexpr uint64_t kWriteBackBytes = uint64_t{1} << 20;
    uint64_t written_bytes = 0;
    uint64_t written_back = 0;  // ranges before this have been started
    uint64_t waited_for = 0;    // ranges before this are on the disk
    std::optional<file_sizes> written = encode_store(key_, kChunkBytes, [&](std::string_view disk) {
      if (!work->file.write(disk, &why)) return false;
      written_bytes += disk.size();
      if (written_bytes - written_back >= kWriteBackBytes) {
        int fd = work->file.descriptor();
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
    if (written && work->file.sync(&why)) {
      report.ok = 1;
      report.disk = written->disk;
      report.plain = written->plain;
    } else {
      std::snprintf(report.message, sizeof report.message, "%s", why.c_str());
    }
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
    compaction_.reset();
    compaction_failed("its process ended without finishing");
    return;
  }
  if (report.ok == 0) {
    compaction_.reset();
    report.message[sizeof report.message - 1] = '\0';
    compaction_failed(report.message);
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
  retire(std::move(old_file));
  if (done || work.file.renamed()) {
    disk_size_ = disk + tail.size();
    plain_size_ = plain + work.appended_plain.size();
    canonical_ = work.appended_canonical;
    base_size_ = canonical_ ? disk_size_ : disk;
    appendable_ = true;
  }
  if (!done) {
    // Renamed, but the directory sync failed: whether the rename lasts is
    // not known, so the next save writes everything again.
    if (work.file.renamed()) current_ = false;
    compaction_.reset();
    compaction_failed(error);
    return;
  }
  retry_delay_ = kFirstRetry;
  compaction_.reset();
}

void store_file::cancel_compaction() { compaction_.reset(); }

void store_file::retire(unique_fd old_file) {
  if (retiring_.joinable()) retiring_.join();
  if (!old_file) return;
  retiring_ = std::thread([fd = old_file.release()] { ::close(fd); });
}

}  // namespace persist
