#include "replication/applier.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "persist/cipher.h"
#include "store/durable_view.h"
#include "store/store.h"

namespace replication {
namespace {

using namespace std::string_literals;

constexpr const char* kKey = "qwertyuio";

std::string disk_of(std::string_view plain, uint64_t plain_offset = 0,
                    std::string_view key = kKey) {
  std::string disk;
  persist::encipher(plain, key, plain_offset, &disk);
  return disk;
}

std::optional<std::string> file_bytes(const temp_dir& dir) {
  std::ifstream in(dir.file("db.qeldb"), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

message_header header(message_type type, uint64_t number, size_t payload = 0) {
  return {type, number, static_cast<uint32_t>(payload)};
}

status append(applier& to, uint64_t offset, std::string_view bytes) {
  return to.take(header(message_type::append, offset, bytes.size()), bytes);
}

class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::reset_store();
    store::reset_durable_view();
  }
  void TearDown() override {
    store::reset_store();
    store::reset_durable_view();
  }
  temp_dir dir_{"applier-test"};
};

// The primary's bytes in pieces split anywhere, a rendered line feed's two
// bytes included: the file is those bytes, its position their length and
// checksum, and each value is seen (in the durable view) only once synced.
TEST_F(ApplierTest, AppendsThePrimarysBytesAndPublishesOnlyOnceDurable) {
  // Under this key every "0" enciphers to 0x0A (written 0x0D 0x0A) and every
  // "7" to a 0x0D of its own.
  constexpr const char* kColons = "::::";
  std::string plain;
  for (int i = 0; i < 40; ++i)
    plain += "|1|2|" + std::to_string(i) + "|=" + std::to_string(i) + ".500000;\n";
  plain += "|7|0|7|=70.000000;\n";
  std::string disk = disk_of(plain, 0, kColons);
  ASSERT_NE(disk.find("\r\n"), std::string::npos);
  ASSERT_NE(disk.find("\r\r"), std::string::npos);
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{64}, disk.size()}) {
    SCOPED_TRACE(piece);
    SetUp();
    temp_dir dir("applier-test");
    applier to(dir.path(), kColons);
    ASSERT_TRUE(to.open(0).ok());
    for (size_t at = 0; at < disk.size(); at += piece) {
      ASSERT_TRUE(append(to, at, std::string_view(disk).substr(at, piece)).ok());
    }
    EXPECT_EQ(store::durable_value({1, 2, 39}), 0.0);  // written, not yet synced
    ASSERT_TRUE(to.make_durable().ok());
    EXPECT_EQ(store::durable_value({1, 2, 39}), 39.5);
    EXPECT_EQ(store::durable_value({1, 2, 0}), 0.5);
    EXPECT_EQ(store::durable_value({7, 0, 7}), 70.0);
    EXPECT_EQ(store::key_count(), 41);
    EXPECT_EQ(file_bytes(dir), disk);
    EXPECT_EQ(to.at(), (position{0, disk.size(), crc64(0, disk)}));
  }
}

// A file opened again knows its position, and a cut append (killed while it
// was written) is completed by the rest of the primary's bytes.
TEST_F(ApplierTest, GoesOnFromAFileThatEndsInTheMiddleOfALine) {
  std::string disk = disk_of("|1|1|1|=1.000000;\n|1|1|2|=2.000000;\n");
  size_t cut = disk.size() - 7;
  {
    applier to(dir_.path(), kKey);
    ASSERT_TRUE(to.open(0).ok());
    ASSERT_TRUE(append(to, 0, std::string_view(disk).substr(0, cut)).ok());
    ASSERT_TRUE(to.make_durable().ok());
  }
  store::reset_store();
  store::set_value({1, 1, 1}, 1.0);  // what a load of that file gives
  applier again(dir_.path(), kKey);
  ASSERT_TRUE(again.open(0).ok());
  EXPECT_EQ(again.at(), (position{0, cut, crc64(0, std::string_view(disk).substr(0, cut))}));
  ASSERT_TRUE(append(again, cut, std::string_view(disk).substr(cut)).ok());
  ASSERT_TRUE(again.make_durable().ok());
  EXPECT_EQ(store::durable_value({1, 1, 2}), 2.0);
  EXPECT_EQ(file_bytes(dir_), disk);
}

// The primary cut a cut append back to its last line feed: the replica cuts
// there too; bytes that leave a gap or start anywhere else are refused, and
// ask for a full copy.
TEST_F(ApplierTest, FollowsACutBackToTheLastLineFeedAndRefusesAnyOtherMisfit) {
  std::string first = "|1|1|1|=1.000000;\n";
  std::string disk = disk_of(first);
  std::string cut_part = disk_of("|1|1|2|=", first.size());
  applier to(dir_.path(), kKey);
  ASSERT_TRUE(to.open(0).ok());
  ASSERT_TRUE(append(to, 0, disk + cut_part).ok());
  ASSERT_TRUE(to.make_durable().ok());
  std::string second = disk_of("|1|1|3|=3.000000;\n", first.size());
  ASSERT_TRUE(append(to, disk.size(), second).ok());
  ASSERT_TRUE(to.make_durable().ok());
  EXPECT_EQ(file_bytes(dir_), disk + second);
  EXPECT_EQ(store::durable_value({1, 1, 3}), 3.0);
  EXPECT_EQ(to.at().checksum, crc64(0, disk + second));
  EXPECT_FALSE(to.full_copy_wanted());

  uint64_t end = disk.size() + second.size();
  EXPECT_FALSE(append(to, end + 1, "x").ok());  // a gap
  EXPECT_TRUE(to.full_copy_wanted());
  applier other(dir_.path(), kKey);
  ASSERT_TRUE(other.open(0).ok());
  EXPECT_FALSE(append(other, 3, "x").ok());  // inside a line
  EXPECT_TRUE(other.full_copy_wanted());
  EXPECT_EQ(file_bytes(dir_), disk + second);
}

// A full copy takes the file's place once complete: the store is what the
// copy holds, and keys only the old file had read 0 again. A copy under
// another key is refused and the file stays as it was.
TEST_F(ApplierTest, AFullCopyReplacesTheFileAndTheStoreAndOneUnderAnotherKeyIsRefused) {
  std::string old_disk = disk_of("|9|9|9|=9.000000;\n");
  applier to(dir_.path(), kKey);
  ASSERT_TRUE(to.open(0).ok());
  ASSERT_TRUE(append(to, 0, old_disk).ok());
  ASSERT_TRUE(to.make_durable().ok());
  ASSERT_EQ(store::durable_value({9, 9, 9}), 9.0);

  std::string foreign = disk_of("|4|4|4|=4.000000;\n", 0, "zzzzzzzzz");
  ASSERT_TRUE(to.take(header(message_type::copy, foreign.size()), {}).ok());
  EXPECT_FALSE(append(to, 0, foreign).ok());
  EXPECT_EQ(file_bytes(dir_), old_disk);
  EXPECT_EQ(store::durable_value({9, 9, 9}), 9.0);

  std::string copy = disk_of("|4|4|4|=4.000000;\n|4|4|5|=5.000000;\n");
  ASSERT_TRUE(to.take(header(message_type::copy, copy.size()), {}).ok());
  ASSERT_TRUE(append(to, 0, std::string_view(copy).substr(0, 10)).ok());
  EXPECT_EQ(file_bytes(dir_), old_disk);  // not before it is complete
  ASSERT_TRUE(append(to, 10, std::string_view(copy).substr(10)).ok());
  EXPECT_TRUE(to.take_copy_done());
  EXPECT_EQ(file_bytes(dir_), copy);
  EXPECT_EQ(store::durable_value({4, 4, 5}), 5.0);
  EXPECT_EQ(store::durable_value({9, 9, 9}), 0.0);
  EXPECT_EQ(store::key_count(), 2);
  EXPECT_EQ(to.at(), (position{0, copy.size(), crc64(0, copy)}));
}

// Bytes that do not read as records under the replica's key are not
// written, and the replica stays where it was.
TEST_F(ApplierTest, RefusesBytesThatAreNotRecordsUnderItsKey) {
  std::string good = disk_of("|1|1|1|=1.000000;\n");
  applier to(dir_.path(), kKey);
  ASSERT_TRUE(to.open(0).ok());
  ASSERT_TRUE(append(to, 0, good).ok());
  ASSERT_TRUE(to.make_durable().ok());
  position before = to.at();
  std::string foreign = disk_of("|2|2|2|=2.000000;\n|2|2|3|=3.000000;\n", 0, "zzzzzzzzz");
  EXPECT_FALSE(append(to, good.size(), foreign).ok());
  EXPECT_FALSE(to.full_copy_wanted());
  EXPECT_EQ(to.at(), before);
  EXPECT_EQ(file_bytes(dir_), good);
  // And it goes on with the primary's own bytes.
  std::string next = disk_of("|1|1|2|=2.000000;\n", std::string("|1|1|1|=1.000000;\n").size());
  ASSERT_TRUE(append(to, good.size(), next).ok());
  ASSERT_TRUE(to.make_durable().ok());
  EXPECT_EQ(store::durable_value({1, 1, 2}), 2.0);
  EXPECT_EQ(file_bytes(dir_), good + next);
}

// A compaction in step: at compaction_begins the replica's file is the
// primary's; its own compaction of that state, with the lines after it,
// takes the file's place only when it gives the primary's file (its size and
// checksum, as compacted says), and the stream goes on in the new file.
// Whatever differs (the checksum or the size the primary reports, lines kept
// past the bound, no beginning in the link) leaves the old file as it was,
// without the compaction's file beside it, and asks for a full copy. The
// line at the start may be held in part (a record without its line feed, or
// a cut append the primary cuts back): the new file is the same.
TEST_F(ApplierTest, CompactsInStepOnlyToThePrimarysFileAndOtherwiseAsksForAFullCopy) {
  enum class at_start { whole_lines, record_without_line_feed, cut_append };
  enum class primary_says { its_file, another_checksum, another_size };
  struct compaction_case {
    const char* name;
    at_start start;
    primary_says says;
    size_t most_kept;  // 0: the default
    bool begins;       // compaction_begins is sent
    bool in_step;
  };
  const std::vector<compaction_case> cases = {
      {"in step", at_start::whole_lines, primary_says::its_file, 0, true, true},
      {"from a record without its line feed", at_start::record_without_line_feed,
       primary_says::its_file, 0, true, true},
      {"from a cut append", at_start::cut_append, primary_says::its_file, 0, true, true},
      {"another checksum", at_start::whole_lines, primary_says::another_checksum, 0, true, false},
      {"another size", at_start::whole_lines, primary_says::another_size, 0, true, false},
      {"past the bound", at_start::whole_lines, primary_says::its_file, 20, true, false},
      {"not begun in the link", at_start::whole_lines, primary_says::its_file, 0, false, false},
  };
  const std::string journal = "|1|1|1|=1.000000;\n|1|1|2|=2.000000;\n|1|1|1|=3.000000;\n";
  const std::string after = "|1|1|3|=4.000000;\n|1|1|2|=5.000000;\n";
  // The canonical form of the state at the start (keys in the order first
  // set), then the lines after it: the primary's new file.
  const std::string compacted =
      disk_of("|1|1|1|=3.000000;\n|1|1|2|=2.000000;\n" + after);
  for (const compaction_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    temp_dir dir("applier-test");
    applier to(dir.path(), kKey);
    if (c.most_kept > 0) to.set_most_kept_bytes(c.most_kept);
    ASSERT_TRUE(to.open(0).ok());
    std::string before_plain = journal;
    if (c.start == at_start::record_without_line_feed) before_plain.pop_back();
    if (c.start == at_start::cut_append) before_plain += "|1|1|4|=";
    std::string before = disk_of(before_plain);
    ASSERT_TRUE(append(to, 0, before).ok());
    ASSERT_TRUE(to.make_durable().ok());
    if (c.begins) {
      ASSERT_TRUE(to.take(header(message_type::compaction_begins, before.size()), {}).ok());
    }
    // What the primary appends after the start.
    std::string next;
    uint64_t next_at = before.size();
    if (c.start == at_start::record_without_line_feed) {
      next = disk_of("\n" + after, before_plain.size());
    } else if (c.start == at_start::cut_append) {
      next_at = disk_of(journal).size();
      next = disk_of(after, journal.size());
    } else {
      next = disk_of(after, journal.size());
    }
    ASSERT_TRUE(append(to, next_at, next).ok());
    ASSERT_TRUE(to.make_durable().ok());
    std::string old_file = std::string(before).substr(0, next_at) + next;
    ASSERT_EQ(file_bytes(dir), old_file);

    uint64_t size = compacted.size() + (c.says == primary_says::another_size ? 1 : 0);
    uint64_t checksum = crc64(0, compacted) ^ (c.says == primary_says::another_checksum ? 1 : 0);
    std::string payload = encode_compacted({checksum, before.size()});
    status taken = to.take(header(message_type::compacted, size, payload.size()), payload);
    EXPECT_EQ(taken.ok(), c.in_step) << (taken.ok() ? "" : taken.message());
    EXPECT_EQ(to.take_compaction_done(), c.in_step);
    EXPECT_EQ(to.full_copy_wanted(), !c.in_step);
    EXPECT_FALSE(std::ifstream(dir.file("db.qeldb.compact")).good());
    EXPECT_EQ(store::durable_value({1, 1, 1}), 3.0);
    EXPECT_EQ(store::durable_value({1, 1, 2}), 5.0);
    EXPECT_EQ(store::durable_value({1, 1, 3}), 4.0);
    if (!c.in_step) {
      EXPECT_EQ(file_bytes(dir), old_file);
      EXPECT_EQ(to.at(), (position{0, old_file.size(), crc64(0, old_file)}));
      continue;
    }
    EXPECT_EQ(file_bytes(dir), compacted);
    EXPECT_EQ(to.at(), (position{0, compacted.size(), crc64(0, compacted)}));
    // The stream goes on in the new file.
    std::string more =
        disk_of("|1|1|5|=6.000000;\n", "|1|1|1|=3.000000;\n|1|1|2|=2.000000;\n"s.size() +
                                            after.size());
    ASSERT_TRUE(append(to, compacted.size(), more).ok());
    ASSERT_TRUE(to.make_durable().ok());
    EXPECT_EQ(store::durable_value({1, 1, 5}), 6.0);
    EXPECT_EQ(file_bytes(dir), compacted + more);
    EXPECT_EQ(to.at().checksum, crc64(0, compacted + more));
  }
}

// An older primary's epoch is refused; a newer one is stored beside the file.
TEST_F(ApplierTest, RefusesAnOlderEpochAndStoresANewerOne) {
  applier to(dir_.path(), kKey);
  ASSERT_TRUE(to.open(5).ok());
  EXPECT_FALSE(to.take(header(message_type::epoch, 4), {}).ok());
  EXPECT_FALSE(to.full_copy_wanted());
  ASSERT_TRUE(to.take(header(message_type::epoch, 5), {}).ok());
  ASSERT_TRUE(to.take(header(message_type::epoch, 7), {}).ok());
  EXPECT_EQ(to.at().epoch, 7u);
  result<uint64_t> stored = read_epoch(dir_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 7u);
}

}  // namespace
}  // namespace replication
