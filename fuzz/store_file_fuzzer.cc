// Fuzz target for the store file: its cipher, its decoding and encoding in
// memory (persist::encipher, persist::decipher, persist::store_decoder,
// persist::encode_store), the parallel loader (persist::load_store), and, for
// a few requests, the file itself (persist::store_file): journal appends,
// replacements and a compaction.
//
// Input: byte 0 chooses the mode (bit 0) and the cipher key's length (1 to
// 16); the key's bytes follow (a zero byte, which a key cannot hold, becomes
// 'k'); two bytes give a plain-stream offset for the cipher checks and the
// sizes of the pieces the store file's bytes are decoded and encoded in (1 +
// the first byte and 1 + the second, alternately); the rest is the payload.
//   - Mode 0 builds a store: every line of the payload is applied as a set
//     request. The first few are also saved to a real file as the server
//     saves them (journal appends and replacements), and the file is then
//     compacted.
//   - Mode 1 takes the payload as the bytes of a store file and decodes it:
//     arbitrary bytes must never crash the decoder, and the parallel loader,
//     in chunks of the input's piece sizes, must give what it gives.
//
// Properties:
//   - the cipher is its own inverse, also piece by piece from any offset,
//     and grows the stream by exactly one byte per cipher line feed;
//   - decoding bytes split anywhere (whole, a byte at a time, in the input's
//     pieces; so between a 0x0D and its 0x0A, and inside a line piece) gives
//     the same store (keys, order, value bits), sizes and canonical flag;
//   - a file is canonical exactly when its plain stream is that of the
//     encoding of the store it decodes to;
//   - the encoding of a store is its lines, in list order, enciphered from
//     offset 0, in whatever pieces it is written;
//   - decode(encode(store)) is the store: the same keys in the same order,
//     each with its value to the six decimals a line holds (the same line),
//     non-finite values as the same kind; it is canonical, and encoding it
//     again gives the same bytes;
//   - the parallel loader gives the decoder's store, sizes and flags, and
//     names the first bad line of the plain stream (with the record check
//     stopping it, too); store_reading_fuzzer.cc compares both with a
//     model of the format;
//   - on disk, the journal the saves leave decodes to the store its
//     canonical encoding decodes to; a compaction turns it into that
//     encoding; loading it gives the store its decoding gives, and a key
//     added after the load is appended to it.
//
// The files live in a folder of their own on /dev/shm when there is one,
// so that the saves' syncs cost little.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "fuzz_check.h"
#include "persist/cipher.h"
#include "persist/record_check.h"
#include "persist/record_line.h"
#include "persist/store_codec.h"
#include "persist/store_file.h"
#include "persist/store_loader.h"
#include "store/record.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// Set requests of mode 0 that also go through a real file.
constexpr int kSavedRequests = 4;

std::string& work_dir() {
  static std::string dir;
  return dir;
}

void remove_work_dir() {
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
}

std::string store_file_path() { return work_dir() + "/" + persist::kStoreFileName; }

// The store file's bytes; a missing file reads as empty (an empty store).
std::string read_store_file() {
  std::ifstream in(store_file_path(), std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  return content.str();
}

// The file's inode: it changes when the file is replaced, not when it is
// appended to.
ino_t file_inode() {
  struct stat status;
  FUZZ_CHECK(::stat(store_file_path().c_str(), &status) == 0);
  return status.st_ino;
}

// Sizes of the pieces bytes are fed or written in, taken in turn.
struct split {
  size_t first;
  size_t second;
};

constexpr split kWhole{std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max()};
constexpr split kByteByByte{1, 1};

// ---------------------------------------------------------------------------
// The cipher

void check_cipher(std::string_view plain, std::string_view key, uint64_t offset) {
  std::string disk;
  persist::encipher(plain, key, offset, &disk);
  // Every 0x0A on disk is the second byte of a pair; the pairs are the only growth.
  size_t pairs = 0;
  for (size_t i = 0; i < disk.size(); ++i) {
    if (disk[i] != '\x0A') continue;
    FUZZ_CHECK(i > 0 && disk[i - 1] == '\x0D');
    ++pairs;
  }
  FUZZ_CHECK(disk.size() == plain.size() + pairs);

  std::string back;
  persist::decipher(disk, key, offset, &back);
  FUZZ_CHECK(back == plain);

  // In two pieces, split anywhere in the plain stream: the disk bytes
  // concatenate, and reading them in the same two pieces gives the plain back.
  size_t at = plain.empty() ? 0 : static_cast<size_t>(offset % (plain.size() + 1));
  std::string first_disk;
  persist::encipher(plain.substr(0, at), key, offset, &first_disk);
  std::string second_disk;
  persist::encipher(plain.substr(at), key, offset + at, &second_disk);
  FUZZ_CHECK(first_disk + second_disk == disk);
  std::string pieces;
  persist::decipher(first_disk, key, offset, &pieces);
  persist::decipher(second_disk, key, offset + at, &pieces);
  FUZZ_CHECK(pieces == plain);
}

// ---------------------------------------------------------------------------
// The store and its encoding

struct listed_entry {
  store::store_key key;
  double value;
};

std::vector<listed_entry> snapshot() {
  std::vector<listed_entry> entries;
  for (const store::store_key& key : store::key_list())
    entries.push_back({key, store::get_value(key)});
  return entries;
}

bool same_bits(const std::vector<listed_entry>& a, const std::vector<listed_entry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.key == y.key && std::bit_cast<uint64_t>(x.value) == std::bit_cast<uint64_t>(y.value);
  });
}

std::string line_of(const listed_entry& entry) {
  std::string line;
  persist::append_line(entry.key, entry.value, &line);
  return line;
}

// The store file of these entries, made whole: every line, then the cipher.
std::string reference_file(const std::vector<listed_entry>& entries, std::string_view key) {
  std::string plain;
  for (const listed_entry& entry : entries) plain += line_of(entry);
  std::string disk;
  persist::encipher(plain, key, 0, &disk);
  return disk;
}

std::string plain_of(std::string_view disk, std::string_view key) {
  std::string plain;
  persist::decipher(disk, key, 0, &plain);
  return plain;
}

// The value store's encoding, written in pieces of at least chunk_bytes
// plain bytes.
std::string encode(std::string_view key, size_t chunk_bytes) {
  std::string disk;
  size_t pieces = 0;
  std::optional<persist::file_sizes> sizes =
      persist::encode_store(key, chunk_bytes, [&](std::string_view bytes) {
        disk += bytes;
        ++pieces;
        return true;
      });
  FUZZ_CHECK(sizes && sizes->disk == disk.size());
  FUZZ_CHECK(sizes->plain == plain_of(disk, key).size());
  FUZZ_CHECK(pieces <= sizes->plain / chunk_bytes + 1);
  return disk;
}

struct decoding {
  std::vector<listed_entry> entries;
  persist::decoded_file file;
};

// Decodes disk into an empty value store, fed in the pieces of `pieces`
// with an empty feed after each.
decoding decode(std::string_view disk, std::string_view key, split pieces) {
  store::reset_store();
  persist::store_decoder decoder{std::string(key)};
  for (bool second = false; !disk.empty(); second = !second) {
    size_t length = std::min(disk.size(), second ? pieces.second : pieces.first);
    decoder.feed(disk.substr(0, length));
    decoder.feed({});
    disk.remove_prefix(length);
  }
  persist::decoded_file file = decoder.finish();
  return {snapshot(), file};
}

// Decodes disk in the input's pieces, a byte at a time and whole: each must
// give what the whole does, which is left in the value store.
decoding decode_any_split(std::string_view disk, std::string_view key, split pieces) {
  decoding in_pieces = decode(disk, key, pieces);
  decoding by_byte = decode(disk, key, kByteByByte);
  decoding whole = decode(disk, key, kWhole);
  for (const decoding* other : {&in_pieces, &by_byte}) {
    FUZZ_CHECK(same_bits(other->entries, whole.entries));
    FUZZ_CHECK(other->file.canonical == whole.file.canonical);
    FUZZ_CHECK(other->file.sizes.disk == whole.file.sizes.disk);
    FUZZ_CHECK(other->file.sizes.plain == whole.file.sizes.plain);
  }
  FUZZ_CHECK(whole.file.sizes.disk == disk.size());
  FUZZ_CHECK(whole.file.sizes.plain == plain_of(disk, key).size());
  return whole;
}

// A value after one trip through a line: the same to six decimals, and
// infinities and NaN as the same kind (with the same sign).
bool same_to_six_decimals(double decoded, double encoded) {
  if (std::isnan(encoded))
    return std::isnan(decoded) && std::signbit(decoded) == std::signbit(encoded);
  if (std::isinf(encoded)) return decoded == encoded;
  return std::fabs(decoded - encoded) <= 1e-6;
}

// The value store holds `entries`: its encoding, decoded again in the
// input's pieces, is the same store to six decimals, canonical, and encodes
// to the same bytes.
void check_round_trip(const std::vector<listed_entry>& entries, std::string_view key,
                      split pieces) {
  std::string disk = encode(key, pieces.first);
  FUZZ_CHECK(disk == reference_file(entries, key));
  decoding decoded = decode_any_split(disk, key, pieces);
  FUZZ_CHECK(decoded.file.canonical);
  FUZZ_CHECK(decoded.entries.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(decoded.entries[i].key == entries[i].key);
    FUZZ_CHECK(same_to_six_decimals(decoded.entries[i].value, entries[i].value));
    FUZZ_CHECK(line_of(decoded.entries[i]) == line_of(entries[i]));
  }
  FUZZ_CHECK(encode(key, pieces.second) == disk);
}

// Calls each with the payload's lines, at most limit of them.
template <typename Each>
void for_each_request(std::string_view payload, int limit, Each each) {
  for (int done = 0; !payload.empty() && done < limit; ++done) {
    size_t end = payload.find('\n');
    each(payload.substr(0, end));
    payload = end == std::string_view::npos ? std::string_view{} : payload.substr(end + 1);
  }
}

// ---------------------------------------------------------------------------
// The file

// A key that the value store does not list.
store::store_key unlisted_key() {
  store::store_key key{0, 0, -1000};
  std::span<const store::store_key> listed = store::key_list();
  while (std::find(listed.begin(), listed.end(), key) != listed.end()) ++key.c;
  return key;
}

// The first requests of mode 0, saved as the server saves them (one batch
// each, the last two together): the journal decodes to the store its
// canonical encoding decodes to, a compaction makes the file that encoding,
// it loads to the store its decoding gives, and takes an added key as an
// append.
void check_saves(std::string_view payload, std::string_view key) {
  std::error_code ignored;
  fs::remove(store_file_path(), ignored);
  store::reset_store();
  persist::store_file file(work_dir(), std::string(key));
  FUZZ_CHECK(file.load().ok());
  // As the server's loop does: a batch's sets are all carried out, then saved.
  std::vector<store::applied_set> batch;
  int seen = 0;
  for_each_request(payload, kSavedRequests, [&](std::string_view request) {
    batch.push_back(store::apply_set_request(request));
    if (++seen < kSavedRequests - 1) {
      FUZZ_CHECK(file.save_batch(batch).ok());
      batch.clear();
    }
  });
  FUZZ_CHECK(file.save_batch(batch).ok());
  std::vector<listed_entry> held = snapshot();
  std::string canonical = reference_file(held, key);
  std::string journal = read_store_file();
  std::vector<listed_entry> from_canonical = decode(canonical, key, kWhole).entries;
  FUZZ_CHECK(same_bits(decode(journal, key, kWhole).entries, from_canonical));

  // The compaction an idle tick starts.
  file.tick(persist::store_file::clock::now() + std::chrono::hours(1));
  if (int fd = file.background_fd(); fd >= 0) {
    pollfd ready{fd, POLLIN, 0};
    FUZZ_CHECK(::poll(&ready, 1, 10'000) == 1);
    file.on_background_ready();
  }
  FUZZ_CHECK(file.canonical());
  FUZZ_CHECK(read_store_file() == canonical);

  store::reset_store();
  persist::store_file reloaded(work_dir(), std::string(key));
  FUZZ_CHECK(reloaded.load().ok());
  FUZZ_CHECK(same_bits(snapshot(), from_canonical));
  if (from_canonical.empty()) return;
  std::string line;
  persist::append_line(unlisted_key(), 1.0, &line);
  ino_t before = file_inode();
  store::applied_set added = store::apply_set_request(line);
  FUZZ_CHECK(reloaded.save_batch(std::span(&added, 1)).ok());
  decoding after = decode(read_store_file(), key, kWhole);
  FUZZ_CHECK(file_inode() == before);
  // The new key may share a listed key's slot and change its value.
  if (!added.effect.listed_values_changed) {
    FUZZ_CHECK(after.file.canonical);
  }
}

// The payload as a store file loaded by the parallel loader in chunks of the
// input's piece size: what the decoder gave (in `expected`), or with the
// record check on, a refusal naming the first bad line.
void check_loader(std::string_view payload, std::string_view key, split pieces,
                  const decoding& expected) {
  {
    std::ofstream out(store_file_path(), std::ios::binary | std::ios::trunc);
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }
  unique_fd fd(::open(store_file_path().c_str(), O_RDONLY | O_CLOEXEC));
  FUZZ_CHECK(fd);
  uint64_t bad_line = persist::first_bad_line(plain_of(payload, key));
  // The loose load last: it leaves the value store as the decoder did.
  for (bool check : {true, false}) {
    store::reset_store();
    persist::load_options options{pieces.first, 1 + static_cast<unsigned>(pieces.second % 3),
                                  check};
    result<persist::decoded_file> loaded =
        persist::load_store(fd.get(), payload.size(), key, options);
    FUZZ_CHECK(loaded.ok());
    FUZZ_CHECK(loaded->first_bad_line == bad_line);
    if (check && bad_line != 0) continue;
    FUZZ_CHECK(same_bits(snapshot(), expected.entries));
    FUZZ_CHECK(loaded->canonical == expected.file.canonical);
    FUZZ_CHECK(loaded->tail.length == expected.file.tail.length);
    FUZZ_CHECK(loaded->sizes.disk == expected.file.sizes.disk);
    FUZZ_CHECK(loaded->sizes.plain == expected.file.sizes.plain);
  }
}

// ---------------------------------------------------------------------------
// The modes

// Mode 0: the payload's lines as set requests.
void build(std::string_view payload, std::string_view key, split pieces) {
  store::reset_store();
  for_each_request(payload, std::numeric_limits<int>::max(),
                   [](std::string_view request) { store::apply_record(request); });
  check_round_trip(snapshot(), key, pieces);
  check_saves(payload, key);
}

// Mode 1: the payload as a store file.
void decode_arbitrary(std::string_view payload, std::string_view key, split pieces) {
  decoding decoded = decode_any_split(payload, key, pieces);
  check_loader(payload, key, pieces, decoded);
  FUZZ_CHECK(decoded.file.canonical ==
             (plain_of(payload, key) == plain_of(encode(key, pieces.first), key)));
  // Whatever the bytes held, what they decode to makes the round trip.
  check_round_trip(decoded.entries, key, pieces);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "value-store-file-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  work_dir() = pattern;
  std::atexit(remove_work_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  bool arbitrary_file = (data[0] & 1) != 0;
  size_t key_length = 1 + (data[0] >> 1) % 16;
  input.remove_prefix(1);
  std::string key(input.substr(0, key_length));
  if (key.empty()) return 0;
  for (char& ch : key) ch = ch == '\0' ? 'k' : ch;
  input.remove_prefix(key.size());
  uint64_t offset = 0;
  for (int i = 0; i < 2 && !input.empty(); ++i) {
    offset = offset << 8 | static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
  }
  split pieces{1 + (offset >> 8), 1 + (offset & 0xFF)};

  check_cipher(input, key, offset);
  if (arbitrary_file) {
    decode_arbitrary(input, key, pieces);
  } else {
    build(input, key, pieces);
  }
  return 0;
}
