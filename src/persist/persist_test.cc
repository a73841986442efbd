#include "persist/persist.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

TEST(CipherKey, ClearingOverwritesTheValueWhereItLay) {
  // putenv puts this very array into the environment, as the kernel's block
  // is for the variables a process starts with.
  static char entry[] = "STORE_CIPHER_KEY=kbqzxwvat";
  ASSERT_EQ(::putenv(entry), 0);
  clear_cipher_key_environment();
  EXPECT_EQ(std::getenv(kKeyVariable), nullptr);
  EXPECT_EQ(std::string(entry), "STORE_CIPHER_KEY=");
  for (size_t i = std::strlen("STORE_CIPHER_KEY="); i < sizeof entry; ++i) EXPECT_EQ(entry[i], 0);
}

// A key file of mode 0400 given the ACL in `entries` (the short text form
// of setfacl(1), with SELF for this process's user and OTHER for another):
// accepted, or refused naming who else may read it.
TEST(CipherKey, KeyFileReadableThroughAnAcl) {
  struct Case {
    const char* entries;
    const char* refused_for;  // nullptr: accepted
  } cases[] = {
      // As systemd hands a credential over where the file system has ACLs.
      {"u::r,u:SELF:r,g::-,m::r,o::-", nullptr},
      {"u::r,u:OTHER:r,g::-,m::-,o::-", nullptr},  // the mask lets nobody else read
      {"u::r,u:OTHER:r,g::-,m::r,o::-", "readable by user OTHER"},
      {"u::r,u:SELF:r,g::r,m::r,o::-", "readable by its group"},
      {"u::r,u:SELF:r,g:OTHER:r,g::-,m::r,o::-", "readable by group OTHER"},
      {"u::r,u:SELF:r,g::-,m::r,o::r", "readable by others"},
  };
  std::string self = std::to_string(::geteuid());
  std::string other = std::to_string(::geteuid() + 4242);
  auto with_ids = [&](std::string text) {
    for (auto [name, id] : {std::pair{"SELF", self}, std::pair{"OTHER", other}}) {
      for (size_t at; (at = text.find(name)) != std::string::npos;) {
        text.replace(at, std::strlen(name), id);
      }
    }
    return text;
  };
  ::unsetenv(kKeyVariable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    test_dir dir;
    dir.write("key", "kbqzxwvat\n");
    ASSERT_EQ(::chmod(dir.file("key").c_str(), 0400), 0);
    acl_t acl = ::acl_from_text(with_ids(c.entries).c_str());
    ASSERT_NE(acl, nullptr);
    int set = ::acl_set_file(dir.file("key").c_str(), ACL_TYPE_ACCESS, acl);
    int error = errno;
    ::acl_free(acl);
    if (set != 0 && error == ENOTSUP) GTEST_SKIP() << "no ACLs on " << dir.path();
    ASSERT_EQ(set, 0) << std::strerror(error);
    result<std::string> key = cipher_key_from_file(dir.file("key"));
    if (c.refused_for == nullptr) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(*key, "kbqzxwvat");
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_NE(key.error().message().find(with_ids(c.refused_for)), std::string::npos)
          << key.error().message();
    }
  }
}

}  // namespace
}  // namespace persist
