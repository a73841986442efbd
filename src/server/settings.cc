#include "server/settings.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "eval/evaluator_pool.h"
#include "persist/store_file.h"
#include "server/hand_off.h"

namespace server {
namespace {

constexpr persist::compaction_settings kCompaction;

// One row per setting: its name; a whole number (field, low, high,
// default) or an address (field); what it is.
constexpr setting kSettings[] = {
    {"VALUE_EVALUATORS", number_setting{&server_settings::evaluators, 1, eval::kMaxEvaluators, 0},
     "the number of evaluator processes (default: one per processor the server may run on, at "
     "least 2)"},
    {"VALUE_COMPACT_IDLE_MS",
     number_setting{&server_settings::compact_idle_ms, 0, 86'400'000,
                    static_cast<uint64_t>(kCompaction.idle_time.count())},
     "milliseconds without a set after which a store file that is not canonical is compacted"},
    {"VALUE_COMPACT_MIN_BYTES",
     number_setting{&server_settings::compact_min_bytes, 0, uint64_t{1} << 40,
                    kCompaction.min_journal_bytes},
     "bytes of journal below which the store file is not compacted for its size"},
    {"VALUE_IO_THREADS", number_setting{&server_settings::io_threads, 1, kMaxIoThreads, 0},
     "the number of threads that accept, receive and send (default: one per processor the "
     "server may run on)"},
    {"VALUE_REPLY_BUDGET_MIB", number_setting{&server_settings::reply_budget_mib, 1, 65'536, 256},
     "MiB of memory that the replies waiting to be sent may hold together; a reply that does "
     "not fit is not kept, and its connection is reset"},
    {"VALUE_METRICS", address_setting{&server_settings::metrics},
     "the address, ADDRESS:PORT, at which the metrics page is served, as --metrics gives it "
     "(which wins when both are given); default: no metrics page"},
    {"VALUE_REPLICATION", address_setting{&server_settings::replication},
     "the address, ADDRESS:PORT, at which replicas are served, as --replication gives it "
     "(which wins when both are given); default: none"},
    {"VALUE_SYNC_REPLICAS_TIMEOUT_MS",
     number_setting{&server_settings::sync_replicas_timeout_ms, 1, 600'000, 1000},
     "milliseconds that a saved set waits for --sync-replicas replicas before it is reset"},
};

// Reading digits can go at most 9 past a range's end before it stops.
constexpr bool ranges_leave_room() {
  for (const setting& row : kSettings) {
    const number_setting* number = std::get_if<number_setting>(&row.kind);
    if (number == nullptr) continue;
    if (number->low > number->high || number->high > std::numeric_limits<uint64_t>::max() - 9)
      return false;
  }
  return true;
}
static_assert(ranges_leave_room());

// The value of text if it is a whole number within [low, high].
bool parse_within(std::string_view text, uint64_t low, uint64_t high, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t number = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    if (number > high / 10) return false;
    number = number * 10 + static_cast<uint64_t>(ch - '0');  // at most high + 9
    if (number > high) return false;
  }
  if (number < low) return false;
  *value = number;
  return true;
}

}  // namespace

std::span<const setting> settings_table() { return kSettings; }

result<server_settings> read_settings(const std::function<const char*(const char*)>& lookup) {
  server_settings settings;
  for (const setting& row : kSettings) {
    const char* text = lookup(row.name);
    if (const number_setting* number = std::get_if<number_setting>(&row.kind)) {
      uint64_t value = number->fallback;
      if (text != nullptr && !parse_within(text, number->low, number->high, &value)) {
        return status::failure(std::string(row.name) + " must be a whole number from " +
                               std::to_string(number->low) + " to " +
                               std::to_string(number->high) + ", not '" + text + "'");
      }
      settings.*number->field = value;
    } else if (text != nullptr) {
      const address_setting& address = std::get<address_setting>(row.kind);
      result<listen_address> parsed = parse_listen_address(text);
      if (!parsed) return parsed.error().with_context(std::string(row.name) + ": ");
      settings.*address.field = *parsed;
    }
  }
  return settings;
}

result<server_settings> settings_from_environment() {
  return read_settings([](const char* name) { return std::getenv(name); });
}

}  // namespace server
