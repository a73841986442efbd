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

void store_decoder::feed(std::string_view disk) {
  if (disk.empty()) return;
  file_.sizes.disk += disk.size();
  plain_.clear();
  plain_reader_.feed(disk, &plain_);
  file_.sizes.plain = plain_reader_.plain_size();
  reader_.feed(plain_);
}

decoded_file store_decoder::finish() {
  plain_.clear();
  plain_reader_.finish(&plain_);
  file_.sizes.plain = plain_reader_.plain_size();
  reader_.feed(plain_);
  file_.ends_at_line_start = reader_.at_line_start();
  reader_.finish();
  file_.canonical = reader_.canonical();
  return file_;
}

void piece_reader::feed(std::string_view plain) {
  while (!plain.empty()) {
    size_t room = kLongestPiece - carry_.size();
    size_t line_end = plain.substr(0, room).find('\n');
    size_t length;
    bool ends_line = line_end != std::string_view::npos;
    if (ends_line) {
      length = line_end + 1;
    } else if (plain.size() >= room) {
      length = room;
    } else {
      carry_.append(plain);
      return;
    }
    if (carry_.empty()) {
      apply_piece(plain.substr(0, length), ends_line);
    } else {
      carry_.append(plain.substr(0, length));
      apply_piece(carry_, ends_line);
      carry_.clear();
    }
    plain.remove_prefix(length);
  }
}

void piece_reader::finish() {
  // A cut inside a 0x0D 0x0A pair reads as a lone 0x0D, the intended byte
  // XOR 0x07, which is a line feed only where the intended byte was 0x0D,
  // which no record line holds; so a cut always leaves a carry. The tail is
  // complete only if it ends with the line's ";", since a record line holds
  // no other.
  if (carry_.empty()) return;
  canonical_ = false;
  if (carry_.back() == ';') store::apply_record(carry_);
  carry_.clear();
}

void piece_reader::apply_piece(std::string_view piece, bool ends_line) {
  store::record_effect effect = store::apply_record(piece);
  if (!canonical_) return;
  // The stream is canonical as long as every line is the rendering of the
  // one key it adds, and no line changes what an earlier one set: then the
  // rendering of each line stays what encode_store writes at the end.
  if (!ends_line || effect.keys_added != 1 || effect.listed_values_changed) {
    canonical_ = false;
    return;
  }
  store::store_key key = store::key_list().back();
  char line[kLongestLine];
  size_t length = render_line(key, store::get_value(key), line);
  if (std::string_view(line, length) != piece) canonical_ = false;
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
