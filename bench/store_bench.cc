// store_bench: what the store file costs at 1,000, 100,000 and 1,000,000 keys.
//
// For each size a generator writes a store file (one line per key, ciphered),
// then a fresh process (this program again, so each one starts with an empty
// value store) loads it and makes sets through the same calls the server
// makes: a set that changes a listed value (a full atomic rewrite) and a set
// that adds a key (an append). Next to them stands the floor of a full
// rewrite: writing, syncing and renaming a plain file of the same size, and
// syncing its directory. The file cache is warm: load times are for a file
// the system has in memory.
//
//   store_bench                   the table
//   store_bench --measure DIR N   (internal) one loading process
#include <fcntl.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "persist/cipher.h"
#include "persist/record_line.h"
#include "persist/store_file.h"
#include "store/record.h"
#include "store/store.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char kKey[] = "benchkeyz";
constexpr int kChangeRepeats = 5;
constexpr int kAddRepeats = 20;
constexpr int kFloorRepeats = 5;

double milliseconds_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Key i of a generated store: every key has its own slot up to 10,000,000.
store::store_key generated_key(int32_t i) { return {i % 10, i / 10 % 10, i / 100}; }

// Values of varied length, exact in binary32 and in six decimals.
double generated_value(int32_t i) {
  uint32_t spread = static_cast<uint32_t>(i) * 2654435761u % 2'000'000u;
  return static_cast<float>(static_cast<int32_t>(spread) - 1'000'000) / 16.0f;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The generator: the store file of `count` keys, written in chunks.
void generate_store_file(const std::string& dir, int32_t count) {
  unique_fd fd(::open((dir + "/" + persist::kStoreFileName).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) fail("cannot create the store file in " + dir);
  std::string plain;
  std::string disk;
  uint64_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    persist::append_line(generated_key(i), generated_value(i), &plain);
    if (plain.size() >= persist::kChunkBytes || i + 1 == count) {
      disk.clear();
      persist::encipher(plain, kKey, offset, &disk);
      offset += plain.size();
      plain.clear();
      write_all(fd.get(), disk);
    }
  }
  if (::fsync(fd.get()) != 0 || fd.reset() != 0) fail("cannot sync the store file");
}

// The floor of a full rewrite of `size` bytes.
double floor_milliseconds(const std::string& dir, size_t size) {
  std::string bytes(size, 'x');
  std::string temp = dir + "/floor.tmp";
  std::string target = dir + "/floor";
  std::vector<double> samples;
  for (int r = 0; r < kFloorRepeats; ++r) {
    clock_type::time_point start = clock_type::now();
    unique_fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) fail("cannot create " + temp);
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0 || fd.reset() != 0) fail("cannot sync " + temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot rename " + temp);
    unique_fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0) fail("cannot sync " + dir);
    samples.push_back(milliseconds_since(start));
  }
  std::filesystem::remove(target);
  return median(samples);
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
  return "|" + std::to_string(key.a) + "|" + std::to_string(key.b) + "|" + std::to_string(key.c) +
         "|=" + std::to_string(value) + ";";
}

// One loading process: prints "load_ms peak_mib change_ms add_ms".
int measure(const std::string& dir, int32_t count) {
  clock_type::time_point start = clock_type::now();
  persist::store_file file(dir, kKey);
  std::string error;
  if (!file.load(&error)) fail(error);
  double load_ms = milliseconds_since(start);
  double peak_mib = status_mib("VmHWM");
  if (store::key_count() != count) fail("loaded " + std::to_string(store::key_count()) + " keys");

  std::vector<double> change;
  for (int r = 0; r < kChangeRepeats && count > 0; ++r) {
    clock_type::time_point set_start = clock_type::now();
    if (!file.save(store::apply_record(set_record(generated_key(count / 2), 100'000 + r)),
                   &error)) {
      fail(error);
    }
    change.push_back(milliseconds_since(set_start));
  }
  std::vector<double> add;
  for (int r = 0; r < kAddRepeats; ++r) {
    clock_type::time_point set_start = clock_type::now();
    if (!file.save(store::apply_record(set_record({9, 9, 99'999 - r}, r)), &error)) fail(error);
    add.push_back(milliseconds_since(set_start));
  }
  std::printf("%f %f %f %f\n", load_ms, peak_mib, change.empty() ? 0.0 : median(change),
              median(add));
  return 0;
}

struct measured {
  double load_ms, peak_mib, change_ms, add_ms;
};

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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !(in >> m.load_ms >> m.peak_mib >> m.change_ms >> m.add_ms)) {
    fail("the measuring process failed");
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) {
    return measure(argv[2], static_cast<int32_t>(std::atol(argv[3])));
  }
  std::string base = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) fail("mkdtemp");

  std::printf("store file in %s (removed afterwards)\n\n", base.c_str());
  std::printf("%9s %8s %9s %9s %10s %8s %9s %12s\n", "keys", "file MB", "load ms", "peak MiB",
              "change ms", "add ms", "floor ms", "change/floor");
  std::vector<int32_t> sizes = {1'000, 100'000, 1'000'000};
  std::vector<measured> results;
  std::vector<double> floors;
  for (int32_t count : sizes) {
    std::string dir = base + "/" + std::to_string(count);
    std::filesystem::create_directory(dir);
    generate_store_file(dir, count);
    size_t size = std::filesystem::file_size(dir + "/" + persist::kStoreFileName);
    measured m = measure_in_child(dir, count);
    double floor = floor_milliseconds(dir, size);
    results.push_back(m);
    floors.push_back(floor);
    std::printf("%9d %8.2f %9.1f %9.1f %10.2f %8.2f %9.2f %12.2f\n", count,
                static_cast<double>(size) / 1e6, m.load_ms, m.peak_mib, m.change_ms, m.add_ms,
                floor, m.change_ms / floor);
    std::fflush(stdout);
  }
  std::string empty_dir = base + "/empty";
  std::filesystem::create_directory(empty_dir);
  measured empty = measure_in_child(empty_dir, 0);
  std::printf("\nempty store: peak resident %.1f MiB (the reserved tables stay untouched)\n",
              empty.peak_mib);

  std::printf("\ngoals\n");
  std::printf("  load grows linearly: 1,000,000 keys / 100,000 keys = %.1fx (goal < 10x)\n",
              results[2].load_ms / results[1].load_ms);
  std::printf("  change at 1,000,000 keys / floor = %.2fx (goal <= 3x)\n",
              results[2].change_ms / floors[2]);
  std::printf("  add at 1,000,000 keys / add at 1,000 keys = %.2fx (goal about 1x)\n",
              results[2].add_ms / results[0].add_ms);
  std::filesystem::remove_all(base);
  return 0;
}
