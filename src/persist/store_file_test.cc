#include "persist/store_file.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/reference_cipher.h"
#include "persist/crc64.h"
#include "persist/durable_file.h"
#include "persist/record_check.h"
#include "persist/record_line.h"
#include "persist/store_codec.h"
#include "persist/store_loader.h"
#include "persist/test_dir.h"
#include "store/record.h"
#include "store/store.h"

namespace persist {
namespace {

using namespace std::string_literals;
using store::store_key;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct entry {
  store_key key;
  double value;
};
using state = std::vector<entry>;

// Written by another installation with a key of 9 lowercase letters. On disk
// it holds a lone cipher 0x0A (as 0x0D 0x0A), a lone 0x0D, the cipher pair
// 0x0D 0x0A (as 0x0D 0x0D 0x0A), 0x1A and 0x00. Its plain lines:
//   |1|2|3|=2.500000;
//   |0|0|-12|=-0.500000;
//   |9|9|99999|=inf;
//   |0|10|0|=4.000000;
//   |1|0|0|=4.000000;
//   |4|5|6|=-nan;
//   |2|0|0|=340282346638528859811704183484516925440.000000;
//   |3|1|4|=-inf;
constexpr const char kFixtureKey[] = "bfjlqsecl";
const std::string kFixtureDisk =
    "\x1e\x57\x16\x5e\x0d\x40\x19\x5e\x5e\x4c\x53\x5a\x5c\x41\x43\x55\x58\x66\x1e\x56\x16\x5c\x0d"
    "\x5e\x54\x51\x10\x5f\x4b\x5a\x42\x44\x43\x55\x53\x5c\x52\x5d\x60\x10\x48\x0f\x5c\x1f\x55\x5b"
    "\x5f\x53\x55\x0d\x4e\x0c\x0d\x0d\x0a\x59\x6c\x16\x5c\x0d\x42\x55\x1f\x5c\x1e\x5b\x5e\x42\x41"
    "\x43\x55\x53\x5c\x52\x5d\x60\x10\x40\x0f\x55\x1f\x5c\x1e\x5b\x5e\x42\x41\x43\x55\x53\x5c\x52"
    "\x5d\x60\x10\x45\x0f\x50\x1f\x5a\x1e\x5b\x47\x02\x10\x1d\x5e\x69\x10\x50\x1a\x5a\x10\x41\x0f"
    "\x58\x50\x58\x52\x54\x52\x5e\x42\x47\x53\x55\x5f\x5a\x53\x58\x54\x49\x46\x5c\x5b\x5d\x53\x51"
    "\x5a\x58\x40\x4b\x56\x57\x54\x56\x53\x5b\x5a\x48\x41\x50\x57\x58\x52\x48\x5a\x5c\x41\x43\x55"
    "\x53\x57\x68\x1a\x59\x10\x40\x0f\x51\x1f\x51\x4f\x0f\x04\x0d\x0a\x4a\x79"s;
const state kFixtureState = {
    {{1, 2, 3}, 2.5}, {{0, 0, -12}, -0.5}, {{9, 9, 99999}, kInf}, {{0, 10, 0}, 4.0},
    {{1, 0, 0}, 4.0}, {{4, 5, 6}, -kNaN},  {{2, 0, 0}, FLT_MAX},  {{3, 1, 4}, -kInf},
};

constexpr const char kKey[] = "qwertyuio";

// The store file for a plain stream, made here from the format's rules
// alone: XOR with the key from position 0, each cipher 0x0A as 0x0D 0x0A.
std::string reference_disk(std::string_view plain, std::string_view key) {
  return reference_encipher(plain, key);
}

std::string reference_plain(const state& entries) {
  std::string plain;
  for (const entry& e : entries) {
    char line[400];
    std::snprintf(line, sizeof line, "|%i|%i|%i|=%f;\n", e.key.a, e.key.b, e.key.c, e.value);
    plain += line;
  }
  return plain;
}

state listed() {
  state entries;
  for (store_key key : store::key_list()) entries.push_back({key, store::get_value(key)});
  return entries;
}

bool same_value(double a, double b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

::testing::AssertionResult same_state(const state& actual, const state& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " keys instead of " << expected.size();
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    const entry& a = actual[i];
    const entry& e = expected[i];
    if (!(a.key == e.key) || !same_value(a.value, e.value)) {
      return ::testing::AssertionFailure()
             << "entry " << i << ": |" << a.key.a << "|" << a.key.b << "|" << a.key.c
             << "| = " << a.value << " instead of |" << e.key.a << "|" << e.key.b << "|" << e.key.c
             << "| = " << e.value;
    }
  }
  return ::testing::AssertionSuccess();
}

// Compares files too large for a readable diff.
::testing::AssertionResult same_bytes(const std::optional<std::string>& actual,
                                      const std::string& expected) {
  if (!actual) return ::testing::AssertionFailure() << "no file";
  if (*actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual->size() && at < expected.size() && (*actual)[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual->size() << " bytes instead of " << expected.size()
                                       << ", the first difference at " << at;
}

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override { store::reset_store(); }
  void TearDown() override {
    set_fault_hook(nullptr);
    store::reset_store();
  }

  // Fails the file steps of this store file, and of those start() makes
  // later, as the hook says (nullptr: none).
  void set_fault_hook(fault_hook hook) {
    hook_ = std::move(hook);
    if (file_) file_->set_fault_hook(hook_);
  }

  // A process start: an empty value store, then the load.
  bool start(const char* key = kKey, bool loose = false) {
    store::reset_store();
    file_.emplace(dir_.path(), key);
    file_->set_fault_hook(hook_);
    file_->set_loose_records(loose);
    error_.clear();
    status loaded = file_->load();
    error_ = loaded.message();
    return loaded.ok();
  }
  // One set request and its save, as the server's loop carries them out: a
  // save that fails takes the request back.
  bool set(std::string_view record) {
    error_.clear();
    store::begin_undo_record();
    store::applied_set applied = store::apply_set_request(record);
    status saved = file_->save_batch(std::span(&applied, 1));
    if (saved) {
      store::drop_undo_record();
    } else {
      store::undo_to_mark();
    }
    error_ = saved.message();
    return saved.ok();
  }
  // What idle time does: a compaction, waited for. Afterwards the file is
  // canonical unless the compaction failed.
  void settle() {
    file_->tick(store_file::clock::now() + std::chrono::hours(1));
    finish_background();
  }
  // Waits for a running compaction and lets it finish.
  void finish_background() {
    int fd = file_->background_fd();
    if (fd < 0) return;
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    file_->on_background_ready();
    EXPECT_EQ(file_->background_fd(), -1);
  }
  std::optional<std::string> disk() const { return dir_.read(kStoreFileName); }
  std::string canonical_disk() const { return reference_disk(reference_plain(listed()), kKey); }

  test_dir dir_;
  fault_hook hook_;
  std::optional<store_file> file_;
  std::string error_;
};

TEST_F(StoreFileTest, ForeignFileLoadsInOrderAndIsWrittenBackByteForByte) {
  dir_.write(kStoreFileName, kFixtureDisk);
  ASSERT_TRUE(start(kFixtureKey)) << error_;
  EXPECT_TRUE(same_state(listed(), kFixtureState));
  // Two changes, the second back to the loaded values; compacted, the file
  // is the one it was.
  ASSERT_TRUE(set("|1|2|3|=7;")) << error_;
  ASSERT_TRUE(set("|1|2|3|=2.5;")) << error_;
  EXPECT_NE(disk(), kFixtureDisk);
  settle();
  EXPECT_EQ(disk(), kFixtureDisk);

  // It loaded as canonical, so a new key is appended to it.
  ASSERT_TRUE(start(kFixtureKey)) << error_;
  ino_t before = dir_.inode(kStoreFileName);
  ASSERT_TRUE(set("|5|5|5|=1;")) << error_;
  EXPECT_EQ(dir_.inode(kStoreFileName), before);
  state grown = kFixtureState;
  grown.push_back({{5, 5, 5}, 1.0});
  EXPECT_EQ(disk(), reference_disk(reference_plain(grown), kFixtureKey));
}

// A kill in the middle of an append leaves the file cut anywhere in its last
// line. Every cut of a file must load to the lines it still holds whole (up
// to their ";"), never to a value read from a partial line, and the next save
// must cut the partial line off (or give a whole one its line feed) and
// append, leaving a canonical file again.
TEST_F(StoreFileTest, CutFileLoadsTheLinesItHoldsWholeAndIsThenRewritten) {
  struct cut_case {
    std::string key;
    state entries;
  } cases[] = {
      {kFixtureKey, kFixtureState},
      // "|4|5|6|=12" is one of its cuts: read as a record it would store 12.
      {kKey, {{{1, 2, 3}, 2.5}, {{4, 5, 6}, 12.5}, {{0, 0, -12}, -0.5}}},
  };
  for (const cut_case& c : cases) {
    std::string plain = reference_plain(c.entries);
    std::string whole = reference_disk(plain, c.key);
    for (size_t length = 1; length < whole.size(); ++length) {
      std::string cut = whole.substr(0, length);
      SCOPED_TRACE("cut after " + std::to_string(length) + " of " + std::to_string(whole.size()) +
                   " bytes");
      // The plain bytes the cut still holds. A cut inside a 0x0D 0x0A pair
      // leaves one byte of its own, which is never a line's ";" (no key
      // letter turns ";" into 0x0A).
      size_t held = 0;
      for (size_t i = 0; i < length; ++i) {
        bool pair_start = whole[i] == '\r' && i + 1 < length && whole[i + 1] == '\n';
        if (!pair_start) ++held;
      }
      state whole_lines;
      size_t line_start = 0;
      for (const entry& e : c.entries) {
        size_t semicolon = plain.find(';', line_start);
        if (semicolon >= held) break;
        whole_lines.push_back(e);
        line_start = semicolon + 2;
      }
      dir_.write(kStoreFileName, cut);
      if (whole_lines.empty()) {
        EXPECT_FALSE(start(c.key.c_str()));
        EXPECT_EQ(disk(), cut);
        continue;
      }
      ASSERT_TRUE(start(c.key.c_str())) << error_;
      EXPECT_TRUE(same_state(listed(), whole_lines));
      ino_t before = dir_.inode(kStoreFileName);
      ASSERT_TRUE(set("|8|8|8|=8;")) << error_;
      whole_lines.push_back({{8, 8, 8}, 8.0});
      EXPECT_EQ(disk(), reference_disk(reference_plain(whole_lines), c.key));
      EXPECT_EQ(dir_.inode(kStoreFileName), before) << "repaired and appended, not replaced";
    }
  }
}

// A last line without its line feed is repaired by the first append: a cut
// one is cut off, a complete record gets its line feed; one that would not
// pass the start-up check as a line makes the first save a replacement.
TEST_F(StoreFileTest, FirstAppendRepairsALastLineWithoutItsLineFeed) {
  const std::string kBase = "|1|2|3|=1.000000;\n";
  const struct {
    const char* what;
    std::string tail;
    bool loose;
    bool replaced;
    std::string after;  // the plain stream after the set, when appended
  } cases[] = {
      {"a cut append", "|4|5|6|=12", false, false, kBase + "|8|8|8|=8.000000;\n"},
      {"a complete record", "|4|5|6|=12;", false, false,
       kBase + "|4|5|6|=12;\n|8|8|8|=8.000000;\n"},
      {"a record of three keys", "|4|5|6||4|5|7||4|5|8|=2.5;", false, false,
       kBase + "|4|5|6||4|5|7||4|5|8|=2.5;\n|8|8|8|=8.000000;\n"},
      {"not a record as a line", "|4|5|6|=1 2;", false, true, ""},
      {"longer than readers hold", "|4|5|6|=" + std::string(kLongestReadLine, '0') + "5;", true,
       true, ""},
  };
  for (const auto& c : cases) {
    dir_.write(kStoreFileName, reference_disk(kBase + c.tail, kKey));
    ASSERT_TRUE(start(kKey, c.loose)) << c.what << ": " << error_;
    ino_t before = dir_.inode(kStoreFileName);
    ASSERT_TRUE(set("|8|8|8|=8;")) << c.what << ": " << error_;
    EXPECT_EQ(dir_.inode(kStoreFileName) != before, c.replaced) << c.what;
    EXPECT_EQ(disk(), c.replaced ? canonical_disk() : reference_disk(c.after, kKey)) << c.what;
    state saved = listed();
    ASSERT_TRUE(start()) << c.what << ": " << error_;
    EXPECT_TRUE(same_state(listed(), saved)) << c.what;
  }
}

// A file that loads but is not what a rewrite would write is appended to
// (or replaced, when its last line has no line feed) and then compacted.
TEST_F(StoreFileTest, NonCanonicalFileTakesSavesAndIsCompactedToCanonical) {
  struct loaded_case {
    const char* what;
    std::string plain;
    state entries;
  } cases[] = {
      {"short value text", "|1|2|3|=2.5;\n", {{{1, 2, 3}, 2.5}}},
      {"line end with 0x0D", "|1|2|3|=2.500000;\r\n", {{{1, 2, 3}, 2.5}}},
      {"two keys on a line", "|1|2|3||4|5|6|=7.000000;\n", {{{1, 2, 3}, 7.0}, {{4, 5, 6}, 7.0}}},
      {"a later line changes a value",
       "|1|2|3|=1.000000;\n|1|2|3|=2.000000;\n",
       {{{1, 2, 3}, 2.0}}},
      {"aliased keys with two values",
       "|0|10|0|=1.000000;\n|1|0|0|=2.000000;\n",
       {{{0, 10, 0}, 2.0}, {{1, 0, 0}, 2.0}}},
      // The next two load only as loose records: the start-up check refuses them.
      {"a stray line", "|1|2|3|=1.000000;\nx\n", {{{1, 2, 3}, 1.0}}},
      {"no final line feed", "|1|2|3|=1.000000;", {{{1, 2, 3}, 1.0}}},
      {"a line longer than 254 characters is read whole",
       "|1|2|3|=" + std::string(246, ' ') + "1;\n",
       {{{1, 2, 3}, 1.0}}},
  };
  for (const loaded_case& c : cases) {
    dir_.write(kStoreFileName, reference_disk(c.plain, kKey));
    bool loose = first_bad_line(c.plain) != 0;
    EXPECT_EQ(start(kKey, false), !loose) << c.what << ": " << error_;
    ASSERT_TRUE(start(kKey, loose)) << c.what << ": " << error_;
    EXPECT_TRUE(same_state(listed(), c.entries)) << c.what;
    ASSERT_TRUE(set("|8|8|8|=8;")) << error_;
    settle();
    EXPECT_EQ(disk(), canonical_disk()) << c.what;
  }
}

// Load reads in chunks: a 0x0D 0x0A pair split by a chunk's end is still one
// byte, and a rewrite larger than a chunk is ciphered as one stream.
TEST_F(StoreFileTest, FileLargerThanAChunkLoadsAndIsRewrittenWhole) {
  // "|" XOR "v" is 0x0A: most bars become pairs on disk.
  constexpr const char kBarsToLineFeeds[] = "vvvvvvvvw";
  state generated;
  std::string lines;
  for (int32_t i = 0; lines.size() < kChunkBytes + 1000; ++i) {
    entry e{{i % 10, i / 10 % 10, i / 100}, i % 1000 + 0.25};
    generated.push_back(e);
    lines += reference_plain({e});
  }
  // First lines with more digits in a value each time, until a pair starts
  // at the last byte of the first chunk; the file stays canonical.
  state expected;
  std::string disk_bytes;
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 3 * 39) << "no first lines put a pair at the end of the chunk";
    expected = {{{0, 0, -1}, static_cast<float>(std::pow(10.0, tries % 39))}};
    for (int32_t more = 2; more <= 1 + tries / 39; ++more) expected.push_back({{0, 0, -more}, 1.0});
    disk_bytes = reference_disk(reference_plain(expected) + lines, kBarsToLineFeeds);
    if (disk_bytes.substr(kChunkBytes - 1, 2) == "\r\n") break;
  }
  expected.insert(expected.end(), generated.begin(), generated.end());
  dir_.write(kStoreFileName, disk_bytes);
  ASSERT_TRUE(start(kBarsToLineFeeds)) << error_;
  EXPECT_TRUE(same_state(listed(), expected));
  // Read as canonical, so a new key is appended, after the right number of
  // plain bytes.
  ino_t before = dir_.inode(kStoreFileName);
  ASSERT_TRUE(set("|9|9|99999|=8;")) << error_;
  expected.push_back({{9, 9, 99999}, 8.0});
  EXPECT_EQ(dir_.inode(kStoreFileName), before);
  EXPECT_TRUE(same_bytes(disk(), reference_disk(reference_plain(expected), kBarsToLineFeeds)));
  // A change is appended; the compaction writes a file longer than a chunk.
  ASSERT_TRUE(set("|0|0|-1|=3;")) << error_;
  expected[0].value = 3.0;
  EXPECT_EQ(dir_.inode(kStoreFileName), before);
  settle();
  EXPECT_NE(dir_.inode(kStoreFileName), before);
  EXPECT_TRUE(same_bytes(disk(), reference_disk(reference_plain(expected), kBarsToLineFeeds)));
}

TEST_F(StoreFileTest, UnusableFileRefusesTheStartAndIsLeftAsItIs) {
  const std::string kNotAStore = "this is not a store file\n";
  struct refusal {
    const char* what;
    const char* key;
    std::string content;  // empty: a directory in the file's place
    const char* says;
  } cases[] = {
      {"wrong key", kKey, kFixtureDisk, "not the one it was written with"},
      {"not a store file", kFixtureKey, kNotAStore, "or it is not a store file"},
      {"a directory", kKey, "", "cannot read db.qeldb: not a regular file"},
  };
  for (const refusal& c : cases) {
    std::filesystem::remove_all(dir_.file(kStoreFileName));
    if (c.content.empty()) {
      std::filesystem::create_directory(dir_.file(kStoreFileName));
      dir_.write("db.qeldb/inside", "x");
    } else {
      dir_.write(kStoreFileName, c.content);
    }
    EXPECT_FALSE(start(c.key)) << c.what;
    EXPECT_NE(error_.find(c.says), std::string::npos) << c.what << ": " << error_;
    EXPECT_EQ(error_.find(c.key), std::string::npos) << c.what << ": the key is never shown";
    EXPECT_EQ(error_.find('\n'), std::string::npos) << c.what;
    if (c.content.empty()) {
      EXPECT_EQ(dir_.read("db.qeldb/inside"), "x") << c.what;
    } else {
      EXPECT_EQ(disk(), c.content) << c.what;
    }
  }
}

TEST_F(StoreFileTest, StartRemovesStaleFilesAndMissingOrEmptyFileIsAnEmptyStore) {
  dir_.write(kPlainWorkFileName, "|1|2|3|=2.500000;\n");
  dir_.write("db.qeldb.tmp", "left by a killed save");
  ASSERT_TRUE(start()) << error_;
  EXPECT_EQ(store::key_count(), 0);
  EXPECT_FALSE(dir_.exists(kPlainWorkFileName));
  EXPECT_FALSE(dir_.exists("db.qeldb.tmp"));
  EXPECT_FALSE(dir_.exists(kStoreFileName));

  dir_.write(kStoreFileName, "");
  ASSERT_TRUE(start()) << error_;
  EXPECT_EQ(store::key_count(), 0);
  ASSERT_TRUE(set("|1|2|3|=2.5;")) << error_;
  EXPECT_EQ(disk(), reference_disk("|1|2|3|=2.500000;\n", kKey));
}

TEST_F(StoreFileTest, AliasedKeysAndValuesWithoutFixedFormSurviveARestart) {
  ASSERT_TRUE(start()) << error_;
  for (const char* record :
       {"|0|10|0|=4;", "|1|0|0|=5;", "|0|0|1|=inf;", "|0|0|2|=-inf;", "|0|0|3|=nan;",
        "|0|0|4|=-nan;", "|0|0|5|=0.0000004;", "|0|0|6|=1e39;"}) {
    ASSERT_TRUE(set(record)) << record << ": " << error_;
  }
  state expected = {{{0, 10, 0}, 5.0}, {{1, 0, 0}, 5.0},   {{0, 0, 1}, kInf}, {{0, 0, 2}, -kInf},
                    {{0, 0, 3}, kNaN}, {{0, 0, 4}, -kNaN}, {{0, 0, 5}, 0.0},  {{0, 0, 6}, kInf}};
  ASSERT_TRUE(start()) << error_;
  EXPECT_TRUE(same_state(listed(), expected));
  settle();
  EXPECT_EQ(disk(), reference_disk(reference_plain(expected), kKey));
}

// Each set request that changes something is one appended line holding its
// distinct keys and its value, however many keys it names; the first line
// into an empty file replaces it; one that changes nothing touches nothing.
TEST_F(StoreFileTest, SaveAppendsOneLinePerRequestThatChangesSomething) {
  enum class change { untouched, appended, replaced };
  struct step {
    const char* record;
    change expected;
    const char* line;  // the appended line
  } steps[] = {
      {"|1|2|3|=1;", change::replaced, ""},  // the first line: a new file
      {"|1|2|3|=1;", change::untouched, ""},
      {"|0|0|-1001|=1;", change::untouched, ""},  // outside the table: stores nothing
      {"|1|2|4|=2;", change::appended, "|1|2|4|=2.000000;\n"},
      {"|1|2|3|=3;", change::appended, "|1|2|3|=3.000000;\n"},
      {"|7|7|7||7|7|8|=1;", change::appended, "|7|7|7||7|7|8|=1.000000;\n"},
      {"|7|7|7||7|7|7|=2.5;", change::appended, "|7|7|7|=2.500000;\n"},  // one key, twice
      {"|1|0|0|=1;", change::appended, "|1|0|0|=1.000000;\n"},
      {"|0|10|0|=2;", change::appended, "|0|10|0|=2.000000;\n"},  // aliases the one before
      {"|0|10|0|=2;|4|4|4|", change::appended, "|0|10|0||4|4|4|=2.000000;\n"},
      {"|1|1|1||2|2|2||3|3|3|=5;", change::appended, "|1|1|1||2|2|2||3|3|3|=5.000000;\n"},
      {"|1|1|1||9|9|9||2|2|2||1|1|1|=4;", change::appended, "|1|1|1||9|9|9||2|2|2|=4.000000;\n"},
      {"|0|0|-1001||1|1|1|=6;", change::appended, "|1|1|1|=6.000000;\n"},
  };
  ASSERT_TRUE(start()) << error_;
  std::string plain;
  for (const step& s : steps) {
    ino_t before = dir_.inode(kStoreFileName);
    if (s.expected == change::untouched) {
      // Succeeds although every file step would fail: nothing is done.
      set_fault_hook([](file_step) { return EIO; });
    }
    ASSERT_TRUE(set(s.record)) << s.record << ": " << error_;
    set_fault_hook(nullptr);
    ino_t after = dir_.inode(kStoreFileName);
    EXPECT_EQ(after != before, s.expected == change::replaced) << s.record;
    if (s.expected == change::replaced) plain = reference_plain(listed());
    plain += s.line;
    EXPECT_EQ(disk(), reference_disk(plain, kKey)) << s.record;
  }
  state saved = listed();
  ASSERT_TRUE(start()) << error_;
  EXPECT_TRUE(same_state(listed(), saved));
  settle();
  EXPECT_EQ(disk(), canonical_disk());
}

// A journal-shaped file loads to the store its lines make: a later line
// replaces a value, keys are listed in the order they first appear, aliased
// keys share one value, a line may set several keys.
TEST_F(StoreFileTest, JournalShapedFileLoadsToTheStoreItsLinesMake) {
  struct journal_case {
    const char* what;
    std::string plain;
    state entries;
  } cases[] = {
      {"the last value wins",
       "|1|2|3|=1.000000;\n|4|5|6|=2.000000;\n|1|2|3|=3.000000;\n|1|2|3|=4.000000;\n",
       {{{1, 2, 3}, 4.0}, {{4, 5, 6}, 2.0}}},
      {"order of first appearance",
       "|4|5|6|=1.000000;\n|1|2|3||4|5|6|=2.000000;\n|0|0|7|=3.000000;\n",
       {{{4, 5, 6}, 2.0}, {{1, 2, 3}, 2.0}, {{0, 0, 7}, 3.0}}},
      {"aliased keys",
       "|1|0|0|=1.000000;\n|0|10|0|=2.000000;\n|1|0|0|=5.000000;\n",
       {{{1, 0, 0}, 5.0}, {{0, 10, 0}, 5.0}}},
      {"several keys on a line, a cut request dropped",
       "|1|1|1|=1.000000;\n|2|2|2||3|3|3|=-2.500000;\n|2|2|2||3|3|3|=9",
       {{{1, 1, 1}, 1.0}, {{2, 2, 2}, -2.5}, {{3, 3, 3}, -2.5}}},
  };
  for (const journal_case& c : cases) {
    std::string bytes = reference_disk(c.plain, kKey);
    dir_.write(kStoreFileName, bytes);
    ASSERT_TRUE(start()) << c.what << ": " << error_;
    EXPECT_TRUE(same_state(listed(), c.entries)) << c.what;
    EXPECT_FALSE(file_->canonical()) << c.what;
    EXPECT_EQ(disk(), bytes) << c.what << ": load changes nothing";
    settle();
    EXPECT_EQ(disk(), canonical_disk()) << c.what;
  }
}

// The parallel loader gives what the sequential decoder gives, however the
// file is cut into chunks and however many threads parse them: the same
// keys, order, value bits, sizes and canonical flag.
TEST_F(StoreFileTest, ChunkedLoadGivesWhatTheDecoderGives) {
  std::string journal =
      reference_disk(reference_plain(kFixtureState) + "|1|2|3||7|7|7|=1.500000;\n|1|2|3|=2.5;\n\n" +
                         std::string(300, '|') + "=4;\n|0|0|-12|=-0.500000;",
                     kFixtureKey);
  // Lines longer than readers hold, one of them the tail.
  std::string long_lines =
      reference_disk(reference_plain(kFixtureState) + "|5|5|5|=" + std::string(5000, '1') + ";\n" +
                         "|5|5|6|=" + std::string(kLongestReadLine - 10, '0') +
                         "7;\n|5|5|7|=" + std::string(kLongestReadLine, '2') + ";",
                     kFixtureKey);
  for (const std::string& bytes : {kFixtureDisk, journal, long_lines}) {
    store::reset_store();
    store_decoder decoder{kFixtureKey};
    decoder.feed(bytes);
    decoded_file expected_file = decoder.finish();
    state expected = listed();
    dir_.write(kStoreFileName, bytes);
    for (size_t chunk : {1, 2, 3, 7, 19, 64, 100000}) {
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk) + ", " + std::to_string(threads) +
                     " threads");
        store::reset_store();
        FILE* file = std::fopen(dir_.file(kStoreFileName).c_str(), "rb");
        ASSERT_NE(file, nullptr);
        result<decoded_file> loaded =
            load_store(::fileno(file), bytes.size(), kFixtureKey, {chunk, threads, false});
        std::fclose(file);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        EXPECT_TRUE(same_state(listed(), expected));
        EXPECT_EQ(loaded->sizes.disk, expected_file.sizes.disk);
        EXPECT_EQ(loaded->sizes.plain, expected_file.sizes.plain);
        EXPECT_EQ(loaded->canonical, expected_file.canonical);
        EXPECT_EQ(loaded->lines, expected_file.lines);
        EXPECT_EQ(loaded->first_bad_line, expected_file.first_bad_line);
        EXPECT_EQ(loaded->tail.length, expected_file.tail.length);
        EXPECT_EQ(loaded->tail.bytes, expected_file.tail.bytes);
      }
    }
  }
}

// A failed save at any step reports the file and the reason, and the batch
// is taken back. Where the file was left as it was, the next save appends as
// if nothing had happened; where it may not hold the store's state (a
// replacement renamed whose directory sync failed), the next save replaces
// it, even one that changes nothing.
TEST_F(StoreFileTest, FailedSaveIsTakenBackAndTheNextSaveWritesWhatIsMissing) {
  const std::string kBase = reference_disk("|1|2|3|=1.000000;\n|1|2|4|=2.000000;\n", kKey);
  const struct {
    const char* what;
    bool empty_file;  // the first line into an empty file replaces it
    const char* record;
  } cases[] = {
      {"an append", false, "|1|2|5|=3;"},
      {"an append of three keys", false, "|1|2|3||1|2|6||1|2|7|=4;"},
      {"a replacement", true, "|1|2|5|=3;"},
  };
  for (const auto& c : cases) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 20) << c.what << " never saved";
      std::filesystem::remove(dir_.file(kStoreFileName));
      if (!c.empty_file) dir_.write(kStoreFileName, kBase);
      ASSERT_TRUE(start()) << error_;
      const state before = listed();
      int seen = 0;
      std::optional<file_step> failed;
      set_fault_hook([&](file_step s) {
        if (++seen != n) return 0;
        failed = s;
        return ENOSPC;
      });
      bool saved = set(c.record);
      set_fault_hook(nullptr);
      if (saved) {
        EXPECT_FALSE(failed);
        break;
      }
      SCOPED_TRACE(std::string(c.what) + ", failing step " + std::to_string(n));
      ASSERT_TRUE(failed) << error_;
      EXPECT_EQ(error_.rfind("cannot save db.qeldb: ", 0), 0u) << error_;
      EXPECT_NE(error_.find(std::strerror(ENOSPC)), std::string::npos) << error_;
      EXPECT_EQ(error_.find('\n'), std::string::npos) << error_;
      EXPECT_TRUE(same_state(listed(), before));
      bool renamed = *failed == file_step::sync_directory;
      if (!renamed) {
        EXPECT_EQ(disk(), c.empty_file ? std::nullopt : std::optional(kBase));
      }
      EXPECT_FALSE(dir_.exists("db.qeldb.tmp"));
      ino_t failed_inode = dir_.inode(kStoreFileName);
      ASSERT_TRUE(set("|0|0|-1001|=1;")) << error_;  // outside the table: stores nothing
      if (renamed) {
        EXPECT_NE(dir_.inode(kStoreFileName), failed_inode);
        EXPECT_EQ(disk(), canonical_disk());
      } else {
        EXPECT_EQ(disk(), c.empty_file ? std::nullopt : std::optional(kBase));
      }
      ASSERT_TRUE(set(c.record)) << error_;
      if (!c.empty_file && !renamed) {
        EXPECT_EQ(dir_.inode(kStoreFileName), failed_inode) << "appended";
      }
      state saved_state = listed();
      ASSERT_TRUE(start()) << error_;
      EXPECT_TRUE(same_state(listed(), saved_state));
    }
  }
}

// An append needs the file as it was left; one cut or removed meanwhile is
// replaced whole instead.
TEST_F(StoreFileTest, FileChangedBehindTheServersBackIsReplacedWhole) {
  ASSERT_TRUE(start()) << error_;
  ASSERT_TRUE(set("|1|2|3|=1;")) << error_;
  dir_.write(kStoreFileName, disk()->substr(0, 5));
  ASSERT_TRUE(set("|1|2|4|=2;")) << error_;
  EXPECT_EQ(disk(), canonical_disk());
  std::filesystem::remove(dir_.file(kStoreFileName));
  ASSERT_TRUE(set("|1|2|5|=3;")) << error_;
  EXPECT_EQ(disk(), canonical_disk());
}

TEST_F(StoreFileTest, AppendThatCannotBeUndoneStillLeavesALoadableFile) {
  const state kBefore = {{{1, 2, 3}, 1.0}, {{1, 2, 4}, 2.0}};
  const state kAfter = {{{1, 2, 3}, 1.0}, {{1, 2, 4}, 2.0}, {{1, 2, 5}, 3.0}};
  // Open and write succeed, then the sync and every step of cutting back fail.
  dir_.write(kStoreFileName, reference_disk(reference_plain(kBefore), kKey));
  ASSERT_TRUE(start()) << error_;
  int seen = 0;
  set_fault_hook([&](file_step) { return ++seen >= 3 ? EIO : 0; });
  EXPECT_FALSE(set("|1|2|5|=3;"));
  set_fault_hook(nullptr);
  EXPECT_NE(error_.find("cutting it back failed"), std::string::npos) << error_;
  // A restart now would find the state before or after the request.
  state loaded = kBefore;
  {
    store_decoder decoder{kKey};
    store::reset_store();
    decoder.feed(*disk());
    decoder.finish();
    loaded = listed();
    store::reset_store();
    for (const entry& e : kBefore) store::set_value(e.key, e.value);
  }
  EXPECT_TRUE(same_state(loaded, kBefore) || same_state(loaded, kAfter));
  // With no set meanwhile, the file is written again from the store (which
  // took the request back) on the retry schedule.
  store_file::clock::time_point when = file_->next_tick();
  EXPECT_LT(when, store_file::clock::now() + std::chrono::seconds(3));
  file_->tick(std::max(when, store_file::clock::now()));
  finish_background();
  EXPECT_TRUE(file_->canonical());
  EXPECT_EQ(disk(), canonical_disk());
  ASSERT_TRUE(start()) << error_;
  EXPECT_TRUE(same_state(listed(), kBefore));
  ASSERT_TRUE(set("|1|2|6|=4;")) << error_;
  EXPECT_EQ(disk(), canonical_disk());
}

}  // namespace
}  // namespace persist

namespace persist {
namespace {

// Saves made while a compaction runs go to the live file and then into the
// new one, at the new file's offsets; after idle, the file is canonical. The
// changes recorded for replicas say where the compaction began, in order
// with the appends, and its replacement names that place and the new file's
// crc64.
TEST_F(StoreFileTest, SetsDuringACompactionEndUpInTheNewFile) {
  ASSERT_TRUE(start()) << error_;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(set("|1|1|" + std::to_string(i % 7) + "|=" + std::to_string(i) + ";")) << error_;
  }
  file_->record_changes(true);
  uint64_t begun_at = file_->disk_size();
  // The child takes the hook along: its writes wait, so the sets below come
  // while it runs.
  set_fault_hook([](file_step step) {
    if (step == file_step::write) ::usleep(100'000);
    return 0;
  });
  file_->tick(store_file::clock::now() + std::chrono::hours(1));
  set_fault_hook(nullptr);
  ASSERT_GE(file_->background_fd(), 0) << "a compaction runs";
  ino_t live = dir_.inode(kStoreFileName);
  for (const char* record : {"|1|1|1|=100;", "|9|9|9|=1;", "|1|1|2||1|1|3|=7;"}) {
    ASSERT_TRUE(set(record)) << error_;
    store::applied_set applied = store::apply_set_request(record);  // the same again: no change
    EXPECT_FALSE(applied.effect.listed_values_changed);
  }
  EXPECT_EQ(dir_.inode(kStoreFileName), live);
  finish_background();
  EXPECT_NE(dir_.inode(kStoreFileName), live);
  EXPECT_FALSE(dir_.exists(kCompactionFileName));
  using change = store_file::file_change;
  std::vector<change> changes;
  file_->take_changes(&changes);
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_EQ(changes[0].what, change::kind::compaction_begun);
  EXPECT_EQ(changes[0].offset, begun_at);
  EXPECT_EQ(changes[1].what, change::kind::append);
  EXPECT_EQ(changes[1].offset, begun_at);
  EXPECT_EQ(changes[4].what, change::kind::replace);
  EXPECT_TRUE(changes[4].compaction);
  EXPECT_EQ(changes[4].offset, begun_at);
  std::optional<std::string> compacted = disk();
  ASSERT_TRUE(compacted);
  EXPECT_EQ(changes[4].size, compacted->size());
  EXPECT_EQ(changes[4].checksum, crc64(0, *compacted));
  state now = listed();
  ASSERT_TRUE(start()) << error_;
  EXPECT_TRUE(same_state(listed(), now));
  EXPECT_FALSE(file_->canonical());  // the lines saved meanwhile follow the canonical part
  settle();
  EXPECT_EQ(disk(), canonical_disk());
  EXPECT_TRUE(file_->canonical());
  EXPECT_EQ(file_->next_tick(), store_file::clock::time_point::max());
}

// A compaction that fails at any of its steps (in the child or after it)
// leaves the live file as it was, loadable with every save, removes its own
// file, and a later one succeeds. A full replacement meanwhile cancels it.
TEST_F(StoreFileTest, FailedOrCancelledCompactionLeavesTheLiveFile) {
  for (file_step failing : {file_step::open, file_step::write, file_step::sync, file_step::close,
                            file_step::rename, file_step::sync_directory}) {
    SCOPED_TRACE("failing step " + std::to_string(static_cast<int>(failing)));
    std::filesystem::remove(dir_.file(kStoreFileName));
    ASSERT_TRUE(start()) << error_;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(set("|2|2|2|=" + std::to_string(i) + ";")) << error_;
    // The child's writes also wait a little, so that the set below comes
    // while it runs and the steps after it meet the fault.
    auto fail = [failing](file_step step) {
      if (step == failing) return ENOSPC;
      if (step == file_step::write) ::usleep(50'000);
      return 0;
    };
    set_fault_hook(fail);  // the child takes the hook along
    file_->tick(store_file::clock::now() + std::chrono::hours(1));
    set_fault_hook(nullptr);
    ASSERT_TRUE(set("|3|3|3|=3;")) << error_;  // while it runs
    set_fault_hook(fail);
    finish_background();
    set_fault_hook(nullptr);
    EXPECT_FALSE(dir_.exists(kCompactionFileName));
    // Renamed over the file, only its directory sync failed: the file is
    // canonical, but its rename is not known to be durable yet.
    bool renamed = failing == file_step::sync_directory;
    EXPECT_EQ(file_->canonical(), renamed);
    // Tried again on its schedule (after about 2 s), with no set meanwhile.
    store_file::clock::time_point when = file_->next_tick();
    EXPECT_GT(when, store_file::clock::now());
    EXPECT_LT(when, store_file::clock::now() + std::chrono::seconds(3));
    file_->tick(when);
    finish_background();
    EXPECT_TRUE(file_->canonical());
    EXPECT_EQ(file_->next_tick(), store_file::clock::time_point::max());
    EXPECT_EQ(disk(), canonical_disk());
    state saved = listed();
    ASSERT_TRUE(start()) << error_;
    EXPECT_TRUE(same_state(listed(), saved));
  }
  // Cancelled by a replacement: the file was changed behind its back.
  ASSERT_TRUE(set("|2|2|2|=100;")) << error_;
  file_->tick(store_file::clock::now() + std::chrono::hours(1));
  ASSERT_GE(file_->background_fd(), 0);
  dir_.write(kStoreFileName, disk()->substr(0, 7));
  ASSERT_TRUE(set("|4|4|4||5|5|5||6|6|6|=4;")) << error_;
  EXPECT_EQ(file_->background_fd(), -1);
  EXPECT_FALSE(dir_.exists(kCompactionFileName));
  EXPECT_EQ(disk(), canonical_disk());
}

// A file written under one key, started under a key that differs in one
// letter, is refused before anything is stored back, and left as it is.
TEST_F(StoreFileTest, KeyOffByOneLetterIsRefusedAndTheFileLeftAsItIs) {
  state forty;
  for (int32_t i = 0; i < 40; ++i) forty.push_back({{i % 10, i / 10, i * 37}, i * 0.75 - 7});
  struct file_case {
    const char* what;
    std::string plain;
    state entries;
  } cases[] = {
      {"40 keys", reference_plain(forty), forty},
      // One line alone can decipher to a record under some wrong key; three
      // saves of one key, as the journal holds them, cannot.
      {"1 key",
       "|7|8|34158|=80241.562500;\n|7|8|34158|=74206.593750;\n|7|8|34158|=-27197.115234;\n",
       {{{7, 8, 34158}, static_cast<float>(-27197.115234)}}},
      {"long values", "", {{{1, 2, 33}, 3.0e38f}, {{5, 0, 12}, -1.5e37f}, {{0, 0, 1}, 16777216.0}}},
  };
  for (file_case& c : cases) {
    if (c.plain.empty()) c.plain = reference_plain(c.entries);
    const std::string bytes = reference_disk(c.plain, kKey);
    dir_.write(kStoreFileName, bytes);
    int refused = 0;
    for (size_t position = 0; position < std::strlen(kKey); ++position) {
      for (char letter = 'a'; letter <= 'z'; ++letter) {
        std::string wrong = kKey;
        if (wrong[position] == letter) continue;
        wrong[position] = letter;
        EXPECT_FALSE(start(wrong.c_str())) << c.what << " under " << position << letter;
        EXPECT_NE(error_.find("not the one it was written with"), std::string::npos)
            << c.what << ": " << error_;
        refused += 1;
      }
    }
    EXPECT_EQ(refused, 9 * 25);
    EXPECT_EQ(disk(), bytes) << c.what;
    ASSERT_TRUE(start()) << c.what << ": " << error_;
    EXPECT_TRUE(same_state(listed(), c.entries)) << c.what;
  }
}

// A read-only store: the missing plain work file is no reason to refuse the
// start, a present one is; saves fail with the system's reason.
TEST_F(StoreFileTest, ReadOnlyStoreStartsAndEverySaveFails) {
  auto read_only = [](file_step) { return EROFS; };
  set_fault_hook(read_only);
  EXPECT_TRUE(start()) << error_;
  dir_.write(kPlainWorkFileName, "|1|2|3|=2.500000;\n");
  EXPECT_FALSE(start());
  EXPECT_EQ(error_,
            "cannot remove db, a plain copy of the store left by an older installation: "
            "Read-only file system");
  set_fault_hook(nullptr);
  ASSERT_TRUE(start()) << error_;
  ASSERT_TRUE(set("|1|2|3|=1;")) << error_;
  const std::optional<std::string> before = disk();
  set_fault_hook(read_only);
  for (const char* record : {"|1|2|4|=2;", "|1|2|3|=5;", "|7|7|7||8|8|8||9|9|9|=1;"}) {
    EXPECT_FALSE(set(record)) << record;
    EXPECT_EQ(error_.rfind("cannot save db.qeldb: ", 0), 0u) << error_;
    EXPECT_NE(error_.find("Read-only file system"), std::string::npos) << error_;
  }
  EXPECT_EQ(disk(), before);
}

}  // namespace
}  // namespace persist
