// Tool paths under a profile's workspace: joins, cleaning, roots, links.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text/text.h"
#include "service/work/runtimeprofile/profile.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::runtimeprofile {
namespace {

namespace stdfs = std::filesystem;

// Covers the cases without allowed roots, where a path is resolved but never denied.
TEST(RuntimeProfileWorkdir, WithoutAProfileThePathIsOnlyTrimmed) {
  // No profile means no cleaning either: the ".." survives.
  EXPECT_EQ(*ResolveWorkdir(base::Context(), "  ../x  "), "../x");
  Profile no_roots;
  no_roots.Workspace.Workdir = "/w";
  auto ctx = WithProfile(base::Context(), no_roots);
  // A relative path is joined to the workdir and cleaned, an empty one becomes the workdir itself,
  // and an absolute one ignores the workdir.
  EXPECT_EQ(*ResolveWorkdir(ctx, "a/./b/"), "/w/a/b");
  EXPECT_EQ(*ResolveWorkdir(ctx, ""), "/w");
  EXPECT_EQ(*ResolveWorkdir(ctx, "/else//x"), "/else/x");
  // With neither workdir nor roots a relative path stays relative.
  EXPECT_EQ(*ResolveWorkdir(WithProfile(base::Context(), Profile{.ID = "p"}), "rel"), "rel");
}

// Checks both sides of the boundary: paths under w are returned, while those leading out by "..",
// by a link or by a similar name are denied.
TEST(RuntimeProfileWorkdir, PathsMustStayInsideTheRoots) {
  testkit::TempDir dir;
  const stdfs::path w = stdfs::canonical(dir.path()) / "w";
  stdfs::create_directories(w / "sub");
  stdfs::create_directories(dir.path() / "other");
  stdfs::create_directory_symlink(dir.path() / "other", w / "out");
  stdfs::create_directories(dir.path() / "W");
  Profile p;
  // The blank root is dropped and must not widen or break the check.
  p.Workspace = {.Workdir = w.string(), .AllowedRoots = {" ", w.string()}};
  auto ctx = WithProfile(base::Context(), p);

  EXPECT_EQ(*ResolveWorkdir(ctx, "sub"), (w / "sub").string());
  EXPECT_EQ(*ResolveWorkdir(ctx, ""), w.string());
  EXPECT_EQ(*ResolveWorkdir(ctx, "new/file.txt"), (w / "new/file.txt").string());  // need not exist yet

  const std::string denied[] = {
      (dir.path() / "other").string(),
      "../x",                        // becomes a sibling of w
      (w / "out").string(),          // a link below w to a folder outside
      (w / "out/new.txt").string(),  // a new file behind that link
      (dir.path() / "W").string(),   // another case is another folder
      (w.string() + "-sibling"),
  };
  for (const auto& path : denied) {
    auto r = ResolveWorkdir(ctx, path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(base::Is(r.error(), ErrWorkspaceDenied())) << path;
    // The slash at the end of the prefix shows that the message names the absolute path that was
    // refused.
    EXPECT_TRUE(base::HasPrefix(r.error().message(), "runtime profile workspace denied: /")) << r.error().message();
  }
  auto outside = ResolveWorkdir(ctx, (dir.path() / "other").string());
  EXPECT_EQ(outside.error().message(), "runtime profile workspace denied: " + (dir.path() / "other").string());

  // With roots but no workdir, an empty or relative path cannot be placed under a root, so it is
  // denied, and the message carries no path.
  Profile bare;
  bare.Workspace.AllowedRoots = {w.string()};
  for (const char* path : {"", "relative"}) {
    auto r = ResolveWorkdir(WithProfile(base::Context(), bare), path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "runtime profile workspace denied");
  }
}

}  // namespace
}  // namespace brindell::service::work::runtimeprofile
