#include "replication/applier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "persist/cipher.h"
#include "persist/record_line.h"
#include "persist/store_file.h"
#include "persist/store_loader.h"
#include "store/durable_view.h"
#include "store/record.h"
#include "store/store.h"

namespace replication {
namespace {

constexpr size_t kReadBytes = size_t{1} << 20;

std::string system_reason() { return std::strerror(errno); }

bool write_all_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

applier::applier(std::string dir, std::string key) : dir_(std::move(dir)), key_(std::move(key)) {}

applier::~applier() { retire(unique_fd()); }

void applier::retire(unique_fd old_file) {
  if (retiring_.joinable()) retiring_.join();
  if (!old_file) return;
  try {
    retiring_ = std::thread([fd = old_file.release()] { ::close(fd); });
  } catch (const std::system_error&) {
    // No thread to spare: closed here, the wait falls on the store thread.
  }
}

status applier::fail(std::string why, bool full_copy) {
  if (full_copy) full_copy_wanted_ = true;
  return status::failure(std::move(why));
}

status applier::open(uint64_t epoch) {
  epoch_ = epoch;
  std::string path = dir_ + "/" + persist::kStoreFileName;
  // After a full copy, the file it replaced is closed on a thread of its own.
  retire(std::exchange(fd_, unique_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))));
  if (!fd_) return status::failure("cannot open " + std::string(persist::kStoreFileName) + ": " +
                                   system_reason());
  size_ = crc_ = plain_size_ = 0;
  held_cr_ = overlong_ = dirty_ = false;
  line_end_ = {};
  plain_tail_.clear();
  std::string buffer(kReadBytes, '\0');
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return status::failure("cannot read " + std::string(persist::kStoreFileName) + ": " +
                             system_reason());
    if (n == 0) break;
    std::string_view bytes(buffer.data(), static_cast<size_t>(n));
    decode(bytes);
    crc_ = crc64(crc_, bytes);
    size_ += bytes.size();
    take_lines(false);  // the value store holds them already
  }
  // Lines from here on are checked; the start of the last one, if it goes on.
  checker_ = persist::record_checker();
  checker_.feed(plain_tail_);
  return ok_status();
}

void applier::decode(std::string_view disk) {
  // The rendering of cipher.h, byte by byte, knowing where each plain byte
  // ends on disk: a plain line feed there is where a cut may come back to.
  bool found = false;
  size_t found_end = 0;
  auto produce = [&](unsigned char cipher, size_t disk_end) {
    auto key_byte = static_cast<unsigned char>(key_[plain_size_ % key_.size()]);
    char plain = static_cast<char>(cipher ^ key_byte);
    ++plain_size_;
    plain_tail_.push_back(plain);
    if (plain == '\n') {
      found = true;
      found_end = disk_end;
      line_end_.plain = plain_size_;
    }
  };
  for (size_t i = 0; i < disk.size(); ++i) {
    auto byte = static_cast<unsigned char>(disk[i]);
    if (held_cr_) {
      held_cr_ = false;
      if (byte == 0x0A) {
        produce(0x0A, i + 1);
        continue;
      }
      produce(0x0D, i);
    }
    if (byte == 0x0D) {
      held_cr_ = true;
      continue;
    }
    produce(byte, i + 1);
  }
  if (found) {
    line_end_.disk = size_ + found_end;
    line_end_.crc = crc64(crc_, disk.substr(0, found_end));
  }
}

void applier::take_lines(bool apply) {
  size_t start = 0;
  for (size_t lf = plain_tail_.find('\n'); lf != std::string::npos;
       lf = plain_tail_.find('\n', start)) {
    std::string_view line(plain_tail_.data() + start, lf + 1 - start);
    if (apply && !overlong_ && line.size() - 1 <= persist::kLongestReadLine) {
      store::applied_set set = store::apply_set_request(line);
      for (const store::store_key& key : set.keys)
        store::publish_durable(key, store::get_value(key));
    }
    if (apply && compaction_) keep_line(line);
    overlong_ = false;
    start = lf + 1;
  }
  plain_tail_.erase(0, start);
  if (plain_tail_.size() > persist::kLongestReadLine + 1) {
    // No record is this long: the line stores nothing, as a load reads it.
    overlong_ = true;
    plain_tail_.clear();
  }
  // A last line that is a complete record without its line feed is applied
  // as a load applies it (again, once its line feed comes: the same value).
  if (apply && !overlong_ && !plain_tail_.empty() && plain_tail_.back() == ';') {
    store::applied_set set = store::apply_set_request(plain_tail_);
    for (const store::store_key& key : set.keys) store::publish_durable(key, store::get_value(key));
  }
}

status applier::take(const message_header& header, std::string_view payload) {
  switch (header.type) {
    case message_type::epoch:
      if (header.number < epoch_) {
        return fail("the primary's epoch " + std::to_string(header.number) +
                        " is older than this replica's (" + std::to_string(epoch_) +
                        "): it is not followed",
                    false);
      }
      if (header.number > epoch_) {
        if (status stored = write_epoch(dir_, header.number); !stored) return stored;
        epoch_ = header.number;
      }
      return ok_status();
    case message_type::heartbeat:
      primary_length_ = header.number;
      heard_length_ = true;
      return ok_status();
    case message_type::copy:
      return begin_copy(header.number);
    case message_type::append:
      if (copy_) return take_copy_bytes(header.number, payload);
      return take_append(header.number, payload);
    case message_type::synced:
      return ok_status();  // the store loop's (forwarded sets)
    case message_type::compaction_begins:
      return begin_compaction(header.number);
    case message_type::compacted:
      return finish_compaction(header.number, payload);
    case message_type::ack:
    case message_type::sync:
      break;
  }
  return fail("the primary sent a message a replica does not take", true);
}

status applier::take_append(uint64_t offset, std::string_view bytes) {
  if (offset < size_) {
    // The primary cut a cut append back to its last line feed before
    // appending: only that is followed.
    if (offset != line_end_.disk) {
      return fail("the primary's bytes at " + std::to_string(offset) + " do not follow on at " +
                      std::to_string(size_),
                  true);
    }
    if (status synced = make_durable(); !synced) return synced;
    if (::ftruncate(fd_.get(), static_cast<off_t>(offset)) != 0 || ::fdatasync(fd_.get()) != 0)
      return fail("cannot cut " + std::string(persist::kStoreFileName) + ": " + system_reason(),
                  true);
    // A line held in part at a compaction's start that is cut off never
    // comes back: the next line is the journal's first.
    if (compaction_ && offset < compaction_->begun_at) compaction_->skip_first_line = false;
    size_ = offset;
    crc_ = line_end_.crc;
    plain_size_ = line_end_.plain;
    held_cr_ = overlong_ = false;
    plain_tail_.clear();
    checker_ = persist::record_checker();
  } else if (offset > size_) {
    return fail("the primary's bytes at " + std::to_string(offset) + " leave a gap after " +
                    std::to_string(size_),
                true);
  }
  if (bytes.empty()) return ok_status();
  // Checked before anything is written: on failure the state goes back.
  size_t plain_before = plain_tail_.size();
  uint64_t plain_size_before = plain_size_;
  bool held_cr_before = held_cr_;
  line_end line_end_before = line_end_;
  persist::record_checker checker_before = checker_;
  decode(bytes);
  checker_.feed(std::string_view(plain_tail_).substr(plain_before));
  if (!checker_.sound() || checker_.line_going_bad()) {
    plain_tail_.resize(plain_before);
    plain_size_ = plain_size_before;
    held_cr_ = held_cr_before;
    line_end_ = line_end_before;
    checker_ = checker_before;
    return fail("the primary's bytes at " + std::to_string(offset) +
                    " do not read as records under this replica's cipher key (is it the "
                    "primary's?); they were not taken",
                false);
  }
  if (!write_all_at(fd_.get(), bytes, size_))
    return fail("cannot write " + std::string(persist::kStoreFileName) + ": " + system_reason(),
                true);
  crc_ = crc64(crc_, bytes);
  size_ += bytes.size();
  dirty_ = true;
  return ok_status();
}

status applier::make_durable() {
  if (!dirty_) return ok_status();
  if (::fdatasync(fd_.get()) != 0)
    return fail("cannot sync " + std::string(persist::kStoreFileName) + ": " + system_reason(),
                true);
  dirty_ = false;
  take_lines(true);
  return ok_status();
}

status applier::begin_copy(uint64_t size) {
  copy_.reset();
  give_up_compaction("a full copy came after its start");
  copy_ = std::make_unique<persist::file_replacement>(dir_, persist::kStoreFileName);
  std::string error;
  if (!copy_->begin(&error)) {
    copy_.reset();
    return fail("cannot begin a copy of the primary's store file: " + error, true);
  }
  copy_size_ = size;
  copy_written_ = 0;
  copy_reader_ = std::make_unique<persist::plain_reader>(key_);
  copy_checker_ = std::make_unique<persist::record_checker>();
  primary_length_ = size;
  if (size == 0) return finish_copy();
  return ok_status();
}

status applier::take_copy_bytes(uint64_t offset, std::string_view bytes) {
  if (offset != copy_written_ || bytes.size() > copy_size_ - copy_written_) {
    copy_.reset();
    return fail("the primary's copy does not follow on at " + std::to_string(copy_written_), true);
  }
  std::string error;
  if (!copy_->write(bytes, &error)) {
    copy_.reset();
    return fail("cannot write the copy of the primary's store file: " + error, true);
  }
  std::string plain;
  copy_reader_->feed(bytes, &plain);
  copy_checker_->feed(plain);
  copy_written_ += bytes.size();
  if (copy_written_ == copy_size_) return finish_copy();
  return ok_status();
}

status applier::finish_copy() {
  std::string plain;
  copy_reader_->finish(&plain);
  copy_checker_->feed(plain);
  copy_checker_->finish();
  // A file whose bytes decipher to no line at all under this key is not
  // taken either (a wrong key rarely yields a line feed where one belongs).
  if (!copy_checker_->sound() || (copy_size_ > 0 && copy_checker_->complete_lines() == 0)) {
    copy_.reset();
    return fail("the primary's store file does not read as records under this replica's cipher "
                "key (line " + std::to_string(copy_checker_->first_bad_line()) +
                    "): the keys are not the same; the copy was not taken",
                true);
  }
  std::string error;
  if (!copy_->commit(&error)) {
    bool renamed = copy_->renamed();
    copy_.reset();
    if (!renamed) return fail("cannot take the copy of the primary's store file: " + error, true);
    // Renamed: the file is the copy; its directory sync is the only doubt.
  }
  copy_.reset();
  full_copy_wanted_ = false;
  copy_done_ = true;
  return reload();
}

status applier::reload() {
  // The store is loaded again from the new file; keys it lacks read 0 again.
  std::vector<store::store_key> before(store::key_list().begin(), store::key_list().end());
  store::reset_store();
  std::string path = dir_ + "/" + persist::kStoreFileName;
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("cannot read the copy: " + system_reason(), true);
  struct stat status_of;
  if (::fstat(fd.get(), &status_of) != 0)
    return fail("cannot read the copy: " + system_reason(), true);
  persist::load_options options;
  result<persist::decoded_file> loaded =
      persist::load_store(fd.get(), static_cast<uint64_t>(status_of.st_size), key_, options);
  if (!loaded) return fail("cannot load the copy: " + loaded.error().message(), true);
  store::publish_whole_store();
  for (const store::store_key& key : before) store::publish_durable(key, store::get_value(key));
  return open(epoch_);
}

void applier::link_lost() {
  copy_.reset();
  compaction_.reset();
  no_compaction_.clear();
  heard_length_ = false;
}

bool applier::take_copy_done() { return std::exchange(copy_done_, false); }

bool applier::take_compaction_done() { return std::exchange(compaction_done_, false); }

// ---------------------------------------------------------------------------
// A compaction in step with the primary's

status applier::begin_compaction(uint64_t at) {
  // A compaction that had begun before (the primary's failed) is given up.
  compaction_.reset();
  no_compaction_.clear();
  if (status synced = make_durable(); !synced) return synced;
  // Only this file as the primary's was there compacts to the primary's
  // file: the same length, and every line the load's way in the store.
  if (copy_ || at != size_) {
    no_compaction_ = "did not begin at the same length (" + std::to_string(at) + " bytes there, " +
                     std::to_string(size_) + " here)";
    return ok_status();
  }
  if (held_cr_ || overlong_) {
    no_compaction_ = "did not begin: the file ends in the middle of a byte pair or of an "
                     "overlong line";
    return ok_status();
  }
  auto step = std::make_unique<in_step>(dir_);
  std::string error;
  if (!step->child.start(key_, true, &error)) {
    no_compaction_ = "could not start: " + error;
    return ok_status();
  }
  step->begun_at = at;
  step->skip_first_line = !plain_tail_.empty();
  compaction_ = std::move(step);
  return ok_status();
}

void applier::keep_line(std::string_view line) {
  if (std::exchange(compaction_->skip_first_line, false)) return;
  if (compaction_->kept.size() + line.size() > most_kept_bytes_) {
    give_up_compaction("kept more than " + std::to_string(most_kept_bytes_) +
                       " bytes of the lines after its start");
    return;
  }
  compaction_->kept += line;
}

void applier::give_up_compaction(std::string why) {
  if (!compaction_) return;
  compaction_.reset();  // the child is stopped, its file removed
  no_compaction_ = std::move(why);
}

status applier::finish_compaction(uint64_t size, std::string_view payload) {
  std::optional<compacted_file> said = decode_compacted(payload);
  if (!said) return fail("the primary sent a message a replica does not take", true);
  if (status synced = make_durable(); !synced) return synced;
  std::unique_ptr<in_step> step = std::move(compaction_);
  std::string missing = std::exchange(no_compaction_, {});
  auto refused = [&](const std::string& why) {
    return fail("the primary compacted its " + std::string(persist::kStoreFileName) + " to " +
                    std::to_string(size) + " bytes, and this replica's compaction " + why +
                    ": the file stays as it is, and a full copy is asked for",
                true);
  };
  if (!step) return refused(missing.empty() ? "did not begin in this link" : missing);
  if (step->begun_at != said->begun_at) {
    return refused("began at " + std::to_string(step->begun_at) + " bytes, not at " +
                   std::to_string(said->begun_at));
  }
  // The primary's new file ends with a whole line; so must this one.
  if (!plain_tail_.empty() || held_cr_ || overlong_) return refused("ends in the middle of a line");
  std::optional<persist::compaction_child::outcome> written = step->child.collect(true);
  if (!written->ok) return refused("failed: " + written->error);
  // The lines after its start follow the canonical part, enciphered at the
  // new file's offsets, as the primary's finish_compaction appends them.
  std::string tail;
  persist::encipher(step->kept, key_, written->sizes.plain, &tail);
  persist::file_replacement& file = step->child.file();
  file.resume_at(written->sizes.disk);
  std::string error;
  if (!file.write(tail, &error) || !file.sync(&error)) return refused("failed: " + error);
  uint64_t new_size = written->sizes.disk + tail.size();
  uint64_t new_crc = crc64(written->checksum, tail);
  if (new_size != size || new_crc != said->checksum) {
    return refused("gave another file (" + std::to_string(new_size) + " bytes, " +
                   (new_size == size ? "another checksum" : "not the same length") + ")");
  }
  if (!file.commit(&error) && !file.renamed()) return refused("could not take its place: " + error);
  // Renamed: the file is the primary's new one (its directory sync, if it
  // failed, is the only doubt, as with a full copy). Its position is known
  // without reading it: no line of it is held in part.
  std::string path = dir_ + "/" + persist::kStoreFileName;
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    return fail("cannot open " + std::string(persist::kStoreFileName) + " after its compaction: " +
                    system_reason(),
                true);
  }
  // The replaced file is closed on a thread of its own: its blocks are
  // freed then, which for a large store takes milliseconds that the stream
  // would otherwise wait.
  retire(std::exchange(fd_, std::move(fd)));
  size_ = new_size;
  crc_ = new_crc;
  plain_size_ = written->sizes.plain + step->kept.size();
  held_cr_ = overlong_ = dirty_ = false;
  line_end_ = {size_, plain_size_, crc_};
  plain_tail_.clear();
  checker_ = persist::record_checker();
  primary_length_ = size_;
  compaction_done_ = true;
  return ok_status();
}

}  // namespace replication
