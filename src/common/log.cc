#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace logging {
namespace {

// A line is cut beyond this many bytes.
constexpr size_t kLongestLine = 2048;

std::atomic<bool> to_journal{false};

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected standard
// error to; a descriptor inherited from elsewhere has other numbers.
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status;
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

}  // namespace

void init_from_environment() { to_journal.store(stderr_is_journal(), std::memory_order_relaxed); }

namespace {

void write_line(level at, std::string_view prefix, std::string_view message) {
  // One line in a buffer of its own, so it goes out in one write and no
  // allocation can fail here; a longer message is cut.
  char line[kLongestLine + 1];
  size_t length = 0;
  auto put = [&](std::string_view text) {
    size_t room = kLongestLine - length;
    size_t n = text.size() < room ? text.size() : room;
    std::memcpy(line + length, text.data(), n);
    length += n;
  };
  if (to_journal.load(std::memory_order_relaxed)) {
    char priority[4] = {'<', static_cast<char>('0' + static_cast<int>(at)), '>', '\0'};
    put(priority);
  }
  put(prefix);
  put(message);
  line[length++] = '\n';
  std::string_view rest(line, length);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to say it
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void write(level at, std::string_view message) { write_line(at, "value-server: ", message); }
void write_as_is(level at, std::string_view line) { write_line(at, "", line); }

}  // namespace logging
