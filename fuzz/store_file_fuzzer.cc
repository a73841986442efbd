// Fuzz target for the store file: its cipher, its writer and its loader
// (persist::encipher, persist::decipher, persist::store_file).
//
// Input: byte 0 chooses the mode (bit 0) and the cipher key's length (1 to
// 16); the key's bytes follow (a zero byte, which a key cannot hold, becomes
// 'k'); two bytes give a plain-stream offset for the cipher checks; the rest
// is the payload.
//   - Mode 0 builds a store: every line of the payload is applied as a set
//     request and saved as the server saves it (appends and replacements).
//   - Mode 1 takes the payload as the bytes of a store file on disk and
//     loads it: arbitrary bytes must never crash the loader.
//
// Properties:
//   - the cipher is its own inverse, also piece by piece from any offset,
//     and grows the stream by exactly one byte per cipher line feed;
//   - load refuses a file exactly when it is not empty and yields no key;
//   - the file a save leaves is the canonical one: every listed key's line,
//     in list order, enciphered from offset 0, whether it got there by
//     appends or by a replacement;
//   - decode(encode(store)) is the store: loading that file gives the same
//     keys in the same order, each with its value to the six decimals a
//     line holds (the same line), non-finite values as the same kind; and
//     writing the loaded store again gives the same file bytes.
//
// The files live in a folder of their own on /dev/shm when there is one,
// so that the saves' syncs cost nothing.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "persist/cipher.h"
#include "persist/record_line.h"
#include "persist/store_file.h"
#include "store/record.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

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

void write_store_file(std::string_view bytes) {
  std::ofstream out(store_file_path(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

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
  size_t split = plain.empty() ? 0 : static_cast<size_t>(offset % (plain.size() + 1));
  std::string first_disk;
  persist::encipher(plain.substr(0, split), key, offset, &first_disk);
  std::string second_disk;
  persist::encipher(plain.substr(split), key, offset + split, &second_disk);
  FUZZ_CHECK(first_disk + second_disk == disk);
  std::string pieces;
  persist::decipher(first_disk, key, offset, &pieces);
  persist::decipher(second_disk, key, offset + split, &pieces);
  FUZZ_CHECK(pieces == plain);
}

// ---------------------------------------------------------------------------
// The store and its file

struct listed_entry {
  store::store_key key;
  double value;
};

std::vector<listed_entry> snapshot() {
  std::vector<listed_entry> entries;
  for (const store::store_key& key : store::key_list()) entries.push_back({key, store::get_value(key)});
  return entries;
}

std::string line_of(const listed_entry& entry) {
  std::string line;
  persist::append_line(entry.key, entry.value, &line);
  return line;
}

// What a save must leave on disk for these entries.
std::string canonical_file(const std::vector<listed_entry>& entries, std::string_view key) {
  std::string plain;
  for (const listed_entry& entry : entries) plain += line_of(entry);
  std::string disk;
  persist::encipher(plain, key, 0, &disk);
  return disk;
}

// A value after one trip through a line: the same to six decimals, and
// infinities and NaN as the same kind (with the same sign).
bool same_to_six_decimals(double loaded, double saved) {
  if (std::isnan(saved)) return std::isnan(loaded) && std::signbit(loaded) == std::signbit(saved);
  if (std::isinf(saved)) return loaded == saved;
  return std::fabs(loaded - saved) <= 1e-6;
}

// A save that writes the whole file, whatever the request did.
constexpr store::record_effect kRewrite{.keys_added = 0, .listed_values_changed = true};

// The round trip of a saved state: `file_bytes` is on disk and was written
// from `saved`.
void check_reload(const std::vector<listed_entry>& saved, const std::string& file_bytes,
                  std::string_view key) {
  store::reset_store();
  persist::store_file file(work_dir(), std::string(key));
  std::string error;
  FUZZ_CHECK(file.load(&error));
  std::vector<listed_entry> loaded = snapshot();
  FUZZ_CHECK(loaded.size() == saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    FUZZ_CHECK(loaded[i].key == saved[i].key);
    FUZZ_CHECK(same_to_six_decimals(loaded[i].value, saved[i].value));
    FUZZ_CHECK(line_of(loaded[i]) == line_of(saved[i]));
  }
  FUZZ_CHECK(file.save(kRewrite, &error));
  FUZZ_CHECK(read_store_file() == file_bytes);
}

// Mode 0: the payload's lines as set requests, each saved like the server does.
void build_and_reload(std::string_view payload, std::string_view key) {
  store::reset_store();
  persist::store_file file(work_dir(), std::string(key));
  std::string error;
  FUZZ_CHECK(file.load(&error));
  while (!payload.empty()) {
    size_t end = payload.find('\n');
    std::string_view line = payload.substr(0, end);
    payload = end == std::string_view::npos ? std::string_view{} : payload.substr(end + 1);
    FUZZ_CHECK(file.save(store::apply_record(line), &error));
  }
  std::vector<listed_entry> saved = snapshot();
  std::string file_bytes = read_store_file();
  FUZZ_CHECK(file_bytes == canonical_file(saved, key));
  check_reload(saved, file_bytes, key);
}

// Mode 1: the payload as a store file on disk.
void load_arbitrary(std::string_view payload, std::string_view key) {
  write_store_file(payload);
  store::reset_store();
  persist::store_file file(work_dir(), std::string(key));
  std::string error;
  bool loaded = file.load(&error);
  FUZZ_CHECK(loaded == (payload.empty() || store::key_count() > 0));
  if (!loaded) return;

  // Whatever the file held, a rewrite of what it loaded is canonical, and
  // loading and writing that again changes nothing.
  std::vector<listed_entry> first = snapshot();
  FUZZ_CHECK(file.save(kRewrite, &error));
  std::string file_bytes = read_store_file();
  FUZZ_CHECK(file_bytes == canonical_file(first, key));
  check_reload(first, file_bytes, key);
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

  check_cipher(input, key, offset);
  std::error_code ignored;
  fs::remove(store_file_path(), ignored);
  if (arbitrary_file) {
    load_arbitrary(input, key);
  } else {
    build_and_reload(input, key);
  }
  return 0;
}
