#include "persist/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/unique_fd.h"
#include "persist/cipher.h"
#include "persist/durable_file.h"
#include "persist/record_line.h"
#include "persist/store_codec.h"

namespace persist {
namespace {

std::string join(const std::string& dir, const char* name) { return dir + "/" + name; }

std::string system_reason() { return std::strerror(errno); }

// One read of up to count bytes; -1 with errno on failure.
ssize_t read_some(int fd, char* buffer, size_t count) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

store_file::store_file(std::string dir, std::string key)
    : dir_(std::move(dir)), key_(std::move(key)) {}

bool store_file::remove_stale_files(std::string* error) {
  // Older installations passed the whole store through this file in plain
  // text; one left behind would keep the data readable on disk.
  if (::unlink(join(dir_, kPlainWorkFileName).c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    *error = std::string("cannot remove ") + kPlainWorkFileName +
             ", a plain copy of the store left by an older installation: " + system_reason();
    return false;
  }
  // A temporary file of a save that was killed: only ever a regular file of
  // ours. One that cannot be removed does no harm (its content is ciphered,
  // and the next replacement empties it first), so that is not checked.
  std::string temp = join(dir_, temporary_name(kStoreFileName).c_str());
  struct stat status;
  if (::lstat(temp.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(temp.c_str());
  return true;
}

bool store_file::load(std::string* error) {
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

  // Reads of kChunkBytes; the decoder carries what runs across them.
  store_decoder decoder(key_);
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  for (;;) {
    ssize_t n = read_some(fd.get(), chunk.get(), kChunkBytes);
    if (n < 0) {
      *error = cannot_read + system_reason();
      return false;
    }
    if (n == 0) break;
    decoder.feed(std::string_view(chunk.get(), static_cast<size_t>(n)));
  }
  decoded_file decoded = decoder.finish();
  disk_size_ = decoded.sizes.disk;
  plain_size_ = decoded.sizes.plain;
  canonical_ = decoded.canonical;
  if (disk_size_ > 0 && store::key_count() == 0) {
    *error = std::string(kStoreFileName) +
             " is not empty but holds no record under this key: the key in STORE_CIPHER_KEY is"
             " not the one it was written with, or it is not a store file; it was left as it is";
    return false;
  }
  keys_on_disk_ = store::key_count();
  return true;
}

bool store_file::save(const store::record_effect& effect, std::string* error) {
  bool changed = effect.keys_added > 0 || effect.listed_values_changed;
  if (!changed && current_) return true;
  // An append needs a non-empty file: a cut first line would leave a file
  // that is not empty yet holds no key, which load refuses.
  bool appendable = current_ && canonical_ && keys_on_disk_ > 0 && effect.keys_added == 1 &&
                    !effect.listed_values_changed && keys_on_disk_ + 1 == store::key_count();
  if (appendable) {
    switch (append_last_key(error)) {
      case append_result::appended:
        return true;
      case append_result::file_changed:
        break;  // changed behind our back: a replacement puts it right
      case append_result::failed:
        current_ = false;
        *error = std::string("cannot save ") + kStoreFileName + ": " + *error;
        return false;
    }
  }
  if (rewrite(error)) return true;
  current_ = false;
  *error = std::string("cannot save ") + kStoreFileName + ": " + *error;
  return false;
}

status store_file::save_batch(std::span<const store::applied_set> batch) {
  store::record_effect combined;
  for (const store::applied_set& set : batch) {
    combined.keys_added += set.effect.keys_added;
    combined.listed_values_changed |= set.effect.listed_values_changed;
  }
  std::string error;
  if (!save(combined, &error)) return status::failure(error);
  return ok_status();
}

append_result store_file::append_last_key(std::string* error) {
  store::store_key key = store::key_list().back();
  std::string plain;
  append_line(key, store::get_value(key), &plain);
  std::string disk;
  encipher(plain, key_, plain_size_, &disk);
  append_result result = append_durably(dir_, kStoreFileName, disk_size_, disk, error);
  if (result == append_result::appended) {
    disk_size_ += disk.size();
    plain_size_ += plain.size();
    ++keys_on_disk_;
  }
  return result;
}

bool store_file::rewrite(std::string* error) {
  file_replacement replacement(dir_, kStoreFileName);
  if (!replacement.begin(error)) return false;
  std::optional<file_sizes> written = encode_store(
      key_, kChunkBytes, [&](std::string_view disk) { return replacement.write(disk, error); });
  if (!written || !replacement.commit(error)) return false;
  disk_size_ = written->disk;
  plain_size_ = written->plain;
  keys_on_disk_ = store::key_count();
  canonical_ = true;
  current_ = true;
  return true;
}

}  // namespace persist
