// The store file's bytes in memory: decoding them into the value store and
// encoding the value store into them. store_file.h reads and writes the file
// around these; nothing here touches a file.
//
// Decoding: a store_decoder takes the file's bytes in pieces of any size,
// split anywhere (between the two bytes of a 0x0D 0x0A pair too), and
// applies them to the value store as they come. It deciphers them (cipher.h),
// holding a final 0x0D back until the next byte shows whether it starts a
// pair, and reads the plain stream in pieces of at most 254 characters, each
// ending at a line feed or after 254, as the installations that write this
// format read them; each piece is applied with store::apply_record. How the
// bytes are split changes nothing: the value store and the facts finish
// reports are those of feeding the bytes whole.
//
// The file is canonical iff its plain stream is the one encode_store writes
// for the state it decodes to (its disk bytes then are too, unless it holds
// a cipher 0x0A written without its 0x0D). Then a line appended to it leaves
// what a rewrite would have written.
//
// Encoding: encode_store renders every listed key's line (record_line.h), in
// list order, enciphered from offset 0, and hands the disk bytes to a sink.
//
// Both work on the process-wide value store (store.h) and belong, like it, to
// the server thread. Neither fails; only a sink can stop an encoding.
#ifndef VALUE_PERSIST_STORE_CODEC_H_
#define VALUE_PERSIST_STORE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "persist/plain_reader.h"

namespace persist {

struct file_sizes {
  uint64_t disk = 0;   // the file's length in bytes
  uint64_t plain = 0;  // the length of its plain stream
};

struct decoded_file {
  file_sizes sizes;
  bool canonical = true;
  // The plain stream ends with a line feed (or is empty): a line appended to
  // the file starts a line of its own.
  bool ends_at_line_start = true;
};

// The plain stream's reading, shared by store_decoder and the parallel
// loader (store_loader.h): it cuts the stream into pieces of at most
// kLongestPiece characters, each ending at a line feed or after that many,
// applies each with store::apply_record, and follows whether the stream is
// still canonical.
inline constexpr size_t kLongestPiece = 254;

class piece_reader {
 public:
  // Applies plain, which follows what was fed before, as far as it completes
  // pieces; the rest waits in a carry for more.
  void feed(std::string_view plain);
  // Applies one piece that starts at a line start (where the carry is
  // empty) and ends at a line feed (ends_line) or after kLongestPiece.
  void apply_piece(std::string_view piece, bool ends_line);
  // A line that a caller applied itself broke canonical form.
  void set_not_canonical() { canonical_ = false; }
  bool canonical() const { return canonical_; }
  // True when what was fed ends at a line feed (or nothing was fed).
  bool at_line_start() const { return carry_.empty(); }
  // The end of the stream: a carry (a last piece without its line feed) is
  // applied only if it ends with ";", and the stream is then not canonical.
  void finish();

 private:
  bool canonical_ = true;
  std::string carry_;  // the start of a piece that goes on in a later feed
};

class store_decoder {
 public:
  // REQUIRES: key is not empty. The bytes are applied to the value store as
  // it is; store_file starts from an empty one.
  explicit store_decoder(std::string key);

  // Applies disk_bytes, which follow the bytes fed before, as far as they
  // complete pieces; the rest waits for more bytes or for finish. An empty
  // feed does nothing. REQUIRES: finish was not called.
  void feed(std::string_view disk_bytes);

  // The end of the file: a 0x0D held back is a byte of its own, and a last
  // piece without a line feed (the cut tail of an append that was killed, or
  // a file written by hand) is applied only if it ends with ";", since then
  // it is a complete record line; either way the file is not canonical.
  // REQUIRES: called once, after the last feed.
  decoded_file finish();

 private:
  plain_reader plain_reader_;  // disk bytes to plain ones, a held 0x0D across feeds
  decoded_file file_;
  std::string plain_;  // the plain bytes of one feed
  piece_reader reader_;
};

// Takes disk bytes; false stops the encoding (the reason is the sink's to keep).
using disk_sink = std::function<bool(std::string_view disk_bytes)>;

// Hands the store file of the value store's state to sink, in pieces that
// each encipher whole lines of at least chunk_bytes plain bytes (the last
// piece fewer); at most chunk_bytes + kLongestLine plain bytes are held at
// once. An empty store hands over nothing. Returns the file's sizes, or
// nullopt as soon as sink returns false.
// REQUIRES: key is not empty; chunk_bytes > 0.
std::optional<file_sizes> encode_store(std::string_view key, size_t chunk_bytes,
                                       const disk_sink& sink);

}  // namespace persist

#endif  // VALUE_PERSIST_STORE_CODEC_H_
