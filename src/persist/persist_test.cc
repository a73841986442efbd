#include "persist/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "persist/test_dir.h"

namespace persist {
namespace {

using namespace std::string_literals;

// Each case sets the two variables (nullopt: unset) and, when file_bytes is
// given, writes the key file with the mode; expected is the key, or nullopt
// for a refusal, whose message must contain `reason`.
struct key_case {
  const char* name;
  std::optional<std::string> key_variable;
  std::optional<std::string> file_bytes;
  mode_t mode;
  std::optional<std::string> expected;
  const char* reason;
};

TEST(CipherKey, FromTheEnvironmentOrAKeyFile) {
  const key_case cases[] = {
      {"variable", "kbqzxwvat", std::nullopt, 0, "kbqzxwvat", ""},
      {"variable empty", "", std::nullopt, 0, std::nullopt, "not set or empty"},
      {"nothing set", std::nullopt, std::nullopt, 0, std::nullopt, "not set or empty"},
      {"file with a line feed", std::nullopt, "kbqzxwvat\n", 0600, "kbqzxwvat", ""},
      {"file without one", std::nullopt, "kbqzxwvat", 0400, "kbqzxwvat", ""},
      {"only one line feed is dropped", std::nullopt, "ab\n\n", 0600, "ab\n", ""},
      {"any bytes", std::nullopt, "a\0b\r"s, 0600, "a\0b\r"s, ""},
      {"empty file", std::nullopt, "", 0600, std::nullopt, "holds no key"},
      {"only a line feed", std::nullopt, "\n", 0600, std::nullopt, "holds no key"},
      {"group may read", std::nullopt, "kbqzxwvat", 0640, std::nullopt, "mode 0640"},
      {"others may read", std::nullopt, "kbqzxwvat", 0604, std::nullopt, "mode 0604"},
      {"too long", std::nullopt, std::string(kLongestKeyFile + 1, 'k'), 0600, std::nullopt,
       "not a key"},
      {"both set", "kbqzxwvat", "kbqzxwvat", 0600, std::nullopt, "set only one"},
      {"both set, variable empty", "", "kbqzxwvat", 0600, std::nullopt, "set only one"},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_dir dir;
    ::unsetenv(kKeyVariable);
    ::unsetenv(kKeyFileVariable);
    if (c.key_variable) ::setenv(kKeyVariable, c.key_variable->c_str(), 1);
    if (c.file_bytes) {
      dir.write("key", *c.file_bytes);
      ASSERT_EQ(::chmod(dir.file("key").c_str(), c.mode), 0);
      ::setenv(kKeyFileVariable, dir.file("key").c_str(), 1);
    }
    result<std::string> key = cipher_key_from_environment();
    if (c.expected) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(*key, *c.expected);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_NE(key.error().message().find(c.reason), std::string::npos) << key.error().message();
      // The key is never part of a message.
      EXPECT_EQ(key.error().message().find("kbqzxwvat"), std::string::npos);
    }
  }
  ::unsetenv(kKeyVariable);
  ::unsetenv(kKeyFileVariable);
}

TEST(CipherKey, KeyFileThatCannotBeRead) {
  test_dir dir;
  result<std::string> missing = cipher_key_from_file(dir.file("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
  result<std::string> folder = cipher_key_from_file(dir.path());
  ASSERT_FALSE(folder.ok());
}

TEST(CipherKey, ClearingRemovesBothSettings) {
  ::setenv(kKeyVariable, "kbqzxwvat", 1);
  ::setenv(kKeyFileVariable, "/nowhere", 1);
  clear_cipher_key_environment();
  EXPECT_EQ(std::getenv(kKeyVariable), nullptr);
  EXPECT_EQ(std::getenv(kKeyFileVariable), nullptr);
}

}  // namespace
}  // namespace persist
