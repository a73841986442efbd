// The store file's bytes in memory: decoding them into the value store and
// encoding the value store into them. store_file.h reads and writes the file
// around these; nothing here touches a file. The format is described in
// doc/store_format.md.
//
// Decoding: a store_decoder takes the file's bytes in pieces of any size,
// split anywhere (between the two bytes of a 0x0D 0x0A pair too), deciphers
// them (plain_reader.h) and reads the plain stream with a line_reader, the
// one reading of a line that every reader of the file shares (below). How the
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
#include "persist/record_check.h"
#include "persist/record_line.h"

namespace persist {

struct file_sizes {
  uint64_t disk = 0;   // the file's length in bytes
  uint64_t plain = 0;  // the length of its plain stream
};

// What follows a plain stream's last line feed: empty when the stream ends
// with one (or is empty); else the cut tail of an append, or a last line a
// person wrote without its line feed.
struct stream_tail {
  uint64_t length = 0;  // its plain bytes
  std::string bytes;    // all of them when length <= kLongestReadLine, else empty
};

struct decoded_file {
  file_sizes sizes;
  bool canonical = true;
  uint64_t lines = 0;           // complete lines
  uint64_t first_bad_line = 0;  // the record check's verdict (record_check.h); 0: sound
  stream_tail tail;
  // A line appended to the file starts a line of its own.
  bool ends_at_line_start() const { return tail.length == 0; }
};

// The reading of a plain stream, shared by store_decoder, the parallel loader
// (store_loader.h) and value-store: the stream is cut at its line feeds, and
// every line is applied whole, line feed included, with store::apply_record,
// except a line longer than kLongestReadLine bytes before its line feed
// (record_line.h), which no writer of this format writes: it stores nothing,
// and at most kLongestReadLine + 1 bytes of a line are ever held. The tail
// (what follows the last line feed) is applied at the end only if it ends
// with ";" and is not that long: it is then a complete record whose line feed
// is missing. A stream with a skipped line or a tail is not canonical.
class line_reader {
 public:
  // Applies the complete lines of plain, which follows what was fed before;
  // the start of a line that goes on waits for more.
  void feed(std::string_view plain);
  // Applies one complete line, which ends with its line feed.
  // REQUIRES: at_line_start().
  void apply_line(std::string_view line);
  // A line that a caller applied itself broke canonical form.
  void set_not_canonical() { canonical_ = false; }
  bool canonical() const { return canonical_; }
  // True when what was fed ends at a line feed (or nothing was fed).
  bool at_line_start() const { return pending_ == 0; }
  // The end of the stream: applies the tail as above and returns it.
  // REQUIRES: called once, after the last feed.
  stream_tail finish();

 private:
  bool canonical_ = true;
  uint64_t pending_ = 0;  // bytes of the line that goes on
  std::string carry_;     // those bytes, while there are at most kLongestReadLine + 1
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

  // The end of the file: a 0x0D held back is a byte of its own, and the
  // tail is applied as line_reader::finish says. Also the record check's
  // verdict on the whole plain stream. REQUIRES: called once, after the last
  // feed.
  decoded_file finish();

 private:
  void take_plain();

  plain_reader plain_reader_;  // disk bytes to plain ones, a held 0x0D across feeds
  decoded_file file_;
  std::string plain_;  // the plain bytes of one feed
  line_reader reader_;
  record_checker checker_;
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
