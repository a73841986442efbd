#include "persist/store_codec.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "persist/cipher.h"
#include "persist/record_line.h"
#include "store/record.h"
#include "store/store.h"

namespace persist {

// ---------------------------------------------------------------------------
// Decoding

store_decoder::store_decoder(std::string key) : plain_reader_(std::move(key)) {}

void store_decoder::take_plain() {
  file_.sizes.plain = plain_reader_.plain_size();
  checker_.feed(plain_);
  reader_.feed(plain_);
  plain_.clear();
}

void store_decoder::feed(std::string_view disk) {
  if (disk.empty()) return;
  file_.sizes.disk += disk.size();
  plain_reader_.feed(disk, &plain_);
  take_plain();
}

decoded_file store_decoder::finish() {
  plain_reader_.finish(&plain_);
  take_plain();
  checker_.finish();
  file_.lines = checker_.complete_lines();
  file_.first_bad_line = checker_.first_bad_line();
  file_.tail = reader_.finish();
  file_.canonical = reader_.canonical();
  return file_;
}

void line_reader::feed(std::string_view plain) {
  while (!plain.empty()) {
    size_t line_feed = plain.find('\n');
    size_t length = line_feed == std::string_view::npos ? plain.size() : line_feed + 1;
    std::string_view part = plain.substr(0, length);
    plain.remove_prefix(length);
    if (pending_ == 0 && line_feed != std::string_view::npos) {
      apply_line(part);
      continue;
    }
    // A line that goes on across feeds: held while it may still be one to
    // apply; beyond that only its length is kept.
    pending_ += part.size();
    if (pending_ <= kLongestReadLine + 1) {
      carry_.append(part);
    } else {
      carry_.clear();
    }
    if (line_feed == std::string_view::npos) return;
    if (carry_.empty()) {
      canonical_ = false;  // a line too long to be a record: skipped
    } else {
      apply_line(carry_);
    }
    pending_ = 0;
    carry_.clear();
  }
}

stream_tail line_reader::finish() {
  // A cut inside a 0x0D 0x0A pair reads as a lone 0x0D, the intended byte
  // XOR 0x07, which is a line feed only where the intended byte was 0x0D,
  // which no record line holds; so a cut always leaves a tail. The tail is
  // complete only if it ends with the line's ";", since a record line holds
  // no other.
  stream_tail tail{pending_, std::move(carry_)};
  pending_ = 0;
  carry_.clear();
  if (tail.length == 0) return tail;
  canonical_ = false;
  if (tail.length > kLongestReadLine) {
    tail.bytes.clear();
  } else if (tail.bytes.back() == ';') {
    store::apply_record(tail.bytes);
  }
  return tail;
}

void line_reader::apply_line(std::string_view line) {
  if (line.size() > kLongestReadLine + 1) {
    canonical_ = false;  // too long to be a record: skipped
    return;
  }
  store::record_effect effect = store::apply_record(line);
  if (!canonical_) return;
  // The stream is canonical as long as every line is the rendering of the
  // one key it adds, and no line changes what an earlier one set: then the
  // rendering of each line stays what encode_store writes at the end.
  if (effect.keys_added != 1 || effect.listed_values_changed) {
    canonical_ = false;
    return;
  }
  store::store_key key = store::key_list().back();
  char rendered[kLongestLine];
  size_t length = render_line(key, store::get_value(key), rendered);
  if (std::string_view(rendered, length) != line) canonical_ = false;
}

// ---------------------------------------------------------------------------
// Encoding

std::optional<file_sizes> encode_store(std::string_view key, size_t chunk_bytes,
                                       const disk_sink& sink) {
  // Lines are rendered straight into the chunk. Before each line, used is
  // below chunk_bytes and at most kLongestLine per line rendered before it,
  // so below lines_room: one more line always fits.
  size_t lines_room = static_cast<size_t>(store::key_count()) * kLongestLine;
  size_t capacity = std::min(chunk_bytes, lines_room) + kLongestLine;
  std::unique_ptr<char[]> plain = std::make_unique_for_overwrite<char[]>(capacity);
  size_t used = 0;
  std::string disk;
  disk.reserve(2 * capacity);
  file_sizes sizes;
  auto put_chunk = [&] {
    disk.clear();
    encipher(std::string_view(plain.get(), used), key, sizes.plain, &disk);
    sizes.plain += used;
    sizes.disk += disk.size();
    used = 0;
    return sink(disk);
  };
  for (store::store_key listed : store::key_list()) {
    used += render_line(listed, store::get_value(listed),
                        std::span<char, kLongestLine>(plain.get() + used, kLongestLine));
    if (used >= chunk_bytes && !put_chunk()) return std::nullopt;
  }
  if (used > 0 && !put_chunk()) return std::nullopt;
  return sizes;
}

}  // namespace persist
