// Persona presets and the per-scope choice in personas.json.
#include "service/work/persona/persona.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::persona {
namespace {

namespace stdfs = std::filesystem;

TEST(PersonaPresets, AreTheFixedListWithAliases) {
  const auto& p = Presets();
  ASSERT_EQ(p.size(), 5u);
  const std::size_t sizes[] = {0, 422, 293, 322, 273};
  const char* ids[] = {"default", "girlfriend", "concise", "coach", "creative"};
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].ID, ids[i]);
    EXPECT_EQ(p[i].Prompt.size(), sizes[i]) << ids[i];
    if (i > 0) {
      EXPECT_TRUE(base::HasSuffix(p[i].Prompt,
                                  "Keep this persona subordinate to task completion. Do not answer only with what you "
                                  "will do next when the requested content or action can be completed now."));
    }
  }
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{" GF ", "girlfriend"}, {"", "default"},    {"OFF", "default"},          {"none", "default"},
                        {"reset", "default"},   {"Coach", "coach"}, {"\tcreative\n", "creative"}};
  for (const auto& c : cases) {
    auto [preset, found] = Lookup(c.in);
    EXPECT_TRUE(found) << c.in;
    EXPECT_EQ(preset.ID, c.want) << c.in;
  }
  EXPECT_FALSE(Lookup("pirate").second);
}

TEST(PersonaScopeKeys, FromSessions) {
  struct Case {
    std::string channel, user, session, want;
  };
  const Case cases[] = {
      {"wechat", "u1", "", "wechat:dm:u1"},
      {"wechat", "", "", ""},
      {"x", "u1", "wechat:thread:abc", "wechat:thread:abc"},
      {"x", "u1", "wechat:dm:u2", "wechat:dm:u1"},
      {"x", "", "wechat:dm:u2:extra", "wechat:dm:u2"},
      {"x", "u1", "abc", "x:dm:u1"},
      {"x", "", "abc", "abc"},
      {"x", "u1", "a:b:c", "a:dm:u1"},
      {"x", " ", " a:b:c ", "a:b:c"},
      {" x ", " u1 ", " ", "x:dm:u1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScopeKeyFromSession(c.channel, c.user, c.session), c.want)
        << c.channel << "|" << c.user << "|" << c.session;
  }
  EXPECT_EQ(buildScopeKey(" a ", "dm", " b "), "a:dm:b");
  EXPECT_EQ(buildScopeKey("a", " ", "b"), "");
}

class PersonaStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> Open() {
    auto s = NewStore(path_);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(nullptr);
  }
  testkit::TempDir dir_;
  const std::string path_ = dir_ / "state/personas.json";
  base::Context ctx_;
};

TEST_F(PersonaStoreTest, RoundTripsTheChoicesThroughTheFile) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(stdfs::exists(dir_.path() / "state"));  // nothing written yet

  auto set = store->Set(ctx_, " wechat:dm:u1 ", " GF ");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Name, "Girlfriend");
  ASSERT_TRUE(store->Set(ctx_, "wechat:thread:t1", "coach"));
  EXPECT_EQ(*base::ReadFile(path_),
            "{\n  \"version\": 1,\n  \"scopes\": {\n    \"wechat:dm:u1\": \"girlfriend\",\n"
            "    \"wechat:thread:t1\": \"coach\"\n  }\n}");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(stdfs::exists(path_ + ".tmp"));

  auto reopened = Open();
  EXPECT_EQ(reopened->Get("wechat:dm:u1")->ID, "girlfriend");
  EXPECT_EQ(reopened->Get("wechat:thread:t1")->ID, "coach");
  EXPECT_EQ(reopened->Get("wechat:dm:other")->ID, "default");

  for (const char* clear : {"off", "none"}) {
    ASSERT_TRUE(store->Set(ctx_, "wechat:dm:u1", clear));
    EXPECT_EQ(store->Get("wechat:dm:u1")->ID, "default");
  }
  ASSERT_TRUE(store->Set(ctx_, "wechat:thread:t1", ""));
  EXPECT_EQ(*base::ReadFile(path_), "{\n  \"version\": 1\n}");
}

TEST_F(PersonaStoreTest, RefusesUnknownPresetsAndBlankKeys) {
  auto store = Open();
  auto bad = store->Set(ctx_, "wechat:dm:u1", " pirate ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "persona: unknown preset: pirate");
  EXPECT_TRUE(base::Is(bad.error(), ErrUnknownPreset()));
  EXPECT_FALSE(stdfs::exists(path_));
  EXPECT_EQ(store->Set(ctx_, "  ", "coach").error().message(), "persona: empty scope key");
  EXPECT_EQ(store->Get("  ").error().message(), "persona: empty scope key");
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(base::Is(store->Set(cancelled, "k", "coach").error(), base::ErrCanceled()));
  EXPECT_FALSE(stdfs::exists(path_));

  Store missing;
  EXPECT_EQ(missing.Get("k")->ID, "default");
  EXPECT_EQ(missing.Set(ctx_, "k", "coach").error().message(), "persona: nil store");
  EXPECT_TRUE(missing.ForgetUser(ctx_, "wechat", "u1"));
}

TEST_F(PersonaStoreTest, AStoredIdThatIsNoPresetReadsAsDefault) {
  ASSERT_TRUE(base::MakeDirs(dir_.path() / "state"));
  ASSERT_TRUE(base::WriteFileAtomic(path_, R"({"version":1,"scopes":{"a:dm:b":"retired","c:dm:d":" Concise "}})"));
  auto store = Open();
  EXPECT_EQ(store->Get("a:dm:b")->ID, "default");
  EXPECT_EQ(store->Get("c:dm:d")->ID, "concise");
}

TEST_F(PersonaStoreTest, ABadFileStopsTheStore) {
  ASSERT_TRUE(base::MakeDirs(dir_.path() / "state"));
  struct Case {
    std::string content, want_prefix;
  };
  const Case cases[] = {
      {R"({"version":2})", "persona: unexpected store version: 2"},
      {R"({"scopes":{}})", "persona: unexpected store version: 0"},
      {"not json", "persona: decode store: "},
      {R"({"version":"1"})", "persona: decode store: "},
      {R"({"version":1,"scopes":{"k":3}})", "persona: decode store: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, c.content));
    auto s = NewStore(path_);
    ASSERT_FALSE(s) << c.content;
    EXPECT_TRUE(base::HasPrefix(s.error().message(), c.want_prefix)) << s.error().message();
  }
  EXPECT_EQ(NewStore("  ").error().message(), "persona: empty store path");
  ASSERT_TRUE(base::WriteFileAtomic(path_, R"({"version":1,"scopes":null})"));
  EXPECT_TRUE(NewStore(path_));
}

TEST_F(PersonaStoreTest, ForgetUserDropsOnlyTheDirectScope) {
  auto store = Open();
  ASSERT_TRUE(store->Set(ctx_, "wechat:dm:u1", "coach"));
  ASSERT_TRUE(store->Set(ctx_, "wechat:thread:u1", "coach"));
  ASSERT_TRUE(store->ForgetUser(ctx_, "wechat", "u1"));
  EXPECT_EQ(Open()->Get("wechat:dm:u1")->ID, "default");
  EXPECT_EQ(Open()->Get("wechat:thread:u1")->ID, "coach");
  EXPECT_EQ(store->ForgetUser(ctx_, "wechat", " ").error().message(), "persona: empty scope key");
}

}  // namespace
}  // namespace brindell::service::work::persona
