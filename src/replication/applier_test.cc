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
