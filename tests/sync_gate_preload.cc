// sync_gate_preload: a shared library that end-to-end tests put in front of
// a server with LD_PRELOAD, so that a test decides when the disk finishes a
// sync. While the file named by VALUE_TEST_SYNC_GATE exists, every fsync,
// fdatasync and syncfs, and every sync_file_range that waits for the disk,
// waits (looking for the file every millisecond, for at most kLongestHold);
// then it does what it was asked. Each sync that finds the gate closed first
// appends the line "held\n" to the file named by VALUE_TEST_SYNC_HELD, and
// "released\n" once the gate has opened, so that the test knows a sync is
// being held without guessing when it starts.
//
// Both names are read once, when the library is loaded: the server may
// clear its environment once started. Without VALUE_TEST_SYNC_GATE every
// sync goes straight through. The real functions are found with
// dlsym(RTLD_NEXT). Built without the sanitizers, so that it can be
// preloaded into a release build and into a sanitizer build alike.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// A test that forgets to open the gate does not hang its server forever.
constexpr long kLongestHoldMillis = 60'000;

char gate_path[PATH_MAX];
char held_path[PATH_MAX];

// Copies the variable's value into `into` if it fits, else leaves it empty.
void read_name(const char* variable, char (&into)[PATH_MAX]) {
  const char* value = ::getenv(variable);
  if (value != nullptr && ::strlen(value) < sizeof into) ::strcpy(into, value);
}

__attribute__((constructor)) void read_names() {
  read_name("VALUE_TEST_SYNC_GATE", gate_path);
  read_name("VALUE_TEST_SYNC_HELD", held_path);
}

bool gate_closed() { return gate_path[0] != '\0' && ::access(gate_path, F_OK) == 0; }

void note(const char* line) {
  if (held_path[0] == '\0') return;
  int saved = errno;
  int fd = ::open(held_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // One short write to a file opened for appending: lines of syncs held
    // at once on several threads do not mix.
    ssize_t ignored = ::write(fd, line, ::strlen(line));
    (void)ignored;
    ::close(fd);
  }
  errno = saved;
}

void wait_at_gate() {
  if (!gate_closed()) return;
  note("held\n");
  for (long waited = 0; waited < kLongestHoldMillis && gate_closed(); ++waited) {
    timespec left{0, 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  note("released\n");
}

void before_sync() { wait_at_gate(); }

}  // namespace

#include "common/sync_interposer.h"
