// A replica's position in its primary's store file, the checksum that names
// the file's history, the epoch that tells two primaries apart, and the
// bytes of the replication stream (doc/replication.md).
//
// The position is derived from the replica's own db.qeldb: its length and
// the CRC-64 of its bytes. crc64 rolls forward: crc64(crc64(0, a), b) is
// crc64(0, a + b), so a file's checksum is kept up to date by feeding every
// byte appended. The epoch is the one number kept beside the file, in
// db.qeldb.epoch.
//
// Pure functions over bytes, except read_epoch and write_epoch, which touch
// the one file; errors come back as one line naming the file and the reason.
#ifndef VALUE_REPLICATION_POSITION_H_
#define VALUE_REPLICATION_POSITION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "persist/crc64.h"

namespace replication {

inline constexpr const char* kEpochFileName = "db.qeldb.epoch";

// The CRC-64 of persist/crc64.h.
using persist::crc64;

struct position {
  uint64_t epoch = 0;     // the term of the primary last followed
  uint64_t offset = 0;    // the file's length in bytes
  uint64_t checksum = 0;  // crc64 of those bytes
  friend bool operator==(const position&, const position&) = default;
};

// The replica's hello: "QELREPL1", then epoch, offset and checksum, each 8
// bytes big-endian.
inline constexpr size_t kHelloBytes = 32;
std::string encode_hello(const position& at);
// nullopt unless bytes is exactly a hello.
std::optional<position> decode_hello(std::string_view bytes);

// One message of the stream: a 13-byte header (type, an 8-byte number, a
// 4-byte payload length, big-endian) and the payload.
enum class message_type : char {
  epoch = 'E',      // number: the primary's epoch; payload: an announcement (below)
  copy = 'C',       // number: the size of the file that follows from offset 0
  append = 'A',     // number: the offset of the payload's bytes in the file
  heartbeat = 'H',  // number: the primary's file length
  ack = 'K',        // replica to primary; number: the replica's durable length
  sync = 'S',       // replica to primary; number: a token, answered by synced after
                    // every change the primary had made durable when it came
  synced = 'Y',     // number: the token of the sync it answers
  compaction_begins = 'B',  // number: the file's length here; a compaction of the
                            // file as it is here begins
  compacted = 'R',  // number: the new file's size; payload: its crc64 and the
                    // number of the compaction_begins it ends (kCompactedBytes)
};
inline constexpr uint32_t kCompactedBytes = 16;
inline constexpr size_t kHeaderBytes = 13;
inline constexpr uint32_t kMostPayloadBytes = uint32_t{1} << 20;

struct message_header {
  message_type type = message_type::heartbeat;
  uint64_t number = 0;
  uint32_t payload = 0;  // its length
};

// Appends the header of a message with `payload` bytes to *out.
// REQUIRES: payload <= kMostPayloadBytes.
void encode_header(message_type type, uint64_t number, uint32_t payload, std::string* out);
// nullopt for a header of an unknown type or a payload over
// kMostPayloadBytes. REQUIRES: bytes.size() == kHeaderBytes.
std::optional<message_header> decode_header(std::string_view bytes);

// The payload of compacted: the new file's crc64, then the length of the
// file at the compaction_begins it ends, 8 bytes each, big-endian.
struct compacted_file {
  uint64_t checksum = 0;
  uint64_t begun_at = 0;
};
std::string encode_compacted(const compacted_file& file);
// nullopt unless payload is kCompactedBytes long.
std::optional<compacted_file> decode_compacted(std::string_view payload);

// What a primary's epoch message says in its payload: words, one space
// apart. The first is its clients' port in decimal digits (0: none); then
// "prompt" when it waits for acknowledgements (--sync-replicas); then
// "tls=PORT", its TLS clients' port, when its replication link is TLS (a
// replica without TLS never meets that word, so a replica that takes the
// payload as "PORT" or "PORT prompt" alone reads its primary right). A
// reader ignores the words it does not know.
struct announcement {
  uint16_t client_port = 0;
  bool prompt = false;
  uint16_t tls_client_port = 0;  // 0: not over TLS, or no TLS client listener
  friend bool operator==(const announcement&, const announcement&) = default;
};
std::string encode_announcement(const announcement& said);
// A port that is not 1 to 65535 in decimal digits reads as 0.
announcement decode_announcement(std::string_view payload);

// The epoch stored in dir's db.qeldb.epoch; 0 when there is none. A file
// that is there but does not hold "epoch N" is a failure.
result<uint64_t> read_epoch(const std::string& dir);
// Stores epoch durably (temporary file, sync, rename, directory sync).
status write_epoch(const std::string& dir, uint64_t epoch);

}  // namespace replication

#endif  // VALUE_REPLICATION_POSITION_H_
