/*
 * Carries out the value-store commands on one store file: parse_command_line turns the arguments
 * into a command_line, and run_command gets the cipher key and dispatches. Reading goes through
 * open_store and scan_store, which either loads the process-wide value store or just checks and
 * hashes the plain text. The rewriting commands resolve and lock the target and fill the value
 * store; write_store then encodes that store into a temporary file, reads it back and commits it.
 * The value store is the state these steps share, so it must be loaded before write_store runs.
 */
#include "tool/store_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/command_line.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/version.h"
#include "persist/cipher.h"
#include "persist/durable_file.h"
#include "persist/persist.h"
#include "persist/plain_reader.h"
#include "persist/record_check.h"
#include "persist/record_line.h"
#include "persist/store_codec.h"
#include "persist/store_file.h"
#include "persist/store_lock.h"
#include "store/store.h"

namespace tool {
namespace {

using command = command_line::command;

constexpr const char kUsage[] =
    "usage: value-store COMMAND [OPTION...] FILE\n"
    "       value-store --help | --version\n"
    "\n"
    "Reads, checks and rewrites a value-server store file (db.qeldb). The cipher\n"
    "key comes from STORE_CIPHER_KEY or STORE_CIPHER_KEY_FILE, as for the server,\n"
    "or from --key-file PATH (a file readable by its owner only), which every\n"
    "command takes: an old backup is read with the key it was written with.\n"
    "\n"
    "  check FILE     check every line (the server's start-up check) and show the\n"
    "                 keys, bytes and whether the file is canonical; exit 0 if it\n"
    "                 is sound, 1 otherwise\n"
    "  dump FILE      write the plain record lines to standard output (not to a\n"
    "                 terminal unless --force; an unsound file only with --force)\n"
    "  load FILE      read record lines from standard input and write FILE, a\n"
    "                 canonical store file (an existing FILE only with --force)\n"
    "  rekey FILE     rewrite FILE under the new key from STORE_CIPHER_KEY_NEW or\n"
    "                 --new-key-file PATH (copies made before keep the old key)\n"
    "  compact FILE   rewrite FILE canonical (--load-loose-records: also one with\n"
    "                 lines that are not well-formed records, keeping what the\n"
    "                 server would load from them, after keeping FILE as it was\n"
    "                 as FILE.loose-TIME)\n"
    "\n"
    "load, rekey and compact follow a symbolic link to the file it names, take\n"
    "that file's lock (FILE.lock) and refuse a store that a running value-server\n"
    "holds, and a file with other names (hard links); they replace FILE\n"
    "atomically and read the new file back before it takes FILE's place. check and\n"
    "dump may read the store of a running server.\n"
    "\n"
    "  --key-file PATH      the cipher key from this file (every command)\n"
    "  --new-key-file PATH  rekey: the new key from this file\n"
    "  --force              dump: also to a terminal, or an unsound file;\n"
    "                       load: over an existing FILE\n"
    "  --load-loose-records compact: also a file with lines that are not records\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "An option's value follows it or an \"=\" (--key-file=old.key); options may\n"
    "come before or after COMMAND and FILE; \"--\" ends the options.\n";

// ---------------------------------------------------------------------------
// Reading a store file

// FNV-1a over a plain stream: tells whether a file read back holds exactly
// the lines meant for it.
class stream_hash {
 public:
  // The hash runs byte by byte, so the way a stream is cut does not matter: adding "ab" gives the
  // same value as adding "a" and then "b". write_store depends on this when it compares a hash
  // built line by line with one built chunk by chunk.
  void add(std::string_view bytes) {
    for (char ch : bytes) {
      // Without the cast, a byte of 0x80 or above would be sign-extended where char is signed and
      // would flip the upper bits of value_ too.
      value_ ^= static_cast<unsigned char>(ch);
      value_ *= 0x100000001b3ull;
    }
  }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0xcbf29ce484222325ull;
};

// What scan_store found. Which fields mean something depends on the scan: cut_tail and canonical
// are worked out when the file is loaded into the value store, plain_hash when it is not, and the
// others keep their defaults.
struct file_facts {
  uint64_t disk_bytes = 0;
  uint64_t lines = 0;           // complete lines
  uint64_t first_bad_line = 0;  // 0 when every complete line is empty or a record
  bool cut_tail = false;        // bytes after the last line feed
  bool canonical = true;
  int32_t keys = 0;
  uint64_t plain_hash = 0;

  // A file of 0 bytes is an empty store and passes; a file of 40 bytes that yields no key does
  // not, because that is what a wrong key looks like.
  bool holds_no_key() const { return disk_bytes > 0 && keys == 0; }
  bool sound() const { return first_bad_line == 0 && !holds_no_key(); }
};

// Reads errno, so it must be called before another library call can overwrite the reason.
std::string system_reason() { return std::strerror(errno); }

result<unique_fd> open_store(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; both kinds of file are then refused by the S_ISREG
  // test.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return status::failure("cannot read " + path + ": " + system_reason());
  struct stat status;
  // fstat looks at the descriptor, not the path, so the file tested is the one that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0)
    return status::failure("cannot read " + path + ": " + system_reason());
  if (!S_ISREG(status.st_mode))
    return status::failure("cannot read " + path + ": not a regular file");
  return fd;
}

// Hands the first `limit` bytes of fd (all, if it is shorter) to chunk, in
// pieces of at most kChunkBytes, read from offset 0.
status read_disk(int fd, const std::string& path, uint64_t limit,
                 const std::function<void(std::string_view)>& chunk) {
  // Left uninitialised, since each piece handed on covers just the n bytes that pread filled. The
  // view points into this buffer and the next read overwrites it, so chunk must use or copy the
  // bytes before it returns.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(persist::kChunkBytes);
  uint64_t offset = 0;
  while (offset < limit) {
    // With limit 100 and offset 60 this asks for at most 40 bytes, so the reading never passes
    // limit even when the file has grown.
    size_t want = static_cast<size_t>(std::min<uint64_t>(persist::kChunkBytes, limit - offset));
    // pread leaves the descriptor's own position alone, so the same fd can be read again from the
    // start, as run_dump does.
    ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status::failure("cannot read " + path + ": " + system_reason());
    // End of file before limit is a normal end; callers that want the whole file pass UINT64_MAX.
    if (n == 0) break;
    offset += static_cast<uint64_t>(n);
    chunk(std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  return ok_status();
}

// Reads the whole store file. When into_store, applies it to the value
// store as the server's load does (the one reading of store_codec.h, whose
// record check is the server's); otherwise deciphers and checks its plain
// stream only, and hashes it for a read-back.
result<file_facts> scan_store(int fd, const std::string& path, const std::string& key,
                              bool into_store) {
  file_facts facts;
  if (into_store) {
    persist::store_decoder decoder(key);
    status read = read_disk(fd, path, UINT64_MAX, [&](std::string_view disk) {
      facts.disk_bytes += disk.size();
      decoder.feed(disk);
    });
    if (!read) return read;
    persist::decoded_file file = decoder.finish();
    facts.canonical = file.canonical;
    facts.lines = file.lines;
    facts.first_bad_line = file.first_bad_line;
    facts.cut_tail = !file.ends_at_line_start();
    // This counts the whole value store, so it is the file's own key count only when the store was
    // empty before the scan.
    facts.keys = store::key_count();
    return facts;
  }
  persist::plain_reader reader(key);
  persist::record_checker checker;
  stream_hash hash;
  std::string plain;
  // Clearing plain after each use keeps bytes from being checked and hashed twice, since the
  // reader is given the same string again for the next chunk.
  auto take_plain = [&] {
    checker.feed(plain);
    hash.add(plain);
    plain.clear();
  };
  status read = read_disk(fd, path, UINT64_MAX, [&](std::string_view disk) {
    facts.disk_bytes += disk.size();
    reader.feed(disk, &plain);
    take_plain();
  });
  if (!read) return read;
  // The end of the stream may still add plain bytes, so take_plain has to run once more before the
  // checker is finished and the hash is read.
  reader.finish(&plain);
  take_plain();
  checker.finish();
  facts.lines = checker.complete_lines();
  facts.first_bad_line = checker.first_bad_line();
  // Nothing was applied on this path, so this is the number of keys already in the value store and
  // not a count taken from the file.
  facts.keys = store::key_count();
  facts.plain_hash = hash.value();
  return facts;
}

std::string describe(const file_facts& facts) {
  std::string text = std::to_string(facts.keys) + " keys, " + std::to_string(facts.disk_bytes) +
                     " bytes, " + std::to_string(facts.lines) + " lines";
  // A wrong key leaves no line feed where one was: a cut tail is news only
  // in a sound file.
  if (facts.cut_tail && facts.sound())
    text += " and a last line without its line feed (a cut append)";
  return text;
}

// Why a file is not sound, for a message.
std::string unsound_reason(const file_facts& facts) {
  // Meant for facts that are not sound. A bad line is reported first, so a file that has one and
  // also holds no key gets the line number, the more precise of the two reasons.
  if (facts.first_bad_line != 0) {
    return "line " + std::to_string(facts.first_bad_line) +
           " is not a well-formed record (a wrong key, or a damaged or hand-edited file)";
  }
  return "it is not empty but holds no record under this key (a wrong key, or not a store file)";
}

// ---------------------------------------------------------------------------
// Writing a store file

struct store_path {
  // The target split for the steps that need its directory: the temporary file stands in the same
  // directory as the target, because a rename is atomic only within one file system.
  std::string dir;
  std::string name;
  std::string full;
};

// The file a writer rewrites: the one the path names, a symbolic link
// followed (so its lock and its replacement are those of that file). A file
// with other names (hard links) is refused: a replacement would give only
// this name the new content.
result<store_path> target_of(const std::string& given) {
  result<std::string> real = persist::real_store_path(given);
  if (!real) return real.error();
  struct stat status;
  // A failed lstat is not an error here, so a FILE that does not exist yet can still be a target
  // for load.
  if (::lstat(real->c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 1) {
    return status::failure(given + " has " + std::to_string(status.st_nlink) +
                           " names (hard links): rewriting it would leave the others with the old "
                           "content; remove the other names, or copy the file, first");
  }
  std::filesystem::path p(*real);
  if (!p.has_filename()) return status::failure(given + " does not name a file");
  // A bare name such as "a.db" has no parent path and gets the directory "."; "/data/a.db" splits
  // into "/data" and "a.db".
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  return store_path{dir, p.filename().string(), *real};
}

// Captured from the old file because a replacement is a new file, which would otherwise belong to
// whoever runs the tool.
struct owner {
  uid_t uid;
  gid_t gid;
};

// The owner of an existing file at path; nullopt when there is none.
std::optional<owner> owner_of(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return owner{status.st_uid, status.st_gid};
}

// The plain stream encode_store writes for the value store, as a hash.
uint64_t expected_plain_hash() {
  stream_hash hash;
  char line[persist::kLongestLine];
  // The lines must come in key_list order and from the same values the encoder saw, so the value
  // store must not change between encode_store and this call.
  for (store::store_key listed : store::key_list()) {
    size_t length = persist::render_line(listed, store::get_value(listed), line);
    hash.add(std::string_view(line, length));
  }
  return hash.value();
}

// Replaces the file at target with the value store's file under key. Before
// the rename, the temporary file is read back with key; its plain stream must
// be the lines of the value store. It gets the owner `keep` if given.
result<file_facts> write_store(const store_path& target, const std::string& key,
                               std::optional<owner> keep) {
  std::string error;
  // Used for the failures before commit, while the target has not been touched, which is what
  // makes the closing words of the message true.
  auto failed = [&](const std::string& reason) {
    return status::failure("cannot write " + target.full + ": " + reason +
                           "; it was left as it was");
  };
  persist::file_replacement replacement(target.dir, target.name);
  if (!replacement.begin(&error)) return failed(error);
  std::optional<persist::file_sizes> written =
      persist::encode_store(key, persist::kChunkBytes,
                            [&](std::string_view disk) { return replacement.write(disk, &error); });
  if (!written) return failed(error);

  // The read-back opens the temporary file by name, so it has to happen before commit renames it.
  std::string temporary = target.dir + "/" + persist::temporary_name(target.name);
  result<unique_fd> fd = open_store(temporary);
  if (!fd) return failed(fd.error().message());
  // The value store already holds these keys: read back without applying.
  result<file_facts> back = scan_store(fd->get(), temporary, key, false);
  if (!back) return failed(back.error().message());
  // The byte count shows a file that is shorter or longer than what was written, the hash shows
  // plain text that differs from the store's lines, and the bad line test shows text that the
  // record check refuses.
  if (back->disk_bytes != written->disk || back->plain_hash != expected_plain_hash() ||
      back->first_bad_line != 0) {
    return failed("the new file did not read back as the lines written");
  }
  if (keep) {
    std::optional<owner> now = owner_of(temporary);
    // chown is called only when the owner or group differs, since an ordinary user may not be
    // allowed to change them. It comes before commit, so a refusal still leaves the old file in
    // place.
    if (now && (now->uid != keep->uid || now->gid != keep->gid) &&
        ::chown(temporary.c_str(), keep->uid, keep->gid) != 0) {
      return failed("cannot give the new file the owner of the old one: " + system_reason());
    }
  }
  // Does not go through failed(): once commit has started, the message no longer promises that the
  // old file was left as it was.
  if (!replacement.commit(&error))
    return status::failure("cannot write " + target.full + ": " + error);
  back->keys = store::key_count();
  // The read-back scan does not work this out; it is set because the content has just been matched
  // with the encoder's lines for this store.
  back->canonical = true;
  return back;
}

// ---------------------------------------------------------------------------
// The commands

int fail(const std::string& message) {
  // The message goes to standard error, and the exit code is returned so that a command can end
  // with return fail(...).
  std::fprintf(stderr, "value-store: %s\n", message.c_str());
  return kExitFailed;
}

int fail(const status& failed) { return fail(failed.message()); }

// Takes no lock and writes nothing to the file. An unsound file is a finding and is reported on
// standard output, while a file that cannot be read is an error on standard error; both end with
// kExitFailed.
int run_check(const command_line& line, const std::string& key) {
  result<unique_fd> fd = open_store(line.file);
  if (!fd) return fail(fd.error());
  result<file_facts> facts = scan_store(fd->get(), line.file, key, true);
  if (!facts) return fail(facts.error());
  if (!facts->sound()) {
    std::printf("%s: NOT sound: %s; %s\n", line.file.c_str(), unsound_reason(*facts).c_str(),
                describe(*facts).c_str());
    return kExitFailed;
  }
  std::printf(
      "%s: sound; %s; %s\n", line.file.c_str(), describe(*facts).c_str(),
      facts->canonical ? "canonical" : "not canonical (value-store compact rewrites it canonical)");
  return kExitOk;
}

bool write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take just part of the bytes: if it takes 60 of 100, the loop goes on with the
    // remaining 40. A result of 0 counts as a failure, as otherwise the loop might never end.
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int run_dump(const command_line& line, const std::string& key) {
  // Tested before the file is opened, so a refused dump has read nothing.
  if (::isatty(STDOUT_FILENO) && !line.force) {
    return fail(
        "standard output is a terminal: dump writes the store's plain lines; redirect"
        " it, or pass --force");
  }
  result<unique_fd> fd = open_store(line.file);
  if (!fd) return fail(fd.error());
  // First the check, so a wrong key is refused rather than shown as garbage.
  // The second pass reads no more bytes than the first checked: a running
  // server only appends to the file or replaces it (the descriptor keeps the
  // old one).
  result<file_facts> facts = scan_store(fd->get(), line.file, key, true);
  if (!facts) return fail(facts.error());
  if (!facts->sound() && !line.force) {
    return fail(line.file + " is not sound: " + unsound_reason(*facts) +
                "; --force dumps it as it deciphers");
  }
  // The second pass needs a fresh reader, because the deciphering starts again at offset 0.
  persist::plain_reader reader(key);
  std::string plain;
  bool written = true;
  status read = read_disk(fd->get(), line.file, facts->disk_bytes, [&](std::string_view disk) {
    reader.feed(disk, &plain);
    // After a failed write the && skips the later ones, so the output has no gap followed by more
    // text; the rest of the file is still read.
    written = written && write_out(plain);
    plain.clear();
  });
  if (!read) return fail(read);
  reader.finish(&plain);
  written = written && write_out(plain);
  if (!written) return fail("cannot write to standard output: " + system_reason());
  return kExitOk;
}

int run_load(const command_line& line, const std::string& key) {
  result<store_path> target = target_of(line.file);
  if (!target) return fail(target.error());
  // The lock is taken before the existence test and held until the function returns, so other
  // holders of this lock cannot change the target between the test and the replacement.
  result<persist::store_lock> lock = persist::store_lock::acquire(target->full);
  if (!lock) return fail(lock.error());
  std::optional<owner> old_owner = owner_of(target->full);
  struct stat status;
  if (::lstat(target->full.c_str(), &status) == 0) {
    if (!line.force) return fail(line.file + " exists; --force replaces it");
    // --force allows replacing a regular file but not a directory or a device.
    if (!S_ISREG(status.st_mode)) return fail(line.file + " exists and is not a regular file");
  }

  // The lines are enciphered in memory and fed to the store's decoder, so
  // they load exactly as the same lines in a store file would; a last line
  // without its line feed is given one.
  persist::store_decoder decoder(key);
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(persist::kChunkBytes);
  std::string disk;
  uint64_t offset = 0;
  // Starts as a line feed so that empty input is not given a line of its own.
  char last = '\n';
  auto take = [&](std::string_view plain) {
    disk.clear();
    // offset is the position in the plain stream: pieces of 100 and 50 bytes are enciphered at 0
    // and 100, and the next one at 150. This makes the pieces one continuous stream for the
    // decoder, however standard input cuts them.
    persist::encipher(plain, key, offset, &disk);
    decoder.feed(disk);
    offset += plain.size();
  };
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer.get(), persist::kChunkBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read standard input: " + system_reason());
    // A pipe often returns less than was asked for, so only 0 means the end of the input.
    if (n == 0) break;
    take(std::string_view(buffer.get(), static_cast<size_t>(n)));
    last = buffer[static_cast<size_t>(n) - 1];
  }
  if (last != '\n') take("\n");
  // The decoder's record check is the server's.
  uint64_t bad_line = decoder.finish().first_bad_line;
  // The whole input is checked before write_store is called, so one bad line leaves the target
  // untouched even though the good lines are already in the value store.
  if (bad_line != 0) {
    return fail("standard input line " + std::to_string(bad_line) +
                " is not a well-formed record; nothing was written");
  }
  // The file is written from the value store and not from the input text, so a key given on
  // several lines ends up as one line with its last value.
  result<file_facts> facts = write_store(*target, key, old_owner);
  if (!facts) return fail(facts.error());
  std::printf("%s: written; %s\n", line.file.c_str(), describe(*facts).c_str());
  return kExitOk;
}

// Loads the store file under key, which must be sound (unless loose), for a
// command that rewrites it. A loose load of a file that is not sound first
// keeps the file as it is (persist::keep_copy) and says where.
result<file_facts> load_for_rewrite(const store_path& target, const std::string& key, bool loose) {
  // The caller must hold the target's lock, since the content loaded here is what later replaces
  // the file.
  result<unique_fd> fd = open_store(target.full);
  if (!fd) return fd.error();
  result<file_facts> facts = scan_store(fd->get(), target.full, key, true);
  if (!facts) return facts;
  // A file without any key is refused even when loose is set: with a wrong key, a loose load would
  // otherwise replace a full store with an empty one. A bad line next to readable keys is refused
  // only when loose is not set.
  if (facts->holds_no_key() || (facts->first_bad_line != 0 && !loose)) {
    return status::failure(target.full + " is not sound: " + unsound_reason(*facts) +
                           "; it was left as it was");
  }
  // Reached with a bad line only in a loose load. The copy is made before write_store runs,
  // because the lines that did not load are lost from the rewritten file.
  if (facts->first_bad_line != 0) {
    result<std::string> copy =
        persist::keep_copy(target.dir, target.name, fd->get(), facts->disk_bytes);
    if (!copy) {
      return status::failure("cannot keep a copy of " + target.full +
                             " before rewriting it from a loose load, so it was left as it was: " +
                             copy.error().message());
    }
    // keep_copy's result is shown relative to the target's directory; for "." the prefix is left
    // out.
    std::string kept = target.dir == "." ? *copy : target.dir + "/" + *copy;
    std::printf(
        "%s: line %llu is not a well-formed record; loaded loosely, and the file as it was"
        " is kept as %s\n",
        target.full.c_str(), static_cast<unsigned long long>(facts->first_bad_line), kept.c_str());
  }
  return facts;
}

result<std::string> new_key_from(const command_line& line) {
  const char* variable = std::getenv(kNewKeyVariable);
  // A variable that is set but empty still counts as given here, so together with --new-key-file
  // it is refused as well.
  if (variable != nullptr && !line.new_key_file.empty()) {
    return status::failure(std::string("both ") + kNewKeyVariable +
                           " and --new-key-file are given: give only one new key");
  }
  if (!line.new_key_file.empty()) return persist::cipher_key_from_file(line.new_key_file);
  // On its own, an empty variable is treated like one that is not set, so a store is not rekeyed
  // to an empty key.
  if (variable == nullptr || *variable == '\0') {
    return status::failure(std::string("rekey needs the new key: set ") + kNewKeyVariable +
                           " or pass --new-key-file PATH");
  }
  return std::string(variable);
}

// Serves both rekey and compact: they load and write the same way, and compact simply keeps the
// current key as the new one.
int run_rewrite(const command_line& line, const std::string& key) {
  std::string new_key = key;
  if (line.what == command::rekey) {
    result<std::string> given = new_key_from(line);
    if (!given) return fail(given.error());
    // Key problems are settled before the target is resolved or locked, so they end the command
    // without touching the store.
    if (*given == key) return fail("the new key is the current key; nothing to do");
    new_key = std::move(*given);
  }
  result<store_path> target = target_of(line.file);
  if (!target) return fail(target.error());
  // Held until the function returns, so it covers the load, the replacement and everything between
  // them.
  result<persist::store_lock> lock = persist::store_lock::acquire(target->full);
  if (!lock) return fail(lock.error());
  result<file_facts> before = load_for_rewrite(*target, key, line.loose_records);
  if (!before) return fail(before.error());
  // The owner is read while evaluating the arguments, when the old file still stands under this
  // name.
  result<file_facts> after = write_store(*target, new_key, owner_of(target->full));
  if (!after) return fail(after.error());
  const char* done =
      line.what == command::rekey ? "rekeyed, and read back with the new key" : "compacted";
  std::printf("%s: %s; %s (before: %s)\n", line.file.c_str(), done, describe(*after).c_str(),
              describe(*before).c_str());
  if (line.what == command::rekey) {
    std::printf("%s: copies made before (backups) stay under the old key: keep it beside them\n",
                line.file.c_str());
  }
  return kExitOk;
}

struct command_name {
  const char* name;
  command what;
};
// Names that can stand as COMMAND. help and version are missing because they exist only as
// options, so "value-store help" is an unknown command.
constexpr command_name kCommands[] = {
    {"check", command::check}, {"dump", command::dump},       {"load", command::load},
    {"rekey", command::rekey}, {"compact", command::compact},
};

// The options, and the commands that take each (--help and --version
// stand alone).
enum option_index : size_t { kKeyFile, kNewKeyFile, kForce, kLooseRecords, kHelp, kVersion };
// The entries must stay in the order of option_index: given.index is used both as a position in
// this table and as a value of that enum.
constexpr cli::known_option kOptions[] = {
    {"key-file", "a PATH"}, {"new-key-file", "a PATH"}, {"force", nullptr},
    {"load-loose-records", nullptr}, {"help", nullptr}, {"version", nullptr},
};

// An option added without a case of its own falls to the default and is accepted by every command.
bool takes_option(command what, size_t option) {
  switch (option) {
    case kNewKeyFile:
      return what == command::rekey;
    case kForce:
      return what == command::dump || what == command::load;
    case kLooseRecords:
      return what == command::compact;
    default:
      return true;  // --key-file: every command
  }
}

}  // namespace

// On a mistake the result has error set and may be partly filled, so callers must look at error
// before anything else, as main does.
command_line parse_command_line(int argc, const char* const* argv) {
  command_line line;
  auto wrong = [&](std::string message) {
    line.error = std::move(message);
    return line;
  };
  result<cli::split_line> split =
      cli::split_command_line(argc, argv, kOptions, cli::option_order::anywhere);
  if (!split) return wrong(split.error().message());
  // --help or --version, wherever it stands (the first of them), wins.
  for (const cli::given_option& given : split->options) {
    // This runs before the operands are looked at, so --help works without a command or next to an
    // unknown one. Arguments that the split itself rejects have already failed above.
    if (given.index == kHelp || given.index == kVersion) {
      line.what = given.index == kHelp ? command::help : command::version;
      return line;
    }
  }
  const std::vector<std::string>& operands = split->operands;
  if (operands.empty()) return wrong("no command");
  const std::string& name = operands.front();
  for (const command_name& c : kCommands) {
    // A name that matches nothing leaves line.what unchanged, which the next test recognises as
    // none.
    if (name == c.name) line.what = c.what;
  }
  if (line.what == command::none) return wrong("unknown command " + name);
  // A second pass over the options, because an option may stand before COMMAND and can be judged
  // only once the command is known.
  for (const cli::given_option& given : split->options) {
    std::string option = std::string("--") + kOptions[given.index].name;
    if (!takes_option(line.what, given.index)) return wrong(name + " does not take " + option);
    bool is_path = given.index == kKeyFile || given.index == kNewKeyFile;
    // An empty path has to be refused here: run_command takes an empty key_file to mean that the
    // option was not given and would quietly use the key from the environment.
    if (is_path && given.value.empty()) return wrong(option + " needs a PATH");
    switch (given.index) {
      case kKeyFile:
        // If an option occurs more than once, the later value replaces the earlier one.
        line.key_file = given.value;
        break;
      case kNewKeyFile:
        line.new_key_file = given.value;
        break;
      case kForce:
        line.force = true;
        break;
      case kLooseRecords:
        line.loose_records = true;
        break;
    }
  }
  // operands[0] is the command itself, so exactly two operands are right.
  if (operands.size() < 2) return wrong(name + " needs a FILE");
  if (operands.size() > 2) return wrong("one FILE only: " + operands[2]);
  line.file = operands[1];
  return line;
}

int run_command(const command_line& line) {
  // The cases that need no cipher key are handled first, so --help and --version work when no key
  // is set.
  switch (line.what) {
    case command::none:
      std::fputs(kUsage, stderr);
      return kExitUsage;
    case command::help:
      std::fputs(kUsage, stdout);
      return kExitOk;
    case command::version:
      std::printf("value-store %s\n", build_info::kVersion);
      return kExitOk;
    default:
      break;
  }
  // A key file on the command line takes the place of the environment altogether; the environment
  // is not read as a fallback if that file fails.
  result<std::string> key = line.key_file.empty() ? persist::cipher_key_from_environment()
                                                  : persist::cipher_key_from_file(line.key_file);
  if (!key) return fail(key.error());
  switch (line.what) {
    case command::check:
      return run_check(line, *key);
    case command::dump:
      return run_dump(line, *key);
    case command::load:
      return run_load(line, *key);
    // rekey and compact end up here. A new command needs its own case above, or it would rewrite
    // the file.
    default:
      return run_rewrite(line, *key);
  }
}

}  // namespace tool
