/*
 * Checks the checksum, the message encodings and the epoch file by round trips and by input that
 * must be refused. The round trips use values at the ends of their ranges, and the refused inputs
 * mostly differ from a valid one in a single respect, so a failure points at one check. Only the
 * epoch test touches the disk, in a temporary directory of its own.
 */
#include "replication/position.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace replication {
namespace {

TEST(Crc64, MatchesTheKnownCheckValueAndRollsForwardOverAnySplit) {
  EXPECT_EQ(crc64(0, ""), 0u);
  // The published check value of CRC-64/XZ, which ties crc64 to that variant; the round trips
  // alone would accept any consistent polynomial.
  EXPECT_EQ(crc64(0, "123456789"), 0x995DC9BBDF1939FAull);
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>((i * 131) ^ (i >> 3)));
  uint64_t whole = crc64(0, bytes);
  // 0 and 1000 leave one side empty, and 7, 8 and 9 fall on and around an 8-byte boundary.
  for (size_t split : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    SCOPED_TRACE(split);
    std::string_view view(bytes);
    EXPECT_EQ(crc64(crc64(0, view.substr(0, split)), view.substr(split)), whole);
  }
  // One bit anywhere changes it.
  for (size_t at : {size_t{0}, size_t{3}, size_t{512}, size_t{999}}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    EXPECT_NE(crc64(0, changed), whole) << at;
  }
}

TEST(Hello, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
  // Three unlike fields show a swapped order, the distinct offset bytes show a wrong byte order,
  // and the all-ones checksum has the high bit set in every byte.
  position at{3, 0x0102030405060708ull, ~uint64_t{0}};
  std::string hello = encode_hello(at);
  ASSERT_EQ(hello.size(), kHelloBytes);
  EXPECT_EQ(decode_hello(hello), at);
  // One byte short, one byte long and one wrong magic digit. The HTTP request is exactly 32 bytes,
  // so it passes the length test and is refused by the magic alone.
  const std::vector<std::string> refused = {
      "",
      hello.substr(0, 31),
      hello + "x",
      "QELREPL2" + hello.substr(8),
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n.....",
  };
  for (const std::string& bytes : refused) EXPECT_FALSE(decode_hello(bytes)) << bytes;
}

TEST(MessageHeader, ReadsBackEveryTypeAndPayloadAndRefusesUnknownTypesAndLongPayloads) {
  for (message_type type : {message_type::epoch, message_type::copy, message_type::append,
                            message_type::heartbeat, message_type::ack, message_type::sync,
                            message_type::synced, message_type::compaction_begins,
                            message_type::compacted}) {
    std::string out;
    // The bound itself is accepted; only a larger payload is refused.
    encode_header(type, 0xFEDCBA9876543210ull, kMostPayloadBytes, &out);
    ASSERT_EQ(out.size(), kHeaderBytes);
    std::optional<message_header> header = decode_header(out);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, type);
    EXPECT_EQ(header->number, 0xFEDCBA9876543210ull);
    EXPECT_EQ(header->payload, kMostPayloadBytes);
  }
  std::string unknown;
  encode_header(message_type::append, 1, 1, &unknown);
  // Only the type byte changes, so the refusal can come from nothing else.
  unknown[0] = 'Z';
  EXPECT_FALSE(decode_header(unknown));
  std::string too_long;
  encode_header(message_type::append, 1, 1, &too_long);
  // Byte 9 is the highest of the four length bytes, after the type and the 8-byte number, so the
  // length becomes 0x7F000001.
  too_long[9] = 0x7F;  // a payload length far over the bound
  EXPECT_FALSE(decode_header(too_long));
  // A compacted message's payload: the checksum, then where it began.
  std::string payload = encode_compacted({0x0123456789ABCDEFull, 77});
  ASSERT_EQ(payload.size(), kCompactedBytes);
  std::optional<compacted_file> compacted = decode_compacted(payload);
  ASSERT_TRUE(compacted);
  EXPECT_EQ(compacted->checksum, 0x0123456789ABCDEFull);
  EXPECT_EQ(compacted->begun_at, 77u);
  // 17 bytes, then 15: the length must match exactly, with no tail ignored.
  EXPECT_FALSE(decode_compacted(payload + "x"));
  EXPECT_FALSE(decode_compacted(payload.substr(1)));
}

TEST(Announcement, ReadsBackWhatWasWrittenAndIgnoresWordsItDoesNotKnow) {
  // Includes both ends of the port range, 1 and 65535, and a client port of 0 beside a TLS port,
  // which must not move into first place.
  for (announcement said : {announcement{7000, false, 0}, announcement{7000, true, 0},
                            announcement{7000, false, 7443}, announcement{1, true, 65535},
                            announcement{0, false, 7443}}) {
    EXPECT_EQ(decode_announcement(encode_announcement(said)), said) << encode_announcement(said);
  }
  struct read_case {
    const char* payload;
    announcement expected;
  };
  // Text that encode_announcement would not write itself is here too. "70000 prompt" shows that a
  // bad port does not stop the words after it from being read.
  const read_case cases[] = {
      {"7000", {7000, false, 0}},                  // a primary without TLS
      {"7000 prompt", {7000, true, 0}},            // ... waiting for acknowledgements
      {"7000 prompt tls=7443", {7000, true, 7443}},
      {"7000 later tls=7443 more", {7000, false, 7443}},  // unknown words are skipped
      {"", {0, false, 0}},
      {"70000 prompt", {0, true, 0}},              // out of range: no port
      {"7000 tls=x", {7000, false, 0}},
      {"7000 tls=", {7000, false, 0}},
      {"-1 tls=0", {0, false, 0}},
      {"7000x", {0, false, 0}},
  };
  for (const read_case& c : cases) {
    EXPECT_EQ(decode_announcement(c.payload), c.expected) << c.payload;
  }
}

TEST(EpochFile, IsZeroWhenMissingReadsBackWhatWasWrittenAndRefusesOtherText) {
  temp_dir dir("epoch-test");
  result<uint64_t> none = read_epoch(dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // The largest 64-bit value has 20 digits, the longest number the reader must take.
  ASSERT_TRUE(write_epoch(dir.path(), 18446744073709551615ull).ok());
  result<uint64_t> back = read_epoch(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 18446744073709551615ull);
  // Each text breaks the form in its own way: no number, no line feed, a letter, a second number,
  // and 20 digits that exceed 64 bits.
  for (const char* text : {"", "epoch", "epoch \n", "epoch 12", "epoch x\n", "epoch 1 2\n",
                           "epoch 99999999999999999999\n"}) {
    // Mode "w" empties the file first, so nothing of the previous text remains behind a shorter
    // one.
    FILE* file = std::fopen(dir.file(kEpochFileName).c_str(), "w");
    std::fputs(text, file);
    std::fclose(file);
    // Damaged text must be a failure, not the 0 that a missing file gives.
    EXPECT_FALSE(read_epoch(dir.path())) << text;
  }
}

}  // namespace
}  // namespace replication
