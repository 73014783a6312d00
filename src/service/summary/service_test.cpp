/*
 * Checks the document cache against real files and symlinks under the fixture's temporary folder.
 * The tests go from the helpers up: first path containment and asset collection as free functions,
 * then the choice of the cache root, then re-opening an entry through the service. The last test
 * first has to convert a small text file, because only a finished entry with its manifest can be
 * loaded again.
 */
#include "base/crypto.h"
#include "base/file.h"
#include "service/summary/convert/cache.h"
#include "service/summary/convert/direct_text.h"
#include "service/summary/service.h"
#include "service/summary/test_util.h"
#include "testing/common/scoped_env.h"
#include "testing/runtime/fake_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace brindell::service::summary {
namespace {

namespace fs = std::filesystem;
using testutil::SummaryCacheTest;

// Containment is judged on resolved paths, not on their spelling. The cases hold both directions:
// a path with ".." that comes back inside passes, as does one that does not exist yet, while
// link/secret.md fails although its text begins with the root. "rootless" guards against a bare
// string-prefix comparison, which would accept it for starting with "root".
TEST_F(SummaryCacheTest, PathWithinResolvesLinks) {
  const fs::path root = dir_.path() / "root";
  WriteText(root / "entry" / "a.md", "a");
  WriteText(dir_.path() / "outside" / "secret.md", "s");
  fs::create_directory_symlink(dir_.path() / "outside", root / "link");
  struct Case {
    fs::path target;
    bool want;
  } cases[] = {
      {root, true},
      {root / "entry" / "a.md", true},
      {root / "entry" / "not-yet" / "x", true},
      {root / "entry" / ".." / "entry" / "a.md", true},
      {root / ".." / "outside" / "secret.md", false},
      {root / "link" / "secret.md", false},
      {dir_.path() / "rootless", false},
      {dir_.path(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(pathWithin(root, c.target), c.want) << c.target;
}

// An asset comes either from a reference in the Markdown or from lying in the images folder. The
// web, data, absolute, "../", missing and folder references in the text must yield none.
TEST_F(SummaryCacheTest, AssetsFromReferencesAndTheImagesFolder) {
  const fs::path dir = dir_.path() / "entry";
  WriteText(dir / "images" / "a.png", "png!");
  WriteText(dir / "images" / "unmentioned.webp", "w");
  WriteText(dir / "fig.SVG", "<svg/>");
  WriteText(dir / "data.bin", "b");
  WriteText(dir_.path() / "outside.png", "o");
  ASSERT_TRUE(base::MakeDirs(dir / "images" / "sub"));
  const std::string md =
      "![one](images/a.png) and again ![](./images/a.png \"Caption\")\n"
      "![fig]('fig.SVG') ![raw](data.bin) ![web](https://x/y.png) ![inline](data:image/png;base64,AA)\n"
      "![abs](/etc/hostname) ![up](../outside.png) ![gone](images/missing.png) ![](images/sub)\n";

  const std::vector<DocAsset> assets = collectDocumentAssets(md, dir);
  std::vector<std::string> seen;
  for (const DocAsset& a : assets) seen.push_back(a.Ref + " " + a.Mime + " " + std::to_string(a.Size));
  // The order is by reference, and a.png appears once although the text names it twice, the second
  // time as "./images/a.png". The extension decides the type whatever its case, with octet-stream
  // for .bin. The sizes are the bytes written above, such as 4 for "png!".
  EXPECT_THAT(seen, ::testing::ElementsAre("data.bin application/octet-stream 1", "fig.SVG image/svg+xml 6",
                                           "images/a.png image/png 4", "images/unmentioned.webp image/webp 1"));
  EXPECT_EQ(assets[2].Path, (dir / "images" / "a.png").string());

  EXPECT_TRUE(hasMissingMarkdownImageRefs(md, dir)) << "images/missing.png and the folder images/sub";
  // Only references that stay inside the entry can be missing: the absent file behind "../" and
  // the web address do not count.
  EXPECT_FALSE(hasMissingMarkdownImageRefs("![](images/a.png) ![](../outside-missing.png) ![](http://x/y)", dir));
  EXPECT_TRUE(hasMissingMarkdownImageRefs("![](images/sub)", dir));
}

// Walks down the order of fallbacks: configured folder, data folder, then the user's cache folder.
// The first path also shows that "./" and the trailing slash are normalised away.
TEST_F(SummaryCacheTest, RootChoice) {
  auto cfg = std::make_shared<config::Config>();
  cfg->General.CacheDir = "/var/cache/./b/";
  EXPECT_EQ(SummaryService("/home/u/.brindell", nullptr, cfg, nullptr, nullptr, {}).documentCacheRoot(),
            "/var/cache/b/documents");
  // Blanks count as no setting, here for the configured folder and further down for the data
  // folder.
  cfg->General.CacheDir = "  ";
  EXPECT_EQ(SummaryService("/home/u/.brindell", nullptr, cfg, nullptr, nullptr, {}).documentCacheRoot(),
            "/home/u/.brindell/cache/documents");
  {
    testkit::ScopedEnv xdg("XDG_CACHE_HOME", "/xdg");
    EXPECT_EQ(SummaryService(" ", nullptr, nullptr, nullptr, nullptr, {}).documentCacheRoot(),
              "/xdg/brindell/documents");
  }
  // Without XDG_CACHE_HOME the user cache folder is ".cache" under HOME.
  testkit::ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  testkit::ScopedEnv home("HOME", "/home/v");
  EXPECT_EQ(SummaryService("", nullptr, nullptr, nullptr, nullptr, {}).documentCacheRoot(),
            "/home/v/.cache/brindell/documents");
}

TEST_F(SummaryCacheTest, LoadCachedDocumentStaysInsideTheRoot) {
  testutil::ProgressLog log;
  base::Result<DocInfo> parsed =
      service_->parseDirectTextDocument(base::Context(), "notes.md", "# notes\n", log.Func());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The outside folder holds a readable manifest and Markdown file, so a load through the link
  // would succeed if containment were not checked; the refusals below cannot come from a missing
  // file.
  WriteText(dir_.path() / "outside" / "manifest.json", R"({"md_path":"x.md"})");
  WriteText(dir_.path() / "outside" / "x.md", "secret");
  fs::create_directory_symlink(dir_.path() / "outside", Root() / "link");

  // Blanks around the id are trimmed. Re-opening an entry is not reported as a cache hit.
  base::Result<DocInfo> byID = service_->LoadCachedDocument(" " + parsed->DocumentCacheID + " ", "");
  ASSERT_TRUE(byID) << byID.error().message();
  EXPECT_EQ(byID->Markdown, "# notes\n");
  EXPECT_EQ(byID->FileName, "notes.md");
  EXPECT_EQ(byID->MDPath, parsed->MDPath);
  EXPECT_FALSE(byID->CacheHit);

  // A relative hint is taken from the cache root, and the entry's folder is found from it alone.
  // The count of 8 includes the newline of "# notes\n".
  base::Result<DocInfo> byHint = service_->LoadCachedDocument("", parsed->DocumentCacheID + "/notes.md");
  ASSERT_TRUE(byHint) << byHint.error().message();
  EXPECT_EQ(byHint->Markdown, "# notes\n");
  EXPECT_EQ(byHint->AssetDir, (Root() / parsed->DocumentCacheID).string());
  EXPECT_EQ(byHint->CharCount, 8);

  // Ids with separators or dots fail on their form. "link" is well formed and fails only once it
  // is resolved. The hint is used when the id is empty.
  struct Case {
    std::string id, hint, want;
  } cases[] = {
      {"../x", "", "invalid document cache id"},
      {"a/b", "", "invalid document cache id"},
      {"a\\b", "", "invalid document cache id"},
      {".", "", "invalid document cache id"},
      {"..", "", "invalid document cache id"},
      {"link", "", "document cache id is outside document cache"},
      {"doc-v1-none", "", "document cache manifest not found: "},
      {"", "", "markdown path is empty"},
      {"", "../outside/x.md", "markdown path is outside document cache"},
      {"", (dir_.path() / "outside" / "x.md").string(), "markdown path is outside document cache"},
      {"", "link/x.md", "markdown path is outside document cache"},
      {"", "nothing.md", "document markdown not found: "},
  };
  for (const Case& c : cases) {
    base::Result<DocInfo> got = service_->LoadCachedDocument(c.id, c.hint);
    ASSERT_FALSE(got) << c.id << " " << c.hint;
    // Compares only the beginning, since some of the messages go on with a detail after the colon.
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.id << " " << c.hint;
  }

  WriteText(Root() / "broken" / "manifest.json", "{");
  base::Result<DocInfo> broken = service_->LoadCachedDocument("broken", "");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("invalid document cache manifest: "));
}

}  // namespace
}  // namespace brindell::service::summary
