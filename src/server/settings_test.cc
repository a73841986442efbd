/*
 * Tests the settings table and its parser through read_settings, with a map standing in for the
 * process's environment. The cases cover defaults, the ends of ranges, each kind of value, and
 * refusals, whose messages are checked along with the failure itself. The last test compares
 * settings_table with the packaged settings file, so a row added without its entry there, or an
 * entry left behind after its row is gone, fails.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace server {
namespace {

// A name missing from the map reads as unset (nullptr), while one mapped to "" reads as set but
// empty; the refusal cases rely on the difference. The pointers handed out point into the caller's
// map, which outlives the call even when it is a temporary.
result<server_settings> read(const std::map<std::string, std::string>& environment) {
  return read_settings([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(Settings, DefaultsWhenNothingIsSet) {
  result<server_settings> read_back = read({});
  ASSERT_TRUE(read_back.ok()) << read_back.error().message();
  EXPECT_EQ(read_back->evaluators, 0u);  // automatic
  // This number and the next come from persist's own defaults by way of kCompaction, so a change
  // there fails here.
  EXPECT_EQ(read_back->compact_idle_ms, 2000u);
  EXPECT_EQ(read_back->compact_min_bytes, 4096u);
}

// The ends of a range belong to it, as 1 and 64 do for the evaluators, and leading zeros change
// nothing: "007" is 7.
TEST(Settings, TakesWholeNumbersWithinTheRange) {
  const struct {
    const char* name;
    const char* text;
    // The field the variable must fill, so that a table row pointing at another field of the same
    // type is caught.
    uint64_t server_settings::*field;
    uint64_t value;
  } cases[] = {
      {"VALUE_EVALUATORS", "1", &server_settings::evaluators, 1},
      {"VALUE_EVALUATORS", "64", &server_settings::evaluators, 64},
      {"VALUE_EVALUATORS", "007", &server_settings::evaluators, 7},
      {"VALUE_COMPACT_IDLE_MS", "0", &server_settings::compact_idle_ms, 0},
      {"VALUE_COMPACT_IDLE_MS", "86400000", &server_settings::compact_idle_ms, 86'400'000},
      {"VALUE_COMPACT_MIN_BYTES", "1099511627776", &server_settings::compact_min_bytes,
       uint64_t{1} << 40},
  };
  for (const auto& c : cases) {
    result<server_settings> read_back = read({{c.name, c.text}});
    ASSERT_TRUE(read_back.ok()) << c.name << "=" << c.text << ": " << read_back.error().message();
    EXPECT_EQ((*read_back).*c.field, c.value) << c.name << "=" << c.text;
  }
}

// The long numbers cover overflow. 18446744073709551616 is 2 to the 64th, which would wrap to 0, a
// value in range, if it were summed unchecked; the parser refuses it at the thirteenth digit, as
// the first twelve already exceed a tenth of the high end.
TEST(Settings, RefusesAnythingElseNamingTheSettingAndItsRange) {
  const struct {
    const char* name;
    const char* text;
    const char* range;
  } cases[] = {
      {"VALUE_EVALUATORS", "0", "from 1 to 64"},
      {"VALUE_EVALUATORS", "65", "from 1 to 64"},
      {"VALUE_EVALUATORS", "two", "from 1 to 64"},
      {"VALUE_EVALUATORS", "", "from 1 to 64"},
      {"VALUE_EVALUATORS", " 3", "from 1 to 64"},
      {"VALUE_EVALUATORS", "+3", "from 1 to 64"},
      {"VALUE_EVALUATORS", "3x", "from 1 to 64"},
      {"VALUE_COMPACT_IDLE_MS", "10000000000000", "from 0 to 86400000"},
      {"VALUE_COMPACT_IDLE_MS", "-1", "from 0 to 86400000"},
      {"VALUE_COMPACT_IDLE_MS", "2e3", "from 0 to 86400000"},
      {"VALUE_COMPACT_IDLE_MS", "99999999999999999999999", "from 0 to 86400000"},
      {"VALUE_COMPACT_MIN_BYTES", "18446744073709551616", "from 0 to 1099511627776"},
      {"VALUE_COMPACT_MIN_BYTES", "0x10", "from 0 to 1099511627776"},
  };
  for (const auto& c : cases) {
    result<server_settings> read_back = read({{c.name, c.text}});
    ASSERT_FALSE(read_back.ok()) << c.name << "=" << c.text;
    // The whole message is compared, the given text included, so any change of its wording must be
    // made here too.
    EXPECT_EQ(read_back.error().message(), std::string(c.name) + " must be a whole number " +
                                               c.range + ", not '" + c.text + "'");
  }
}

TEST(Settings, MetricsAddressWhenSetAndNoneOtherwise) {
  result<server_settings> unset = read({});
  ASSERT_TRUE(unset.ok()) << unset.error().message();
  EXPECT_FALSE(unset->metrics.has_value());
  for (const char* text : {"127.0.0.1:9100", "[::1]:9100", "0.0.0.0:0"}) {
    result<server_settings> read_back = read({{"VALUE_METRICS", text}});
    ASSERT_TRUE(read_back.ok()) << text << ": " << read_back.error().message();
    ASSERT_TRUE(read_back->metrics.has_value()) << text;
    // The address is compared by writing it back as text, which checks host and port together and
    // shows that port 0 is kept.
    EXPECT_EQ(read_back->metrics->text(), text);
  }
}

TEST(Settings, RefusesAMetricsValueThatIsNoAddressNamingTheSetting) {
  // In order: an empty value, a port alone, a host name, a port one past 65,535, an IPv6 address
  // without brackets, and one without a port.
  for (const char* text : {"", "9100", "localhost:9100", "127.0.0.1:65536", "::1:9100", "[::1]"}) {
    result<server_settings> read_back = read({{"VALUE_METRICS", text}});
    ASSERT_FALSE(read_back.ok()) << text;
    // rfind from position 0 can match only at the start, so 0 means the message begins with this
    // text. What follows the quoted value is left open.
    EXPECT_EQ(read_back.error().message().rfind(std::string("VALUE_METRICS: not an address to "
                                                            "listen on: \"") +
                                                    text + "\"",
                                                0),
              0u)
        << read_back.error().message();
  }
}

TEST(Settings, TlsSettingsWhenSetAndTheirDefaults) {
  result<server_settings> unset = read({});
  ASSERT_TRUE(unset.ok()) << unset.error().message();
  EXPECT_TRUE(unset->tls_listen.empty());
  EXPECT_EQ(unset->tls_certificate_file, "");
  EXPECT_EQ(unset->tls_client_certificates, client_certificate_policy::required);
  // The list is separated by a comma and a space together; the empty piece between them must not
  // count as an address. The paths need not exist, since reading the settings only stores them.
  result<server_settings> set = read({{"VALUE_TLS_LISTEN", "127.0.0.1:7443, [::1]:7443"},
                                      {"VALUE_TLS_CERT", "/etc/v/tls.crt"},
                                      {"VALUE_TLS_KEY", "/etc/v/tls.key"},
                                      {"VALUE_TLS_CLIENT_CA", "/etc/v/clients.crt"},
                                      {"VALUE_TLS_CLIENT_CERTIFICATES", "optional"}});
  ASSERT_TRUE(set.ok()) << set.error().message();
  ASSERT_EQ(set->tls_listen.size(), 2u);
  EXPECT_EQ(set->tls_listen[0].text(), "127.0.0.1:7443");
  EXPECT_EQ(set->tls_listen[1].text(), "[::1]:7443");
  EXPECT_EQ(set->tls_certificate_file, "/etc/v/tls.crt");
  EXPECT_EQ(set->tls_key_file, "/etc/v/tls.key");
  EXPECT_EQ(set->tls_client_ca_file, "/etc/v/clients.crt");
  // Differs from the default, so the value must have come from the variable.
  EXPECT_EQ(set->tls_client_certificates, client_certificate_policy::optional);
}

TEST(Settings, RefusesBadTlsValuesNamingTheSetting) {
  struct refused {
    const char* name;
    const char* text;
    const char* said;  // the start of the failure
  };
  // The empty text never enters the list parser's loop, while " , " runs through it and finds no
  // address; both end in the same failure. The third case shows that one bad address refuses the
  // whole list, even after a good one.
  const refused cases[] = {
      {"VALUE_TLS_LISTEN", "", "VALUE_TLS_LISTEN: no address to listen on"},
      {"VALUE_TLS_LISTEN", " , ", "VALUE_TLS_LISTEN: no address to listen on"},
      {"VALUE_TLS_LISTEN", "127.0.0.1:7443,localhost:7443",
       "VALUE_TLS_LISTEN: not an address to listen on: \"localhost:7443\""},
      {"VALUE_TLS_CERT", "", "VALUE_TLS_CERT must name a file"},
      {"VALUE_TLS_CLIENT_CERTIFICATES", "no", "VALUE_TLS_CLIENT_CERTIFICATES: not a client"},
      {"VALUE_TLS_CLIENT_CERTIFICATES", "", "VALUE_TLS_CLIENT_CERTIFICATES: not a client"},
  };
  for (const refused& c : cases) {
    result<server_settings> read_back = read({{c.name, c.text}});
    ASSERT_FALSE(read_back.ok()) << c.name << "=" << c.text;
    EXPECT_EQ(read_back.error().message().rfind(c.said, 0), 0u) << read_back.error().message();
  }
}

// The packaged service's settings file (dist/value-server.default): every
// row of the table, commented out, with its default (empty where it is
// automatic; an example address for an address), its range or form said in
// its comment block, and nothing else set.
TEST(Settings, TheServiceSettingsFileListsEveryRowCommentedOut) {
  std::ifstream file(VALUE_DEFAULTS_FILE_SOURCE);
  ASSERT_TRUE(file) << VALUE_DEFAULTS_FILE_SOURCE;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  std::set<std::string> named;  // the settings the file has a line for
  for (const std::string& line : lines) {
    // A line that starts with a space fails too, so an indented assignment cannot slip in.
    EXPECT_TRUE(line.empty() || line.front() == '#') << "set in the file: " << line;
    // Prose lines have a space after the "#" and are passed over. In "#VALUE_IO_THREADS=" the "="
    // is at 17, so the 16 characters from 1 are the name.
    if (line.starts_with("#VALUE_")) named.insert(line.substr(1, line.find('=') - 1));
  }
  std::set<std::string> rows;
  for (const setting& row : settings_table()) {
    SCOPED_TRACE(row.name);
    rows.insert(row.name);
    // The comment block above the row's line, back to the blank line.
    std::string block;
    std::string value;
    bool found = false;
    for (size_t i = 0; i < lines.size() && !found; ++i) {
      // The "=" is part of the match because one name can begin another: VALUE_REPLICATION would
      // otherwise also match the line of VALUE_REPLICATION_QUEUE_BYTES.
      if (!lines[i].starts_with(std::string("#") + row.name + "=")) continue;
      found = true;
      // The 2 stands for the "#" before the name and the "=" after it.
      value = lines[i].substr(std::string(row.name).size() + 2);
      // Walks upwards from the line above the setting and puts each line in front, so block reads
      // in the file's order. It stops at a blank line or the top of the file.
      for (size_t j = i; j > 0 && !lines[j - 1].empty(); --j) block = lines[j - 1] + " " + block;
    }
    // Ends the test at the first row without a line, as the checks below need its value and block.
    ASSERT_TRUE(found) << "no line #" << row.name << "=";
    EXPECT_TRUE(block.starts_with(std::string("# ") + row.name + ": ")) << block;
    if (const number_setting* number = std::get_if<number_setting>(&row.kind)) {
      // A fallback outside the range is one the parser would refuse if written out, so the file
      // must leave the value empty: the evaluators' 0 with a range from 1.
      bool automatic = number->fallback < number->low || number->fallback > number->high;
      EXPECT_EQ(value, automatic ? "" : std::to_string(number->fallback));
      std::string range =
          "from " + std::to_string(number->low) + " to " + std::to_string(number->high);
      std::string joined;  // the block with its line breaks and "#"s taken out
      std::istringstream words(block);
      // A range may be broken over two comment lines, "from 1" and "# to 64"; dropping each lone
      // "#" and joining the words gives "from 1 to 64".
      for (std::string word; words >> word;) {
        if (word != "#") joined += (joined.empty() ? "" : " ") + word;
      }
      EXPECT_NE(joined.find(range), std::string::npos) << range << " not in: " << joined;
    } else if (std::holds_alternative<address_setting>(row.kind)) {
      // The example must parse, so that the line can be uncommented as it stands.
      EXPECT_TRUE(parse_listen_address(value).ok()) << value;
      EXPECT_NE(block.find("ADDRESS:PORT"), std::string::npos) << block;
    } else if (std::holds_alternative<address_list_setting>(row.kind)) {
      EXPECT_TRUE(parse_address_list(value).ok()) << value;
      EXPECT_NE(block.find("ADDRESS:PORT"), std::string::npos) << block;
    } else if (std::holds_alternative<file_setting>(row.kind)) {
      EXPECT_EQ(value.front(), '/') << value;
      EXPECT_NE(block.find("PEM"), std::string::npos) << block;
    } else {
      // A policy row carries no fallback, so the default is spelled out here and must agree with
      // the initial value in server_settings.
      EXPECT_EQ(value, "required");
      EXPECT_NE(block.find("required, optional or none"), std::string::npos) << block;
    }
  }
  // Missing rows have already failed above; this also catches a line in the file whose name is not
  // in the table.
  EXPECT_EQ(named, rows);
}

}  // namespace
}  // namespace server
