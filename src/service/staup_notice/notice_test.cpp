/*
 * Exercises the notice from the written file through the service to the panel's registry. The
 * fixture pins the build version and gives each test its own temporary folder, so a notice that
 * falls back to the running version can be told from one read from the file. The tests check the
 * exact bytes and permissions, the single hand-out, the fallback for unreadable files and the
 * cancelled call.
 */
#include "service/staup_notice/notice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "config/build_values.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::staup_notice {
namespace {

namespace fs = std::filesystem;

// Differs from the versions written into the files, so a match shows where the version came from.
constexpr const char* kBuildVersion = "v0.6.0-0-g744c9039";
const std::map<std::string, std::vector<std::string>> kNotes = {{"en", {"Faster start-up.", "Fixes."}},
                                                                  {"zh-CN", {"启动更快。"}}};

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the compiled values and changes only the version, the one field these tests
    // depend on.
    config::BuildValues v = config::CompiledBuildValues();
    v.Version = kBuildVersion;
    config::SetBuildValuesForTesting(v);
  }
  // The override is global to the process and would otherwise leak into later tests.
  void TearDown() override { config::SetBuildValuesForTesting(std::nullopt); }

  // Only a path: the folder is not created here, so the write has to make it.
  std::string DataDir() const { return (tmp_.path() / "data").string(); }
  fs::path NoticeFile() const { return tmp_.path() / "data" / kNoticeFileName; }

  testkit::TempDir tmp_;
};

TEST_F(NoticeTest, TheFileIsTwoSpaceJSONInAFolderMadeForIt) {
  ASSERT_TRUE(WritePostOtaRestartNotice(DataDir(), true, "v0.6.1", kNotes));
  EXPECT_EQ(base::ReadFile(NoticeFile()).value_or(""),
            "{\n  \"show\": true,\n  \"version\": \"v0.6.1\",\n  \"release_notes\": {\n    \"en\": [\n"
            "      \"Faster start-up.\",\n      \"Fixes.\"\n    ],\n    \"zh-CN\": [\n      \"启动更快。\"\n    ]\n  }\n}");
  // Masking with perms::all leaves just the owner, group and other bits for the comparison.
  EXPECT_EQ(fs::status(NoticeFile()).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(NoticeFile().parent_path()).permissions() & fs::perms::all, fs::perms(0755));

  // A later notice replaces the earlier one; notes are left out when there are none.
  ASSERT_TRUE(WritePostOtaRestartNotice(DataDir(), true, "v0.6.2", {}));
  EXPECT_EQ(base::ReadFile(NoticeFile()).value_or(""), "{\n  \"show\": true,\n  \"version\": \"v0.6.2\"\n}");
}

TEST_F(NoticeTest, AnEmptyDataFolderWritesNothing) {
  const fs::path cwd = fs::current_path();
  // An empty data folder would turn the notice path into a relative one, so the working directory
  // is moved into the empty temporary folder, where a stray file would show up. It is restored
  // before the check so that later tests are not affected.
  fs::current_path(tmp_.path());
  EXPECT_TRUE(WritePostOtaRestartNotice("", true, "v0.6.1", kNotes));
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// A start that does not follow an update must leave the file alone, so that a later start with the
// flag can still deliver it.
TEST_F(NoticeTest, WithoutTheFlagNothingIsShownAndTheFileStays) {
  ASSERT_TRUE(WritePostOtaRestartNotice(DataDir(), true, "v0.6.1", kNotes));
  StartupNoticeService svc(false, DataDir());
  auto n = svc.GetPostOtaRestartNotice(base::Context());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, PostOtaRestartNotice{});
  EXPECT_TRUE(fs::exists(NoticeFile()));
}

TEST_F(NoticeTest, WithTheFlagTheNoticeIsHandedOutOnce) {
  // The file's own "show" does not count.
  ASSERT_TRUE(WritePostOtaRestartNotice(DataDir(), false, "v0.6.1", kNotes));
  StartupNoticeService svc(true, DataDir());
  auto first = svc.GetPostOtaRestartNotice(base::Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (PostOtaRestartNotice{true, "v0.6.1", kNotes}));
  EXPECT_FALSE(fs::exists(NoticeFile()));
  // The second call gives the default notice because the flag is spent; it does not fall back to
  // the build version as a missing file would on the first call.
  auto second = svc.GetPostOtaRestartNotice(base::Context());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, PostOtaRestartNotice{});
}

TEST_F(NoticeTest, ANoticeThatCannotBeReadGivesTheBuildVersionAndIsRemoved) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool data_dir = true;
  };
  // The cases fail at different stages: no file to read, a parse error, an array where an object
  // is needed, a number where the version should be text, and no folder at all. Each ends in the
  // same notice.
  for (const Case& c : {Case{"missing", nullptr}, Case{"not JSON", "{\"version\": "},
                        Case{"not an object", "[\"v0.6.1\"]"}, Case{"mistyped", "{\"version\": 61}"},
                        Case{"no data folder", nullptr, false}}) {
    SCOPED_TRACE(c.name);
    // Cases without content rely on the file being absent, which holds because each earlier round
    // removes it.
    if (c.content != nullptr) {
      ASSERT_TRUE(base::MakeDirs(NoticeFile().parent_path()));
      ASSERT_TRUE(base::WriteFileAtomic(NoticeFile(), c.content));
    }
    StartupNoticeService svc(true, c.data_dir ? DataDir() : "");
    auto n = svc.GetPostOtaRestartNotice(base::Context());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, (PostOtaRestartNotice{true, kBuildVersion, {}}));
    EXPECT_FALSE(fs::exists(NoticeFile()));
  }
}

TEST_F(NoticeTest, ThePanelGetsTheNoticeUnderItsKeys) {
  ASSERT_TRUE(WritePostOtaRestartNotice(DataDir(), true, "v0.6.1", {{"en", {"Fixes."}}}));
  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(NewStartupNoticePanelService(std::make_shared<StartupNoticeService>(true, DataDir()))));
  auto call = [&] { return registry.Call(base::Context(), "StartupNoticeService", "GetPostOtaRestartNotice", {}); };
  auto first = call();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (nlohmann::json{{"show", true}, {"version", "v0.6.1"}, {"release_notes", {{"en", {"Fixes."}}}}}));
  auto second = call();
  ASSERT_TRUE(second);
  // An empty notice still carries show and version, but release_notes is left out rather than sent
  // as an empty object.
  EXPECT_EQ(*second, (nlohmann::json{{"show", false}, {"version", ""}}));

  // The notice is already used up and a plain call would succeed as the second one did, so this
  // failure can only come from the cancelled context.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(registry.Call(ctx, "StartupNoticeService", "GetPostOtaRestartNotice", {}));
}

}  // namespace
}  // namespace brindell::service::staup_notice
