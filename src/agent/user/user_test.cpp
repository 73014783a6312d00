#include "agent/user/user.h"

#include "base/text/json.h"
#include "base/text/record_json.h"
#include "testing/common/scoped_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace brindell::agent::user {
namespace {

TEST(UserTest, UniqueIDIsTheMD5OfUserBarHost) {
  struct Case {
    std::string user, host, id;
  } cases[] = {
      {"alice", "desk-01", "d30fef813572644219ddd83626d8bde5"},
      {"alice", "desk-02", "245cbeb3c405fda0bb39aed3194d3392"},  // a new host name gives a new id
      {"alice", "unknown", "f5578429573190fad9d052b021c16a9e"},
      {"DESKTOP\\\xe6\x9d\x8e\xe9\x9b\xb7", "desk-01", "f496337805b7c81c95759e3518ee6b81"},  // UTF-8 bytes as they are
      {"", "", "b99834bc19bbad24580b3adfa04fb947"},
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateUniqueID(c.user, c.host), c.id) << c.user << "|" << c.host;
}

TEST(UserTest, AnUnreadableHostIsUnknown) {
  Info info = infoFor("alice", "/home/alice", "");
  EXPECT_EQ(info.Hostname, "unknown");
  EXPECT_EQ(info.ID, "f5578429573190fad9d052b021c16a9e");
  EXPECT_EQ(base::Json::parse(base::RecordToJSON(info).dump()),
            base::Json::parse(R"({"id":"f5578429573190fad9d052b021c16a9e","username":"alice","home_dir":"/home/alice",
                                  "hostname":"unknown","os":"linux","architecture":")" +
                              info.Architecture + R"("})"));
}

TEST(UserTest, CurrentComesFromThePasswordDatabaseAndIsStable) {
  // The environment names someone else: the account must not follow it.
  testkit::ScopedEnv user_env("USER", "mallory");
  testkit::ScopedEnv home_env("HOME", "/tmp/elsewhere");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

  auto first = GetCurrent();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Username, pw->pw_name);
  EXPECT_EQ(first->HomeDir, pw->pw_dir);
  EXPECT_EQ(first->Hostname, host);
  EXPECT_EQ(first->ID, GenerateUniqueID(pw->pw_name, host));
  EXPECT_EQ(first->OS, "linux");
  auto second = GetCurrent();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
}

}  // namespace
}  // namespace brindell::agent::user
