/*
 * Turns environment variables into a server_settings, driven by one constant table whose rows pair
 * a variable's name with a pointer to the field it fills. read_settings walks the table in order,
 * asks lookup for each text and picks the parser by the kind the row's variant holds. It stops at
 * the first bad value, so a caller gets either complete settings or one error. The number ranges
 * are checked at compile time, because the digit parser relies on them to stay clear of overflow.
 */
#include "server/settings.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "eval/evaluator_pool.h"
#include "persist/store_file.h"
#include "server/hand_off.h"
#include "server/replication_source.h"

namespace server {
namespace {

// Default-constructed and read only for its members' defaults, so the two compaction rows take
// their fallbacks from persist and do not repeat the numbers.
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
    {"VALUE_TLS_LISTEN", address_list_setting{&server_settings::tls_listen},
     "the addresses, ADDRESS:PORT separated by commas or spaces, at which clients are served "
     "over TLS, as --tls-listen gives them (which win when given); default: none"},
    {"VALUE_TLS_CERT", file_setting{&server_settings::tls_certificate_file},
     "the server's certificate (then its chain), a PEM file, as --tls-cert gives it"},
    {"VALUE_TLS_KEY", file_setting{&server_settings::tls_key_file},
     "the server's private key, a PEM file that only its owner may read, as --tls-key gives it"},
    {"VALUE_TLS_CLIENT_CA", file_setting{&server_settings::tls_client_ca_file},
     "the CA certificates that sign the clients' certificates, a PEM file, as --tls-client-ca "
     "gives it"},
    {"VALUE_TLS_CLIENT_CERTIFICATES", policy_setting{&server_settings::tls_client_certificates},
     "whether a TLS client must show a certificate signed by the clients' CA: required (the "
     "default), optional or none, as --tls-client-certificates gives it"},
    {"VALUE_REPLICATION", address_setting{&server_settings::replication},
     "the address, ADDRESS:PORT, at which replicas are served, as --replication gives it "
     "(which wins when both are given); default: none"},
    {"VALUE_SYNC_REPLICAS_TIMEOUT_MS",
     number_setting{&server_settings::sync_replicas_timeout_ms, 1, 600'000, 1000},
     "milliseconds that a saved set waits for --sync-replicas replicas before it is reset"},
    {"VALUE_REPLICATION_QUEUE_BYTES",
     number_setting{&server_settings::replication_queue_bytes, 65'536, uint64_t{1} << 36,
                    kQueueBytes},
     "bytes of durable changes a primary holds for one replica that has not taken them yet; a "
     "replica further behind is dropped, and caught up from its own file when it connects "
     "again"},
};

// Reading digits can go at most 9 past a range's end before it stops.
constexpr bool ranges_leave_room() {
  for (const setting& row : kSettings) {
    const number_setting* number = std::get_if<number_setting>(&row.kind);
    if (number == nullptr) continue;
    // parse_within multiplies only while number is at most high / 10, so a step reaches high + 9
    // at the most; a larger high could wrap. The fallback is left unchecked, as it may lie outside
    // the range.
    if (number->low > number->high || number->high > std::numeric_limits<uint64_t>::max() - 9)
      return false;
  }
  return true;
}
static_assert(ranges_leave_room());

// The value of text if it is a whole number within [low, high].
bool parse_within(std::string_view text, uint64_t low, uint64_t high, uint64_t* value) {
  // Without this, an empty text would pass as 0 in the rows whose range starts at 0.
  if (text.empty()) return false;
  uint64_t number = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    // Tested before the multiplication, so no length of text can overflow. With high 64, "65"
    // passes here (6 is not above 6) and is refused after the addition; "100" is refused here, at
    // 10.
    if (number > high / 10) return false;
    number = number * 10 + static_cast<uint64_t>(ch - '0');  // at most high + 9
    if (number > high) return false;
  }
  // Waits for the last digit, since the first digits of a good number may lie below low: 70000
  // starts as 7 where low is 65,536.
  if (number < low) return false;
  *value = number;
  return true;
}

}  // namespace

std::span<const setting> settings_table() { return kSettings; }

result<std::vector<listen_address>> parse_address_list(std::string_view text) {
  std::vector<listen_address> addresses;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(", ", at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      result<listen_address> address = parse_listen_address(text.substr(at, end - at));
      if (!address) return address.error();
      addresses.push_back(*address);
    }
    at = end + 1;
  }
  // Reached with an empty text and with one of separators only, such as " , ".
  if (addresses.empty())
    return status::failure("no address to listen on: \"" + std::string(text) + "\"");
  return addresses;
}

result<server_settings> read_settings(const std::function<const char*(const char*)>& lookup) {
  server_settings settings;
  for (const setting& row : kSettings) {
    const char* text = lookup(row.name);
    if (const number_setting* number = std::get_if<number_setting>(&row.kind)) {
      // An unset variable keeps the fallback with no range check: VALUE_EVALUATORS gives 0 though
      // its range starts at 1.
      uint64_t value = number->fallback;
      if (text != nullptr && !parse_within(text, number->low, number->high, &value)) {
        return status::failure(std::string(row.name) + " must be a whole number from " +
                               std::to_string(number->low) + " to " +
                               std::to_string(number->high) + ", not '" + text + "'");
      }
      settings.*number->field = value;
    } else if (text == nullptr) {
      // The field keeps its initial value from server_settings: no address, an empty list or path,
      // or the required policy. A variable set to an empty text is not unset and goes on to its
      // parser.
      continue;
    } else if (const address_setting* address = std::get_if<address_setting>(&row.kind)) {
      result<listen_address> parsed = parse_listen_address(text);
      if (!parsed) return parsed.error().with_context(std::string(row.name) + ": ");
      settings.*address->field = *parsed;
    } else if (const address_list_setting* list = std::get_if<address_list_setting>(&row.kind)) {
      result<std::vector<listen_address>> parsed = parse_address_list(text);
      if (!parsed) return parsed.error().with_context(std::string(row.name) + ": ");
      settings.*list->field = std::move(*parsed);
    } else if (const file_setting* file = std::get_if<file_setting>(&row.kind)) {
      // Only the emptiness of the path is checked; the file is not opened here.
      if (*text == '\0')
        return status::failure(std::string(row.name) + " must name a file, not ''");
      settings.*file->field = text;
    } else {
      // std::get throws when the variant holds another kind, so a new kind needs its own branch
      // above this one.
      const policy_setting& policy = std::get<policy_setting>(row.kind);
      result<client_certificate_policy> parsed = parse_client_certificate_policy(text);
      if (!parsed) return parsed.error().with_context(std::string(row.name) + ": ");
      settings.*policy.field = *parsed;
    }
  }
  return settings;
}

result<server_settings> settings_from_environment() {
  // Each text is parsed or copied before the next lookup, so getenv's pointer is not kept.
  return read_settings([](const char* name) { return std::getenv(name); });
}

}  // namespace server
