/*
 * Checks how converted documents are named, matched and found again in the cache on disk. The
 * first tests work on plain values: cache ids, Markdown names, manifest matching and the choice of
 * a converter version. Tests on the SummaryCacheTest fixture can lay out files and links under its
 * folder dir_ and run the path, asset and loading functions on them. The loading test first parses
 * a document through the service, so that lookups by id and by path have a real entry to find.
 */
#include "base/crypto.h"
#include "base/file.h"
#include "service/summary/cache.h"
#include "service/summary/direct_text.h"
#include "service/summary/service.h"
#include "service/summary/test_util.h"
#include "testing/runtime/fake_runtime.h"
#include "testing/scoped_env.h"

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

TEST(DocumentCacheIDTest, IdsAndNames) {
  const std::string hash = base::Sha256Hex("bytes");
  // The extension is lowered and comes from the last part of the path, so the dot in dir.v2/notes
  // counts for nothing. Characters unfit for an id become underscores, as in v_1_2, and a part
  // with nothing left, such as "--", falls back to unknown or noext.
  struct Case {
    const char* file_name;
    const char* version;
    std::string want;
  } cases[] = {
      {"Report.PDF", "2.1.0", "doc-v1-mineru-2.1.0-pdf-" + hash},
      {"a.pdf", " 2.1.0 ", "doc-v1-mineru-2.1.0-pdf-" + hash},
      {"Makefile", "2.1.0", "doc-v1-mineru-2.1.0-noext-" + hash},
      {"dir.v2/notes", "2.1.0", "doc-v1-mineru-2.1.0-noext-" + hash},
      {"a.pdf", "", "doc-v1-mineru-unknown-pdf-" + hash},
      {"a.tar gz", "v 1/2", "doc-v1-mineru-v_1_2-tar_gz-" + hash},
      {"a.--", "--", "doc-v1-mineru-unknown-noext-" + hash},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(documentCacheID(newDocumentCacheSource(c.file_name, "bytes", c.version)), c.want) << c.file_name;
  }

  // A run of unfit characters becomes one underscore and is dropped at either end, so "  --draft
  // (2)--.docx " gives draft_2.md. Both kinds of slash part folders, and just the last extension
  // goes: x.y.txt gives x.y.md. A name with nothing usable left becomes document.md.
  struct NameCase {
    const char* file_name;
    const char* want;
  } names[] = {
      {"Annual report final.pdf", "Annual_report_final.md"},
      {"\xe5\xb9\xb4\xe6\x8a\xa5.pdf", "document.md"},
      {"C:\\docs\\sub/x.y.txt", "x.y.md"},
      {"  --draft (2)--.docx ", "draft_2.md"},
      {".env", "document.md"},
      {"", "document.md"},
  };
  for (const NameCase& c : names) EXPECT_EQ(safeDocumentMarkdownName(c.file_name), c.want) << c.file_name;
}

TEST(DocumentCacheIDTest, ManifestMatchesSameBytesAndConverterOnly) {
  const documentCacheSource source = newDocumentCacheSource("a.PDF", "bytes", "1");
  documentCacheManifest stored;
  stored.Source = newDocumentCacheSource("other name.pdf", "bytes", "1");
  EXPECT_TRUE(stored.matches(source)) << "the file name is not compared; extensions ignore case";
  stored.Source.SourceExt = ".PDF";
  EXPECT_TRUE(stored.matches(source));
  // Each function changes one field of a fresh copy, so a mismatch can be laid to that field
  // alone. The size 6 differs because "bytes" is 5 bytes long.
  for (auto change : std::vector<void (*)(documentCacheSource&)>{
           [](documentCacheSource& s) { s.SchemaVersion = 2; }, [](documentCacheSource& s) { s.Parser = "text"; },
           [](documentCacheSource& s) { s.ParserVersion = "2"; }, [](documentCacheSource& s) { s.SourceSize = 6; },
           [](documentCacheSource& s) { s.SourceSHA256 = base::Sha256Hex("other"); },
           [](documentCacheSource& s) { s.SourceExt = ".txt"; }}) {
    documentCacheManifest changed = stored;
    change(changed.Source);
    EXPECT_FALSE(changed.matches(source));
  }
}

TEST(DocumentCacheIDTest, RuntimeVersionPrefersCurrentThenLatestThenVersion) {
  // Without a runtime the version is empty, which the cache id writes as unknown.
  EXPECT_EQ(documentParserRuntimeVersion(nullptr), "");
  // Values are trimmed before the choice is made: the two spaces in the second row count as empty,
  // so 2.2 is taken.
  struct Case {
    const char* current;
    const char* latest;
    const char* version;
    const char* want;
  } cases[] = {
      {" 2.1 ", "2.2", "2.0", "2.1"},
      {"  ", "2.2", "2.0", "2.2"},
      {"", "", " 2.0", "2.0"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    runtime::RuntimeInfo info;
    info.CurrentVersion = c.current;
    info.LatestVersion = c.latest;
    info.Version = c.version;
    testkit::FakeRuntime rt("mineru");
    rt.SetInfo(info);
    EXPECT_EQ(documentParserRuntimeVersion(&rt), c.want);
  }
}

TEST_F(SummaryCacheTest, PathWithinResolvesLinks) {
  const fs::path root = dir_.path() / "root";
  WriteText(root / "entry" / "a.md", "a");
  WriteText(dir_.path() / "outside" / "secret.md", "s");
  // The link's own path lies in root while its target does not, so comparing the written paths
  // would accept link/secret.md. The files above come first because root must exist before a link
  // can be made in it.
  fs::create_directory_symlink(dir_.path() / "outside", root / "link");
  // The not-yet path does not exist and is still accepted, so a place can be checked before it is
  // written. The name rootless begins with the letters of root, which a bare string prefix test
  // would let through.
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

TEST_F(SummaryCacheTest, AssetsFromReferencesAndTheImagesFolder) {
  const fs::path dir = dir_.path() / "entry";
  WriteText(dir / "images" / "a.png", "png!");
  WriteText(dir / "images" / "unmentioned.webp", "w");
  WriteText(dir / "fig.SVG", "<svg/>");
  WriteText(dir / "data.bin", "b");
  // This file exists, so its absence from the assets below comes from its place outside dir and
  // not from a missing file.
  WriteText(dir_.path() / "outside.png", "o");
  // A reference to a folder yields no asset and counts as a missing image.
  ASSERT_TRUE(base::MakeDirs(dir / "images" / "sub"));
  const std::string md =
      "![one](images/a.png) and again ![](./images/a.png \"Caption\")\n"
      "![fig]('fig.SVG') ![raw](data.bin) ![web](https://x/y.png) ![inline](data:image/png;base64,AA)\n"
      "![abs](/etc/hostname) ![up](../outside.png) ![gone](images/missing.png) ![](images/sub)\n";

  const std::vector<DocAsset> assets = collectDocumentAssets(md, dir);
  std::vector<std::string> seen;
  for (const DocAsset& a : assets) seen.push_back(a.Ref + " " + a.Mime + " " + std::to_string(a.Size));
  // The list is sorted by reference. The image a.png appears once although md names it twice, once
  // with a leading ./ and a caption, and unmentioned.webp is found through the images folder
  // alone. Sizes are the bytes written above: "png!" has 4, "<svg/>" has 6.
  EXPECT_THAT(seen, ::testing::ElementsAre("data.bin application/octet-stream 1", "fig.SVG image/svg+xml 6",
                                           "images/a.png image/png 4", "images/unmentioned.webp image/webp 1"));
  EXPECT_EQ(assets[2].Path, (dir / "images" / "a.png").string());

  EXPECT_TRUE(hasMissingMarkdownImageRefs(md, dir)) << "images/missing.png and the folder images/sub";
  // References that lead out of dir or to the web are not reported, even though
  // ../outside-missing.png does not exist.
  EXPECT_FALSE(hasMissingMarkdownImageRefs("![](images/a.png) ![](../outside-missing.png) ![](http://x/y)", dir));
  EXPECT_TRUE(hasMissingMarkdownImageRefs("![](images/sub)", dir));
}

// Openings that never close, as a hostile Markdown (or a cache entry made
// from one) repeats them, up to the summary's file cap: every scan is one pass.
TEST(DocumentImageRefsTest, UnclosedReferencesAtSizeAndCap) {
  // 200 MiB, that is 209,715,200 bytes.
  constexpr std::size_t kUploadCap = 200u << 20;
  auto repeat = [](std::string_view unit, std::size_t bytes, std::string_view tail = "") {
    // Doubling: a copy per unit would be most of the test's time at its size.
    std::string out(unit);
    // With the room taken first, neither the doubling nor the tail has to move the buffer. For
    // "![a](" and 3,000,000 bytes, 5 bytes double 19 times to 2,621,440, and 75,712 single units
    // fill the rest.
    out.reserve(bytes + tail.size());
    while (out.size() * 2 <= bytes) out.append(out.data(), out.size());
    while (out.size() + unit.size() <= bytes) out += unit;
    out += tail;
    return out;
  };
  struct Case {
    std::string name;
    std::string md;
    std::vector<std::string> want;
  };
  // The texts are built before the first is scanned, so the two at the cap are in memory together,
  // some 400 MiB.
  Case cases[] = {
      {"3 MB of ![a]( without )", repeat("![a](", 3'000'000), {}},
      {"the cap of ![a]( without )", repeat("![a](", kUploadCap), {}},
      {"openings sharing one ] far ahead", repeat("![", 3'000'000, "](img.png)"), {"img.png"}},
      {"the cap of openings before one ]", repeat("![", kUploadCap, "](img.png)"), {"img.png"}},
      {"empty targets then a real one", repeat("![]()", 3'000'000, "![x](b.png)"), {"b.png"}},
  };
  for (Case& c : cases) {
    EXPECT_EQ(localMarkdownImageRefs(c.md), c.want) << c.name;
    c.md = std::string();
  }
  // The first target runs to the first closing parenthesis and takes the second opening in with
  // it, so y.png is not reported. The last opening has no end and yields nothing.
  EXPECT_EQ(localMarkdownImageRefs("![a](x.png ![b](y.png) ![c]("), (std::vector<std::string>{"x.png"}));
}

TEST_F(SummaryCacheTest, RootChoice) {
  // A new service is built after each change to cfg, so these cases do not tell whether a service
  // already built would follow a change.
  auto cfg = std::make_shared<config::Config>();
  cfg->General.CacheDir = "/var/cache/./b/";
  EXPECT_EQ(SummaryService("/home/u/.brindell", nullptr, cfg, nullptr, nullptr, {}).documentCacheRoot(),
            "/var/cache/b/documents");
  cfg->General.CacheDir = "  ";
  EXPECT_EQ(SummaryService("/home/u/.brindell", nullptr, cfg, nullptr, nullptr, {}).documentCacheRoot(),
            "/home/u/.brindell/cache/documents");
  {
    // A blank first argument and no config leave the choice to the environment. The block ends
    // this override before the next one is set.
    testkit::ScopedEnv xdg("XDG_CACHE_HOME", "/xdg");
    EXPECT_EQ(SummaryService(" ", nullptr, nullptr, nullptr, nullptr, {}).documentCacheRoot(),
              "/xdg/brindell/documents");
  }
  // The variable has to be unset here, or a value from the machine running the test would win over
  // HOME.
  testkit::ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  testkit::ScopedEnv home("HOME", "/home/v");
  EXPECT_EQ(SummaryService("", nullptr, nullptr, nullptr, nullptr, {}).documentCacheRoot(),
            "/home/v/.cache/brindell/documents");
}

TEST_F(SummaryCacheTest, LoadCachedDocumentStaysInsideTheRoot) {
  testutil::ProgressLog log;
  base::Result<DocInfo> parsed = service_->parseDirectTextDocument("notes.md", "# notes\n", log.Func());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The outside folder is made a complete entry, so that the id "link" is refused for where it
  // leads and not for want of a manifest.
  WriteText(dir_.path() / "outside" / "manifest.json", R"({"md_path":"x.md"})");
  WriteText(dir_.path() / "outside" / "x.md", "secret");
  // The parse above has already written its entry under Root(), so the folder that takes the link
  // exists.
  fs::create_directory_symlink(dir_.path() / "outside", Root() / "link");

  base::Result<DocInfo> byID = service_->LoadCachedDocument(" " + parsed->DocumentCacheID + " ", "");
  ASSERT_TRUE(byID) << byID.error().message();
  EXPECT_EQ(byID->Markdown, "# notes\n");
  EXPECT_EQ(byID->FileName, "notes.md");
  EXPECT_EQ(byID->MDPath, parsed->MDPath);
  // CacheHit stays false on this road although the document was read from the cache.
  EXPECT_FALSE(byID->CacheHit);

  // A relative hint is resolved against the cache root, not the working directory.
  base::Result<DocInfo> byHint = service_->LoadCachedDocument("", parsed->DocumentCacheID + "/notes.md");
  ASSERT_TRUE(byHint) << byHint.error().message();
  EXPECT_EQ(byHint->Markdown, "# notes\n");
  EXPECT_EQ(byHint->AssetDir, (Root() / parsed->DocumentCacheID).string());
  EXPECT_EQ(byHint->CharCount, 8);

  // Ids with a separator or made of dots are refused for their form, while "link" passes that
  // check and fails on its target. With both arguments empty the hint is what gets reported. Wants
  // that end in a colon are followed by detail, hence the comparison by prefix.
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
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.id << " " << c.hint;
  }

  // The entry lies properly inside the root, so the unfinished JSON is what makes the load fail.
  WriteText(Root() / "broken" / "manifest.json", "{");
  base::Result<DocInfo> broken = service_->LoadCachedDocument("broken", "");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("invalid document cache manifest: "));
}

}  // namespace
}  // namespace brindell::service::summary
