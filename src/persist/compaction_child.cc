#include "persist/compaction_child.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "persist/crc64.h"
#include "persist/store_file.h"

namespace persist {
namespace {

// What the child reports through its pipe, in one write.
struct child_report {
  uint64_t disk = 0;
  uint64_t plain = 0;
  uint64_t checksum = 0;
  uint32_t ok = 0;
  char message[200] = {};  // why not, when !ok
};
static_assert(sizeof(child_report) <= PIPE_BUF);

void close_all_but(int a, int b) {
  // Keep standard error (for a sanitizer's report); close everything else
  // at once, so that no client connection or listener stays open in here.
  if (a > b) std::swap(a, b);
  ::close_range(0, 1, 0);
  if (a > 3) ::close_range(3, static_cast<unsigned>(a - 1), 0);
  if (b > a + 1) ::close_range(static_cast<unsigned>(a + 1), static_cast<unsigned>(b - 1), 0);
  ::close_range(static_cast<unsigned>(b + 1), ~0u, 0);
}

// The child's work: the value store as it was at the fork, encoded into the
// new file and synced, with the checksum of what it wrote when asked. It writes back as
// it goes, a range at a time, so that the final sync has little left to do
// and the parent's own syncs meanwhile do not queue behind the whole file.
child_report write_canonical(file_replacement& file, std::string_view key, bool with_checksum) {
  child_report report;
  std::string why;
  constexpr uint64_t kWriteBackBytes = uint64_t{1} << 20;
  uint64_t written_bytes = 0;
  uint64_t written_back = 0;  // ranges before this have been started
  uint64_t waited_for = 0;    // ranges before this are on the disk
  uint64_t checksum = 0;
  std::optional<file_sizes> written = encode_store(key, kChunkBytes, [&](std::string_view disk) {
    if (!file.write(disk, &why)) return false;
    if (with_checksum) checksum = crc64(checksum, disk);
    written_bytes += disk.size();
    if (written_bytes - written_back >= kWriteBackBytes) {
      int fd = file.descriptor();
      ::sync_file_range(fd, static_cast<off_t>(written_back),
                        static_cast<off_t>(written_bytes - written_back), SYNC_FILE_RANGE_WRITE);
      // At most two ranges in flight: the parent's syncs then wait behind a
      // few MiB of this file's write-back, not behind all of it. (A length
      // of 0 would mean "to the end of the file".)
      if (written_back > waited_for) {
        ::sync_file_range(
            fd, static_cast<off_t>(waited_for), static_cast<off_t>(written_back - waited_for),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      waited_for = written_back;
      written_back = written_bytes;
    }
    return true;
  });
  if (written && file.sync(&why)) {
    report.ok = 1;
    report.disk = written->disk;
    report.plain = written->plain;
    report.checksum = checksum;
  } else {
    std::snprintf(report.message, sizeof report.message, "%s", why.c_str());
  }
  return report;
}

std::string system_reason() { return std::strerror(errno); }

}  // namespace

compaction_child::compaction_child(const std::string& dir, const fault_hook* faults)
    : file_(dir, kStoreFileName, kCompactionFileName, faults) {}

compaction_child::~compaction_child() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    int ignored;
    while (::waitpid(child_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
}

bool compaction_child::start(std::string_view key, bool checksum, std::string* error) {
  if (!file_.begin(error)) return false;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    *error = "pipe: " + system_reason();
    return false;
  }
  report_.reset(ends[0]);
  unique_fd write_end(ends[1]);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    *error = "fork: " + system_reason();
    return false;
  }
  if (child == 0) {
    // It must not outlive its parent, nor hold its descriptors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    close_all_but(file_.descriptor(), write_end.get());
    child_report report = write_canonical(file_, key, checksum);
    ssize_t ignored = ::write(write_end.get(), &report, sizeof report);
    (void)ignored;
    ::_exit(0);
  }
  child_ = child;
  started_ = std::chrono::steady_clock::now();
  return true;
}

std::optional<compaction_child::outcome> compaction_child::collect(bool wait) {
  child_report report;
  ssize_t n;
  for (;;) {
    n = ::read(report_.get(), &report, sizeof report);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;       // ended without a report
    if (!wait) return std::nullopt;   // not done yet
    pollfd ready{report_.get(), POLLIN, 0};
    ::poll(&ready, 1, -1);
  }
  int ignored;
  while (::waitpid(child_, &ignored, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
  outcome result;
  if (n != static_cast<ssize_t>(sizeof report)) {
    result.error = "its process ended without finishing";
  } else if (report.ok == 0) {
    report.message[sizeof report.message - 1] = '\0';
    result.error = report.message;
  } else {
    result.ok = true;
    result.sizes = {report.disk, report.plain};
    result.checksum = report.checksum;
  }
  return result;
}

}  // namespace persist
