/*
 * Converts a replica's position, the stream's messages and the stored epoch to bytes or text and
 * back. The binary forms share one pair of big-endian helpers, and their decoders check the exact
 * length before reading at fixed places. The announcement is text read word by word, so a bad port
 * becomes 0 and the rest is still read. The epoch functions work on one small file and report
 * trouble as a failed status rather than as an empty optional.
 */
#include "replication/position.h"

#include <array>
#include <charconv>
#include <cstring>

#include "common/unique_fd.h"
#include "persist/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace replication {
namespace {

constexpr char kHelloMagic[] = "QELREPL1";

void put_u64(uint64_t value, std::string* out) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Reads the first 8 bytes and ignores the rest, so callers may pass an open-ended tail but must
// have checked that 8 bytes are there. The cast to unsigned char matters: a signed 0xFF would
// widen to all ones and overwrite the higher bytes already gathered.
uint64_t get_u64(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// decode_header refuses whatever is not listed here, so a new message_type needs its case as well.
bool known_type(char type) {
  switch (static_cast<message_type>(type)) {
    case message_type::epoch:
    case message_type::copy:
    case message_type::append:
    case message_type::heartbeat:
    case message_type::ack:
    case message_type::sync:
    case message_type::synced:
    case message_type::compaction_begins:
    case message_type::compacted:
      return true;
  }
  return false;
}

}  // namespace

std::string encode_hello(const position& at) {
  std::string out(kHelloMagic, 8);
  put_u64(at.epoch, &out);
  put_u64(at.offset, &out);
  put_u64(at.checksum, &out);
  return out;
}

std::optional<position> decode_hello(std::string_view bytes) {
  if (bytes.size() != kHelloBytes || bytes.substr(0, 8) != std::string_view(kHelloMagic, 8))
    return std::nullopt;
  return position{get_u64(bytes.substr(8)), get_u64(bytes.substr(16)), get_u64(bytes.substr(24))};
}

namespace {

// "1" to "65535" as the port; anything else 0.
uint16_t port_of(std::string_view digits) {
  // Five digits at most keep port within 99999, so the sum below cannot overflow; 70000 gets
  // through the loop and is turned into 0 at the end.
  if (digits.empty() || digits.size() > 5) return 0;
  uint32_t port = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(digit - '0');
  }
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

std::string encode_announcement(const announcement& said) {
  // The port is written even when it is 0, because the reader takes the first word as the port: 0
  // with TLS port 7443 gives "0 tls=7443".
  std::string text = std::to_string(said.client_port);
  if (said.prompt) text += " prompt";
  if (said.tls_client_port != 0) text += " tls=" + std::to_string(said.tls_client_port);
  return text;
}

announcement decode_announcement(std::string_view payload) {
  announcement said;
  bool first = true;
  while (!payload.empty()) {
    size_t space = payload.find(' ');
    std::string_view word = payload.substr(0, space);
    // Drops the word and its space, so each pass shortens payload and the loop ends.
    payload = space == std::string_view::npos ? std::string_view() : payload.substr(space + 1);
    if (first) {
      said.client_port = port_of(word);
      first = false;
    } else if (word == "prompt") {
      said.prompt = true;
    } else if (word.substr(0, 4) == "tls=") {
      said.tls_client_port = port_of(word.substr(4));
    }
  }
  return said;
}

void encode_header(message_type type, uint64_t number, uint32_t payload, std::string* out) {
  out->push_back(static_cast<char>(type));
  put_u64(number, out);
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((payload >> shift) & 0xFF));
}

std::optional<message_header> decode_header(std::string_view bytes) {
  // The size is tested first, so bytes[0] is not read from an empty view.
  if (bytes.size() != kHeaderBytes || !known_type(bytes[0])) return std::nullopt;
  message_header header;
  header.type = static_cast<message_type>(bytes[0]);
  header.number = get_u64(bytes.substr(1));
  uint32_t length = 0;
  for (size_t i = 9; i < 13; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  if (length > kMostPayloadBytes) return std::nullopt;
  header.payload = length;
  return header;
}

std::string encode_compacted(const compacted_file& file) {
  std::string out;
  put_u64(file.checksum, &out);
  put_u64(file.begun_at, &out);
  return out;
}

std::optional<compacted_file> decode_compacted(std::string_view payload) {
  if (payload.size() != kCompactedBytes) return std::nullopt;
  return compacted_file{get_u64(payload), get_u64(payload.substr(8))};
}

result<uint64_t> read_epoch(const std::string& dir) {
  std::string path = dir + "/" + kEpochFileName;
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file counts as epoch 0; another open error must not pass for a replica that
    // has followed no primary.
    if (errno == ENOENT) return uint64_t{0};
    return status::failure(std::string("cannot read ") + kEpochFileName + ": " +
                           std::strerror(errno));
  }
  char text[64];
  // The longest valid line is 27 bytes (6 for the prefix, 20 digits, a line feed), so it fits. A
  // failed read leaves line empty, which ends in the failure below.
  ssize_t n = ::read(fd.get(), text, sizeof text);
  std::string_view line(text, n > 0 ? static_cast<size_t>(n) : 0);
  uint64_t epoch = 0;
  constexpr std::string_view kPrefix = "epoch ";
  // Without the line feed, a cut "epoch 12" could be the start of "epoch 123".
  if (line.substr(0, kPrefix.size()) == kPrefix && line.size() > kPrefix.size() &&
      line.back() == '\n') {
    std::string_view digits = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
    // Both tests are needed: "1 2" parses without error but stops at the space, while a number
    // past 64 bits reports an error.
    if (error == std::errc() && end == digits.data() + digits.size()) return epoch;
  }
  return status::failure(std::string(kEpochFileName) + " does not hold \"epoch N\"");
}

status write_epoch(const std::string& dir, uint64_t epoch) {
  persist::file_replacement file(dir, kEpochFileName);
  std::string error;
  std::string line = "epoch " + std::to_string(epoch) + "\n";
  // The first step that fails skips the later ones, and its reason is what error holds.
  if (!file.begin(&error) || !file.write(line, &error) || !file.commit(&error))
    return status::failure("cannot write " + std::string(kEpochFileName) + ": " + error);
  return ok_status();
}

}  // namespace replication
