#include "persist/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "persist/cipher.h"
#include "persist/durable_file.h"
#include "persist/record_line.h"

namespace persist {
namespace {

// Lines are read in pieces of at most this many characters, each ending at a
// line feed or after this many, as the installations that write this format
// read them. Every line this server writes is shorter.
constexpr size_t kLongestPiece = 254;

constexpr char kCarriageReturn = '\x0D';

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

  std::string disk;   // bytes read and not yet deciphered
  std::string plain;  // the plain bytes of one chunk
  std::string carry;  // the start of a piece that goes on in the next chunk
  for (;;) {
    size_t held = disk.size();
    disk.resize(held + kChunkBytes);
    ssize_t n = read_some(fd.get(), disk.data() + held, kChunkBytes);
    if (n < 0) {
      *error = cannot_read + system_reason();
      return false;
    }
    disk.resize(held + static_cast<size_t>(n));
    disk_size_ += static_cast<uint64_t>(n);
    bool at_end = n == 0;
    // A final 0x0D may be the first byte of a pair whose 0x0A is still to
    // be read; at the end of the file it is a byte of its own.
    size_t ready = disk.size();
    if (!at_end && ready > 0 && disk[ready - 1] == kCarriageReturn) --ready;
    plain.clear();
    decipher(std::string_view(disk).substr(0, ready), key_, plain_size_, &plain);
    plain_size_ += plain.size();
    disk.erase(0, ready);
    apply_pieces(plain, &carry);
    if (at_end) break;
  }

  // The file does not end with a line feed: the cut tail of an append that
  // was killed (or a file written by hand). A cut inside a 0x0D 0x0A pair
  // reads as a lone 0x0D, the intended byte XOR 0x07, which is a line feed
  // only where the intended byte was 0x0D, which no record line holds; so a
  // cut always shows here. The tail is complete, and kept, only if it ends
  // with the line's ";", since a record line holds no other.
  if (!carry.empty()) {
    canonical_ = false;
    if (carry.back() == ';') store::apply_record(carry);
  }
  if (disk_size_ > 0 && store::key_count() == 0) {
    *error = std::string(kStoreFileName) +
             " is not empty but holds no record under this key: the key in STORE_CIPHER_KEY is"
             " not the one it was written with, or it is not a store file; it was left as it is";
    return false;
  }
  keys_on_disk_ = store::key_count();
  return true;
}

void store_file::apply_pieces(std::string_view plain, std::string* carry) {
  while (!plain.empty()) {
    size_t room = kLongestPiece - carry->size();
    size_t line_end = plain.substr(0, room).find('\n');
    size_t length;
    bool ends_line = line_end != std::string_view::npos;
    if (ends_line) {
      length = line_end + 1;
    } else if (plain.size() >= room) {
      length = room;
    } else {
      carry->append(plain);
      return;
    }
    if (carry->empty()) {
      apply_piece(plain.substr(0, length), ends_line);
    } else {
      carry->append(plain.substr(0, length));
      apply_piece(*carry, ends_line);
      carry->clear();
    }
    plain.remove_prefix(length);
  }
}

void store_file::apply_piece(std::string_view piece, bool ends_line) {
  store::record_effect effect = store::apply_record(piece);
  if (!canonical_) return;
  // The file is canonical as long as every line is the rendering of the one
  // key it adds, and no line changes what an earlier one set: then the
  // rendering of each line stays what a rewrite at the end would write.
  if (!ends_line || effect.keys_added != 1 || effect.listed_values_changed) {
    canonical_ = false;
    return;
  }
  store::store_key key = store::key_list().back();
  char line[kLongestLine];
  size_t length = render_line(key, store::get_value(key), line);
  if (std::string_view(line, length) != piece) canonical_ = false;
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
  // Lines are rendered straight into the chunk, which always has room for
  // one more line below kChunkBytes.
  std::vector<char> plain(kChunkBytes + kLongestLine);
  size_t used = 0;
  std::string disk;
  disk.reserve(2 * plain.size());
  uint64_t plain_size = 0;
  uint64_t disk_size = 0;
  auto write_chunk = [&] {
    disk.clear();
    encipher(std::string_view(plain.data(), used), key_, plain_size, &disk);
    plain_size += used;
    disk_size += disk.size();
    used = 0;
    return replacement.write(disk, error);
  };
  for (store::store_key key : store::key_list()) {
    used += render_line(key, store::get_value(key),
                        std::span<char, kLongestLine>(plain.data() + used, kLongestLine));
    if (used >= kChunkBytes && !write_chunk()) return false;
  }
  if (used > 0 && !write_chunk()) return false;
  if (!replacement.commit(error)) return false;
  disk_size_ = disk_size;
  plain_size_ = plain_size;
  keys_on_disk_ = store::key_count();
  canonical_ = true;
  current_ = true;
  return true;
}

}  // namespace persist
