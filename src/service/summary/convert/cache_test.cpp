/*
 * Checks the cache's pure building blocks without writing an entry to disk. Ids and names are
 * compared with literal results, matches() is tried with one changed field at a time, and a fake
 * runtime supplies the version strings. The last test feeds the image scanner very large,
 * repetitive Markdown, where a scan that started over at each opening would take far too long.
 */
#include "base/crypto.h"
#include "base/file.h"
#include "service/summary/convert/cache.h"
#include "service/summary/convert/direct_text.h"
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

TEST(DocumentCacheIDTest, IdsAndNames) {
  // Every id case hashes the same five bytes, so the expected ids differ only in version and
  // extension.
  const std::string hash = base::Sha256Hex("bytes");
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
  // The last two cases show the cleaning: ".tar gz" becomes "tar_gz", while ".--" and "--" are
  // stripped to nothing and give "noext" and "unknown".
  for (const Case& c : cases) {
    EXPECT_EQ(documentCacheID(newDocumentCacheSource(c.file_name, "bytes", c.version)), c.want) << c.file_name;
  }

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
  // The second name is two three-byte characters: six refused bytes make one "_", which is
  // stripped, leaving "document". The third mixes both separators, and the last one counts.
  for (const NameCase& c : names) EXPECT_EQ(safeDocumentMarkdownName(c.file_name), c.want) << c.file_name;
}

TEST(DocumentCacheIDTest, ManifestMatchesSameBytesAndConverterOnly) {
  const documentCacheSource source = newDocumentCacheSource("a.PDF", "bytes", "1");
  documentCacheManifest stored;
  stored.Source = newDocumentCacheSource("other name.pdf", "bytes", "1");
  EXPECT_TRUE(stored.matches(source)) << "the file name is not compared; extensions ignore case";
  // newDocumentCacheSource has already lower-cased both extensions, so only this value set by hand
  // reaches the comparison that ignores case.
  stored.Source.SourceExt = ".PDF";
  EXPECT_TRUE(stored.matches(source));
  for (auto change : std::vector<void (*)(documentCacheSource&)>{
           [](documentCacheSource& s) { s.SchemaVersion = 2; }, [](documentCacheSource& s) { s.Parser = "text"; },
           [](documentCacheSource& s) { s.ParserVersion = "2"; }, [](documentCacheSource& s) { s.SourceSize = 6; },
           [](documentCacheSource& s) { s.SourceSHA256 = base::Sha256Hex("other"); },
           [](documentCacheSource& s) { s.SourceExt = ".txt"; }}) {
    // A fresh copy for each change leaves exactly one field different, so a failure comes from
    // that field alone. The size 6 differs from the 5 of "bytes".
    documentCacheManifest changed = stored;
    change(changed.Source);
    EXPECT_FALSE(changed.matches(source));
  }
}

TEST(DocumentCacheIDTest, RuntimeVersionPrefersCurrentThenLatestThenVersion) {
  EXPECT_EQ(documentParserRuntimeVersion(nullptr), "");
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
  // The rows blank the fields from the front, so each falls through to the next; the padded values
  // also show that the winner comes back trimmed.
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

// Openings that never close, as a hostile Markdown (or a cache entry made
// from one) repeats them, up to the summary's file cap: every scan is one pass.
TEST(DocumentImageRefsTest, UnclosedReferencesAtSizeAndCap) {
  constexpr std::size_t kUploadCap = 200u << 20;
  auto repeat = [](std::string_view unit, std::size_t bytes, std::string_view tail = "") {
    // Doubling: a copy per unit would be most of the test's time at its size.
    std::string out(unit);
    // Room for the final size up front, so the doubling does not move the text. For "![a](" and
    // 3,000,000 bytes it reaches 2,621,440, and single units fill the rest to 600,000 openings.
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
  // Without a ")" the scan stops at the first opening. In the shared "]" cases the first opening
  // reaches that bracket and takes all later ones as its text, hence a single img.png.
  Case cases[] = {
      {"3 MB of ![a]( without )", repeat("![a](", 3'000'000), {}},
      {"the cap of ![a]( without )", repeat("![a](", kUploadCap), {}},
      {"openings sharing one ] far ahead", repeat("![", 3'000'000, "](img.png)"), {"img.png"}},
      {"the cap of openings before one ]", repeat("![", kUploadCap, "](img.png)"), {"img.png"}},
      {"empty targets then a real one", repeat("![]()", 3'000'000, "![x](b.png)"), {"b.png"}},
  };
  for (Case& c : cases) {
    // Only the references are compared, with no time limit here; a slow scan would show in how
    // long the test runs.
    EXPECT_EQ(localMarkdownImageRefs(c.md), c.want) << c.name;
    c.md = std::string();
  }
  // The first target runs to the first ")", as "x.png ![b](y.png", and the cut at the space leaves
  // x.png. The scan goes on behind that ")", so y.png is not reported, and "![c](" has no ")"
  // left.
  EXPECT_EQ(localMarkdownImageRefs("![a](x.png ![b](y.png) ![c]("), (std::vector<std::string>{"x.png"}));
}

}  // namespace
}  // namespace brindell::service::summary
