// store_bench: what the store file costs at 1,000, 1,000,000 and 10,000,000
// keys.
//
// For each size a generator writes a store file (one line per key, ciphered),
// then a fresh process (this program again, so each one starts with an empty
// value store) loads it and makes sets through the calls the server's loop
// makes: save_batch with the turn's sets, then tick, and on_background_ready
// once the compaction's descriptor is readable. Measured:
//   - load time and peak resident memory right after the load;
//   - a set that changes a listed value and a set that adds a key, one set
//     per batch (p50 and p99);
//   - the file after 100,000 changes (batches of 100) against the canonical
//     size, and the largest it was meanwhile;
//   - sets (one per batch) while a compaction runs: p99 and the largest;
//   - the time from the last write until the file is canonical again, which
//     is then checked byte for byte against the canonical encoding.
// The largest size is 10,000,000 keys less the keys the add test adds (the
// table holds no more). The file cache is warm: load times are for a file
// the system has in memory.
//
//   store_bench                   the tables
//   store_bench --measure DIR N   (internal) one loading process
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "common/gcc12_restrict.h"
#include "common/unique_fd.h"
#include "persist/store_codec.h"
#include "persist/store_file.h"
#include "store/record.h"
#include "store/store.h"

using namespace std::chrono_literals;

namespace {

using bench::generated_key;
using clock_type = std::chrono::steady_clock;

constexpr const char* kKey = bench::kCipherKey;

double milliseconds_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// A line of /proc/self/status in MiB, e.g. "VmHWM" (peak resident) or
// "VmRSS" (resident now).
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0)
      return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  }
  return -1;
}

std::string set_record(store::store_key key, int value) {
  // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
  VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  return "|" + std::to_string(key.a) + "|" + std::to_string(key.b) + "|" + std::to_string(key.c) +
         "|=" + std::to_string(value) + ";";
  VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t at = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// One turn of the server's loop: the batch's save, the tick, and the end of a
// compaction whose child is done. Its time in milliseconds.
double turn(persist::store_file& file, std::span<const store::applied_set> batch) {
  clock_type::time_point start = clock_type::now();
  if (status saved = file.save_batch(batch); !saved) fail(saved.message());
  file.tick(clock_type::now());
  if (int fd = file.background_fd(); fd >= 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) file.on_background_ready();
  }
  return milliseconds_since(start);
}

double one_set(persist::store_file& file, const std::string& record) {
  store::applied_set applied = store::apply_set_request(record);
  return turn(file, std::span(&applied, 1));
}

// The canonical encoding's size, and whether the file holds exactly it.
std::pair<uint64_t, bool> canonical_size(const std::string& dir) {
  unique_fd fd(::open((dir + "/" + persist::kStoreFileName).c_str(), O_RDONLY | O_CLOEXEC));
  uint64_t offset = 0;
  bool same = true;
  std::string on_disk;
  std::optional<persist::file_sizes> sizes =
      persist::encode_store(kKey, persist::kChunkBytes, [&](std::string_view disk) {
        on_disk.resize(disk.size());
        ssize_t n =
            fd ? ::pread(fd.get(), on_disk.data(), disk.size(), static_cast<off_t>(offset)) : -1;
        same = same && n == static_cast<ssize_t>(disk.size()) && on_disk == disk;
        offset += disk.size();
        return true;
      });
  struct stat status;
  same = same && fd && ::fstat(fd.get(), &status) == 0 &&
         static_cast<uint64_t>(status.st_size) == sizes->disk;
  return {sizes->disk, same};
}

uint64_t file_size(const std::string& dir) {
  struct stat status;
  return ::stat((dir + "/" + persist::kStoreFileName).c_str(), &status) == 0
             ? static_cast<uint64_t>(status.st_size)
             : 0;
}

struct measured {
  double load_ms = 0, peak_mib = 0;
  double change_p50 = 0, change_p99 = 0, add_p50 = 0, add_p99 = 0;
  double after_changes = 0, canonical = 0, largest = 0;  // bytes
  double during_p99 = 0, during_max = 0, during_sets = 0, compaction_ms = 0;
  double canonical_after_s = 0, identical = 0, keys = 0;
};

constexpr int kSetRepeats = 300;
constexpr int kChanges = 100'000;
constexpr int kChangeBatch = 100;

// One loading process: prints the fields of `measured` in order.
int measure(const std::string& dir, int32_t count) {
  measured m;
  clock_type::time_point start = clock_type::now();
  persist::store_file file(dir, kKey);
  if (status loaded = file.load(); !loaded) fail(loaded.message());
  m.load_ms = milliseconds_since(start);
  m.peak_mib = status_mib("VmHWM");
  if (store::key_count() != count) fail("loaded " + std::to_string(store::key_count()) + " keys");
  m.keys = count;

  int value = 1'000'000;
  std::vector<double> change;
  std::vector<double> add;
  for (int r = 0; r < kSetRepeats && count > 0; ++r) {
    change.push_back(one_set(file, set_record(generated_key((r * 7919) % count), ++value)));
  }
  for (int r = 0; r < kSetRepeats; ++r) {
    add.push_back(one_set(file, set_record(generated_key(count + r), r)));
  }
  m.change_p50 = percentile(change, 0.5);
  m.change_p99 = percentile(change, 0.99);
  m.add_p50 = percentile(add, 0.5);
  m.add_p99 = percentile(add, 0.99);
  int32_t listed = store::key_count();

  // 100,000 changes in batches, as a busy loop saves them.
  std::vector<store::applied_set> batch(kChangeBatch);
  uint64_t largest = 0;
  for (int done = 0; done < kChanges; done += kChangeBatch) {
    for (int i = 0; i < kChangeBatch; ++i) {
      batch[static_cast<size_t>(i)] = store::apply_set_request(
          set_record(generated_key(((done + i) * 104729) % listed), ++value));
    }
    turn(file, batch);
    largest = std::max(largest, file_size(dir));
  }
  m.after_changes = static_cast<double>(file_size(dir));
  m.largest = static_cast<double>(largest);

  // Sets while a compaction runs (an idle tick starts it).
  file.tick(clock_type::now() + std::chrono::hours(1));
  if (file.background_fd() < 0) fail("no compaction started");
  clock_type::time_point compaction_start = clock_type::now();
  std::vector<double> during;
  while (file.background_fd() >= 0) {
    ++value;
    during.push_back(one_set(file, set_record(generated_key((value * 31) % listed), value)));
  }
  m.compaction_ms = milliseconds_since(compaction_start);
  m.during_p99 = percentile(during, 0.99);
  m.during_max = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  m.during_sets = static_cast<double>(during.size());

  // The last write, then the loop idles until the file is canonical.
  one_set(file, set_record(generated_key(1 % listed), ++value));
  clock_type::time_point last_write = clock_type::now();
  while (!file.canonical()) {
    if (milliseconds_since(last_write) > 60'000) fail("the file did not become canonical");
    pollfd ready{file.background_fd(), POLLIN, 0};
    clock_type::time_point wake = std::min(file.next_tick(), clock_type::now() + 1s);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock_type::now());
    int timeout = static_cast<int>(std::max<int64_t>(wait.count(), 0)) + 1;
    if (::poll(&ready, ready.fd >= 0 ? 1 : 0, timeout) > 0) file.on_background_ready();
    file.tick(clock_type::now());
  }
  m.canonical_after_s = milliseconds_since(last_write) / 1000;
  auto [canonical, identical] = canonical_size(dir);
  m.canonical = static_cast<double>(canonical);
  m.identical = identical ? 1 : 0;

  for (double field : {m.load_ms, m.peak_mib, m.change_p50, m.change_p99, m.add_p50, m.add_p99,
                       m.after_changes, m.canonical, m.largest, m.during_p99, m.during_max,
                       m.during_sets, m.compaction_ms, m.canonical_after_s, m.identical, m.keys}) {
    std::printf("%.6f ", field);
  }
  std::printf("\n");
  return 0;
}

measured measure_in_child(const std::string& dir, int32_t count) {
  int out[2];
  if (::pipe(out) != 0) fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::string count_text = std::to_string(count);
    ::execl("/proc/self/exe", "store_bench", "--measure", dir.c_str(), count_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  measured m{};
  std::istringstream in(text);
  for (double* field :
       {&m.load_ms, &m.peak_mib, &m.change_p50, &m.change_p99, &m.add_p50, &m.add_p99,
        &m.after_changes, &m.canonical, &m.largest, &m.during_p99, &m.during_max, &m.during_sets,
        &m.compaction_ms, &m.canonical_after_s, &m.identical, &m.keys}) {
    in >> *field;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !in) fail("the measuring process failed");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) {
    return measure(argv[2], static_cast<int32_t>(std::atol(argv[3])));
  }
  if (!bench::selected("store", "store")) {
    std::printf("store_bench: not selected by BENCH_ONLY=%s\n", bench::only_text().c_str());
    return 0;
  }
  std::string base = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) fail("mkdtemp");

  std::printf("store file in %s (removed afterwards); sets are single-set batches\n\n",
              base.c_str());
  std::vector<int32_t> sizes = {1'000, 1'000'000, store::kMaxKeys - kSetRepeats};
  std::vector<measured> results;
  std::vector<double> megabytes;
  for (int32_t count : sizes) {
    std::string dir = base + "/" + std::to_string(count);
    std::filesystem::create_directory(dir);
    if (!bench::generate_store_file(dir, count)) fail("cannot write the store file");
    megabytes.push_back(static_cast<double>(file_size(dir)) / 1e6);
    results.push_back(measure_in_child(dir, count));
    std::filesystem::remove_all(dir);
  }
  std::printf("%9s %8s %8s %8s %11s %11s %11s %11s\n", "keys", "file MB", "load ms", "peak MiB",
              "change p50", "change p99", "add p50", "add p99");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const measured& m = results[i];
    std::printf("%9d %8.2f %8.1f %8.1f %8.3f ms %8.3f ms %8.3f ms %8.3f ms\n", sizes[i],
                megabytes[i], m.load_ms, m.peak_mib, m.change_p50, m.change_p99, m.add_p50,
                m.add_p99);
  }
  std::printf("\n%9s %12s %12s %12s %12s %12s %11s %11s\n", "keys", "after 100k", "canonical",
              "largest", "compaction", "sets during", "during p99", "canonical");
  std::printf("%9s %12s %12s %12s %12s %12s %11s %11s\n", "", "changes MB", "MB", "meanwhile MB",
              "ms", "it", "(max) ms", "again s");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const measured& m = results[i];
    std::printf("%9d %12.2f %12.2f %12.2f %12.0f %12.0f %5.2f (%.1f) %11.2f%s\n", sizes[i],
                m.after_changes / 1e6, m.canonical / 1e6, m.largest / 1e6, m.compaction_ms,
                m.during_sets, m.during_p99, m.during_max, m.canonical_after_s,
                m.identical != 0 ? "" : "  NOT byte-identical");
  }
  std::filesystem::remove_all(base);

  std::printf("\ngoals (one run, side by side)\n");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const measured& m = results[i];
    std::printf("  %9d keys: change/add p50 %.2fx, p99 %.2fx (goal <= 2x)\n", sizes[i],
                m.change_p50 / m.add_p50, m.change_p99 / m.add_p99);
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    const measured& m = results[i];
    double batch_bytes = kChangeBatch * 40.0;
    std::printf(
        "  %9d keys: file after 100,000 changes %.2fx canonical, largest meanwhile %.2fx"
        " (goal <= 2x + one batch of %.0f bytes)\n",
        sizes[i], m.after_changes / m.canonical, (m.largest - batch_bytes) / m.canonical,
        batch_bytes);
  }
  const measured& big = results.back();
  std::printf("  p99 of sets during a compaction at %d keys: %.2f ms (goal < 10 ms)\n",
              sizes.back(), big.during_p99);
  std::printf("  load of %d keys: %.0f ms (goal <= 2000 ms), peak %.0f MiB (goal <= 300 MiB)\n",
              sizes.back(), big.load_ms, big.peak_mib);
  std::printf("  canonical again after the last write: %.1f s at %d keys (goal: a few seconds)\n",
              big.canonical_after_s, sizes.back());
  return 0;
}
