// Differential fuzz target for the reading of a store file: the record check
// (persist::record_checker, the server's start-up check and value-store
// check's), the sequential decoder (persist::store_decoder, which value-store
// check, dump, load and compact read through) and the parallel loader
// (persist::load_store, the server's load, with the check stopping it and
// loosely) must read the same bytes the same way, and as a plain model of
// the format written here from its rules:
//   - the plain stream is cut at its line feeds; every line is applied whole
//     with store::apply_record, unless it holds more than kLongestReadLine
//     bytes before its line feed: then it stores nothing and is a bad line;
//   - a line is bad unless it is empty, a lone CR, or a well-formed record
//     (key groups "|I|I|I|", "=", a number, ";", an optional CR);
//   - the tail after the last line feed is applied only if it ends with ";"
//     and is not longer than kLongestReadLine, and is a bad line only if it
//     is longer;
//   - the file is canonical when its plain stream is the encoding of the
//     store it loads to.
//
// Input: byte 0 chooses the mode (bit 0: the payload is the plain stream,
// enciphered here; else it is the file's bytes as they are) and the key's
// length (1 to 8); the key's bytes follow (a zero byte becomes 'k'); one
// byte gives the piece and chunk sizes and the loader's threads; the rest is
// the payload. Long lines come from a run-length form in plain mode: a byte
// 0xFF followed by a count c and a byte b stands for 32 * (c + 1) copies of
// b (while the stream is shorter than 4.5 KiB), so an input of a few hundred
// bytes can hold lines of several thousand.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "fuzz_check.h"
#include "persist/cipher.h"
#include "persist/record_check.h"
#include "persist/record_line.h"
#include "persist/store_codec.h"
#include "persist/store_loader.h"
#include "store/record.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

std::string& work_file() {
  static std::string path;
  return path;
}

struct listed_entry {
  store::store_key key;
  uint64_t bits;
  bool operator==(const listed_entry&) const = default;
};

std::vector<listed_entry> snapshot() {
  std::vector<listed_entry> entries;
  for (const store::store_key& key : store::key_list())
    entries.push_back({key, std::bit_cast<uint64_t>(store::get_value(key))});
  return entries;
}

// ---------------------------------------------------------------------------
// The model

bool digit(char ch) { return ch >= '0' && ch <= '9'; }
bool sign(char ch) { return ch == '+' || ch == '-'; }

// Skips one or more digits at text[*at]; false if there is none.
bool digits(std::string_view text, size_t* at) {
  size_t start = *at;
  while (*at < text.size() && digit(text[*at])) ++*at;
  return *at > start;
}

bool word_at(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char ch = text[at + i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != word[i]) return false;
  }
  return true;
}

// The number of a record, from at up to the ";": true if it is one.
bool number(std::string_view text, size_t at) {
  if (at < text.size() && sign(text[at])) ++at;
  std::string_view rest = text.substr(at);
  for (std::string_view word : {"infinity", "inf", "nan"}) {
    if (rest.size() == word.size() && word_at(text, at, word)) return true;
  }
  bool before = digits(text, &at);
  if (at < text.size() && text[at] == '.') {
    ++at;
    bool after = digits(text, &at);
    if (!before && !after) return false;
  } else if (!before) {
    return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && sign(text[at])) ++at;
    if (!digits(text, &at)) return false;
  }
  return at == text.size();
}

// A complete line without its line feed: empty, a CR, or a record.
bool well_formed(std::string_view line) {
  if (line.size() > persist::kLongestReadLine) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return true;
  if (line.back() != ';') return false;
  line.remove_suffix(1);
  size_t at = 0;
  int groups = 0;
  while (at < line.size() && line[at] == '|') {
    ++at;
    for (int field = 0; field < 3; ++field) {
      if (at < line.size() && sign(line[at])) ++at;
      if (!digits(line, &at) || at >= line.size() || line[at] != '|') return false;
      ++at;
    }
    ++groups;
  }
  return groups > 0 && at < line.size() && line[at] == '=' && number(line, at + 1);
}

struct model_reading {
  std::vector<listed_entry> entries;
  uint64_t lines = 0;
  uint64_t first_bad = 0;
  uint64_t tail_length = 0;
};

model_reading read_as_the_model(std::string_view plain) {
  store::reset_store();
  model_reading model;
  while (!plain.empty()) {
    size_t end = plain.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = plain.substr(0, end);
    ++model.lines;
    if (!well_formed(line) && model.first_bad == 0) model.first_bad = model.lines;
    if (line.size() <= persist::kLongestReadLine) store::apply_record(plain.substr(0, end + 1));
    plain.remove_prefix(end + 1);
  }
  model.tail_length = plain.size();
  if (plain.size() > persist::kLongestReadLine) {
    if (model.first_bad == 0) model.first_bad = model.lines + 1;
  } else if (!plain.empty() && plain.back() == ';') {
    store::apply_record(plain);
  }
  model.entries = snapshot();
  return model;
}

// ---------------------------------------------------------------------------
// The readers

persist::decoded_file decode(std::string_view disk, std::string_view key, size_t piece) {
  store::reset_store();
  persist::store_decoder decoder{std::string(key)};
  while (!disk.empty()) {
    size_t length = std::min(disk.size(), piece);
    decoder.feed(disk.substr(0, length));
    disk.remove_prefix(length);
  }
  return decoder.finish();
}

persist::decoded_file load(std::string_view disk, std::string_view key, size_t chunk,
                           unsigned threads, bool stop_at_bad_line) {
  {
    std::ofstream out(work_file(), std::ios::binary | std::ios::trunc);
    out.write(disk.data(), static_cast<std::streamsize>(disk.size()));
  }
  unique_fd fd(::open(work_file().c_str(), O_RDONLY | O_CLOEXEC));
  FUZZ_CHECK(fd);
  store::reset_store();
  result<persist::decoded_file> loaded =
      persist::load_store(fd.get(), disk.size(), key, {chunk, threads, stop_at_bad_line});
  FUZZ_CHECK(loaded.ok());
  return *loaded;
}

std::string encoding(std::string_view key) {
  std::string disk;
  persist::encode_store(key, 1 << 16, [&](std::string_view bytes) {
    disk += bytes;
    return true;
  });
  std::string plain;
  persist::decipher(disk, key, 0, &plain);
  return plain;
}

// The run-length form of plain mode; runs stop adding beyond kLongestPlain,
// which leaves room for a line longer than readers hold (and keeps the
// streams short enough for many runs a second).
constexpr size_t kLongestPlain = persist::kLongestReadLine + 512;

std::string expand(std::string_view payload) {
  std::string plain;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (static_cast<uint8_t>(payload[i]) == 0xFF && i + 2 < payload.size() &&
        plain.size() < kLongestPlain) {
      plain.append(32 * (size_t{static_cast<uint8_t>(payload[i + 1])} + 1), payload[i + 2]);
      i += 2;
    } else {
      plain += payload[i];
    }
  }
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "value-store-reading-fuzz-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  work_file() = pattern;
  std::atexit([] { ::unlink(work_file().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  bool plain_mode = (data[0] & 1) != 0;
  size_t key_length = 1 + (data[0] >> 1) % 8;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (input.size() < key_length + 1) return 0;
  std::string key(input.substr(0, key_length));
  for (char& ch : key) ch = ch == '\0' ? 'k' : ch;
  uint8_t shape = static_cast<uint8_t>(input[key_length]);
  input.remove_prefix(key_length + 1);
  size_t piece = 1 + shape % 16 * 37;
  size_t chunk = 1 + (shape >> 4) * 97;
  unsigned threads = 1 + shape % 3;

  std::string disk;
  std::string plain;
  if (plain_mode) {
    plain = expand(input);
    persist::encipher(plain, key, 0, &disk);
  } else {
    disk = std::string(input);
    persist::decipher(disk, key, 0, &plain);  // a 0x0D at the very end is a byte of its own
  }

  // At most about 64 chunks: each costs the loader a hand-over between threads.
  chunk = std::max(chunk, disk.size() / 64);

  model_reading model = read_as_the_model(plain);
  FUZZ_CHECK(persist::first_bad_line(plain) == model.first_bad);
  bool canonical = plain == encoding(key);

  persist::decoded_file decoded = decode(disk, key, piece);
  FUZZ_CHECK(snapshot() == model.entries);
  FUZZ_CHECK(decoded.first_bad_line == model.first_bad);
  FUZZ_CHECK(decoded.lines == model.lines);
  FUZZ_CHECK(decoded.tail.length == model.tail_length);
  FUZZ_CHECK(decoded.canonical == canonical);
  FUZZ_CHECK(decoded.sizes.disk == disk.size() && decoded.sizes.plain == plain.size());
  if (model.tail_length <= persist::kLongestReadLine) {
    FUZZ_CHECK(decoded.tail.bytes ==
               std::string_view(plain).substr(plain.size() - model.tail_length));
  }

  persist::decoded_file loose = load(disk, key, chunk, threads, false);
  FUZZ_CHECK(snapshot() == model.entries);
  FUZZ_CHECK(loose.first_bad_line == model.first_bad);
  FUZZ_CHECK(loose.lines == decoded.lines);
  FUZZ_CHECK(loose.tail.length == decoded.tail.length && loose.tail.bytes == decoded.tail.bytes);
  FUZZ_CHECK(loose.canonical == canonical);
  FUZZ_CHECK(loose.sizes.disk == decoded.sizes.disk && loose.sizes.plain == decoded.sizes.plain);

  persist::decoded_file strict = load(disk, key, chunk, threads, true);
  FUZZ_CHECK(strict.first_bad_line == model.first_bad);
  if (model.first_bad == 0) FUZZ_CHECK(snapshot() == model.entries);
  return 0;
}
