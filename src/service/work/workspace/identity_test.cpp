// The work user id, identity segments and workspace-root normalisation.
#include "service/work/workspace/identity.h"

#include "base/crypto.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

TEST(WorkUserID, FirstKnownFactOfTheAccountWins) {
  struct Case {
    workAccountFacts facts;
    std::string want;
  };
  // Each case blanks the facts ahead of the one it tests, and the first two also set a name to
  // show that the uid wins. In the home case the padding is trimmed before joining; with a host
  // alone the line feed still stands in front.
  const Case cases[] = {
      {{.uid = "S-1-5-21-1-2-3-1001", .name = "zoe"}, "local-s-1-5-21-1-2-3-1001"},
      {{.uid = " 1000 ", .name = "zoe"}, "local-1000"},
      {{.uid = "  ", .name = "Zoë Smith", .home = "/home/zoe"}, "local-name-zo-smith"},
      {{.home = " /home/zoe ", .host = "box"}, "local-" + stableWorkIdentity("/home/zoe\nbox")},
      {{.host = "box"}, "local-" + stableWorkIdentity("\nbox")},
  };
  for (const auto& c : cases) {
    auto id = resolveWorkUserIDFrom(c.facts);
    ASSERT_TRUE(id) << c.want;
    EXPECT_EQ(*id, c.want);
  }
  // Fields holding only spaces count as missing, just like empty ones.
  auto none = resolveWorkUserIDFrom({.uid = " ", .name = "", .home = " ", .host = ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot determine a stable local Work user");
}

TEST(WorkUserID, IsTheLocalUIDOfTheRunningAccount) {
  auto id = resolveWorkUserID();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "local-" + std::to_string(::getuid()));
}

TEST(WorkIdentitySegment, KeepsSafeCharactersAndBoundsTheLength) {
  const std::string hundred(100, 'a');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Zoë Smith", "zo-smith"},
      {".-.-", "e3b0c44298fc1c149afbf4c8"},
      {"", "e3b0c44298fc1c149afbf4c8"},
      {"  ..My__Box.local--  ", "my__box.local"},
      {"a / b \\ c", "a-b-c"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {hundred, std::string(64, 'a') + "-" + base::Sha256Hex(hundred).substr(0, 12)},
  };
  for (const auto& c : cases) EXPECT_EQ(safeWorkIdentitySegment(c.in), c.want) << c.in;
  EXPECT_EQ(safeWorkIdentitySegment(hundred).size(), 77u);
}

TEST(WorkIdentity, HashesTheTrimmedLowerCasedText) {
  EXPECT_EQ(stableWorkIdentity(""), "e3b0c44298fc1c149afbf4c8");
  // Texts that differ only in outer spaces or letter case share one identity.
  EXPECT_EQ(stableWorkIdentity("  Hello "), stableWorkIdentity("hello"));
  EXPECT_EQ(stableWorkIdentity("hello").size(), 24u);
}

TEST(WorkspaceRoot, SpellingsOfOneFolderGiveOneRoot) {
  testkit::TempDir tmp;
  fs::create_directories(tmp.path() / "proj" / "sub");
  fs::create_directory_symlink(tmp.path() / "proj", tmp.path() / "link");
  // Resolved here too, because the temporary folder may itself be reached through a link.
  const std::string real = fs::canonical(tmp.path() / "proj").string();

  EXPECT_EQ(normalizeWorkspaceRoot(""), "");
  EXPECT_EQ(normalizeWorkspaceRoot("   "), "");
  // Covers a trailing slash, doubled slashes with outer spaces, "." and ".." steps, and a link. In
  // "link/sub/../" the link leads to proj, and ".." then steps back from sub to proj.
  for (const std::string& spelling : {tmp / "proj", tmp / "proj/", " " + (tmp / "proj//") + " ", tmp / "proj/./sub/..",
                                      tmp / "link", tmp / "link/sub/../"}) {
    EXPECT_EQ(normalizeWorkspaceRoot(spelling), real) << spelling;
  }
  // Letter case names another folder here.
  EXPECT_NE(normalizeWorkspaceRoot(tmp / "Proj"), real);
  // A folder that does not exist is still made absolute and cleaned.
  EXPECT_EQ(normalizeWorkspaceRoot(tmp / "gone/../gone/x/"), tmp.str() + "/gone/x");

  // The working folder belongs to the whole process, so it is put back for later tests. The check
  // between is an EXPECT, which lets the restore run even when it fails.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_EQ(normalizeWorkspaceRoot("proj"), real);
  fs::current_path(cwd);
}

TEST(WorkspaceRoot, KeyIsTheUserAndTheRootsIdentity) {
  testkit::TempDir tmp;
  // The trailing slash on one side only shows that the root is normalised before it is hashed.
  EXPECT_EQ(workspaceMemoryKey("local-1", tmp.str() + "/"),
            "local-1-ws-" + stableWorkIdentity(normalizeWorkspaceRoot(tmp.str())));
}

}  // namespace
}  // namespace brindell::service::work
