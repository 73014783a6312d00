/*
 * Runs the direct-text, e-book and office roads against a cache in a temporary folder and checks
 * the returned record, the files of the entry and the exact progress reports. A ProgressLog keeps
 * each report as one line of phase, percent and message, so a last line of cache_hit means that
 * the entry was reused and one of done means a conversion. Most cache checks upload the same bytes
 * twice, since the first call has to create the entry that the second one finds. Some change the
 * disk before a call, by damaging an entry or by putting a link in its place.
 */
#include "base/crypto.h"
#include "base/file.h"
#include "service/summary/convert/bounds.h"
#include "service/summary/convert/direct_text.h"
#include "service/summary/convert/ebook.h"
#include "service/summary/convert/office.h"
#include "service/summary/records/parse_error.h"
#include "service/summary/service.h"
#include "service/summary/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brindell::service::summary {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testutil::kTwoPagePDF;
using testutil::passwordLockedPDF;
using testutil::ProgressLog;
using testutil::SummaryCacheTest;
using testutil::ZipBytes;

TEST_F(SummaryCacheTest, SourceFileBecomesAFencedEntry) {
  ProgressLog log;
  const std::string data = "print('hi')\n";
  base::Result<DocInfo> doc = service_->parseDirectTextDocument(base::Context(), "hello.py", data, log.Func());
  ASSERT_TRUE(doc) << doc.error().message();

  // The id joins the parser, its version, the extension without its dot and the hash of the bytes.
  // The rest of the file name is not in it, which is what lets a renamed copy find the same entry.
  const std::string id = "doc-v1-text-builtin-py-" + base::Sha256Hex(data);
  const fs::path entry = Root() / id;
  // The source keeps its own final newline and another is added before the closing fence, hence
  // the empty line inside the block.
  const std::string want_md = "# hello.py\n\n~~~python\nprint('hi')\n\n~~~\n";
  EXPECT_EQ(ReadText(entry / "hello.md"), want_md);
  EXPECT_EQ(doc->Markdown, want_md);
  EXPECT_EQ(doc->MDPath, (entry / "hello.md").string());
  EXPECT_EQ(doc->AssetDir, entry.string());
  EXPECT_EQ(doc->DocumentCacheID, id);
  EXPECT_EQ(doc->FileName, "hello.py");
  EXPECT_EQ(doc->PageCount, 1);
  // The text is plain ASCII, so its size in bytes equals the number of characters.
  EXPECT_EQ(doc->CharCount, static_cast<int>(want_md.size()));
  EXPECT_TRUE(doc->Assets.empty());
  EXPECT_FALSE(doc->CacheHit);
  EXPECT_FALSE(doc->OCRDone);
  // There is no parse step in the list, because the direct-text road gives no parse phase.
  EXPECT_THAT(log.Reports(),
              ElementsAre("cache_lookup 5 Checking document cache", "write_cache 90 Writing document Markdown cache",
                          "done 100 Document parsing complete"));

  const std::string manifest_text = ReadText(entry / "manifest.json");
  // Parsed into an ordered object so that the keys come out as they stand in the file and their
  // order can be compared. No assets key is expected, as this document has none.
  base::Result<base::OrderedJson> manifest = base::ParseOrderedJSON(manifest_text);
  ASSERT_TRUE(manifest) << manifest_text;
  std::vector<std::string> keys;
  for (auto it = manifest->begin(); it != manifest->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ElementsAre("schema_version", "parser", "parser_version", "source_sha256", "source_size", "source_ext",
                          "original_file_name", "created_at", "generated_at", "file_name", "md_path",
                          "asset_dir", "document_cache_id", "page_count", "char_count", "parse_ms", "ocr_done"));
  EXPECT_EQ((*manifest)["parser"], "text");
  EXPECT_EQ((*manifest)["parser_version"], "builtin");
  EXPECT_EQ((*manifest)["source_size"], data.size());
  EXPECT_EQ((*manifest)["source_ext"], ".py");
  // One copy of the text: the manifest names the Markdown file.
  EXPECT_FALSE(manifest->contains("markdown"));
  EXPECT_EQ((*manifest)["md_path"], (entry / "hello.md").string());
  const std::string created = (*manifest)["created_at"];
  EXPECT_EQ(created, (*manifest)["generated_at"].get<std::string>());
  // The fraction may be missing, but when present it must end in a digit other than zero: .12Z
  // matches and .120Z does not.
  EXPECT_THAT(created,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]*[1-9])?Z"));
  EXPECT_THAT(manifest_text, ::testing::StartsWith("{\n  \"schema_version\": 1,\n"));
  // The permissions amount to 0644. The mask leaves out bits that do not belong to them.
  EXPECT_EQ(fs::status(entry / "manifest.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(SummaryCacheTest, TextFailures) {
  ProgressLog log;
  // A .txt file is stored as it is, with no heading, fence or final newline added, and its
  // extension is recognised in capitals.
  base::Result<DocInfo> text = service_->parseDirectTextDocument(base::Context(), "notes.TXT", "a\nb", log.Func());
  ASSERT_TRUE(text);
  EXPECT_EQ(ReadText(text->MDPath), "a\nb");

  // The byte E9 alone is é in Latin-1 but an unfinished sequence in UTF-8, so the text is refused
  // and not guessed at. The blank file does convert and is then stopped by the road's own blank
  // check. Both failures map to the same general parse code.
  struct Case {
    const char* file_name;
    std::string data;
    const char* want;
  } cases[] = {
      {"legacy.txt", "caf\xe9", "plain text document must be UTF-8 encoded"},
      {"blank.md", " \n\t", "no extractable text in document"},
  };
  for (const Case& c : cases) {
    base::Result<DocInfo> got = service_->parseDirectTextDocument(base::Context(), c.file_name, c.data, nullptr);
    ASSERT_FALSE(got) << c.file_name;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(DocumentParseCodeForError(got.error()), "document_parse_failed");
  }
}

TEST_F(SummaryCacheTest, SameBytesUnderAnotherNameHitTheCache) {
  const std::string data = "## plan\n";
  base::Result<DocInfo> first = service_->parseDirectTextDocument(base::Context(), "plan.md", data, nullptr);
  ASSERT_TRUE(first);
  ProgressLog log;
  // The extension differs only in case and is lowered for the id, so these bytes lead to the entry
  // stored for plan.md.
  base::Result<DocInfo> second = service_->parseDirectTextDocument(base::Context(), "renamed.MD", data, log.Func());
  ASSERT_TRUE(second);
  EXPECT_THAT(log.Reports(), ElementsAre("cache_lookup 5 Checking document cache", "cache_hit 100 Document cache hit"));
  EXPECT_TRUE(second->CacheHit);
  EXPECT_EQ(second->FileName, "renamed.MD");
  EXPECT_EQ(second->MDPath, first->MDPath) << "the entry keeps the first name's Markdown file";
  EXPECT_EQ(second->Markdown, data);
  // A hit returns the time that the original conversion took, not the time of this lookup.
  EXPECT_EQ(second->ParseMs, first->ParseMs);
}

// Each case damages a fresh entry of "guide.md" and says whether the next
// upload of the same bytes still finds it.
TEST_F(SummaryCacheTest, DamagedEntriesAreRebuilt) {
  // The image link matters: an entry whose Markdown names a local image is valid only while that
  // image is there.
  const std::string data = "# guide\n![shot](images/shot.png)\n";
  // A damage function may change files on disk, edit the parsed manifest, or do both. The edited
  // manifest is written back after it returns, so it must not write that file itself.
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry, base::Json& manifest)> damage;
    bool hit;
  } cases[] = {
      {"intact", [](const fs::path&, base::Json&) {}, true},
      {"no stored id", [](const fs::path&, base::Json& m) { m.erase("document_cache_id"); }, true},
      {"other id", [](const fs::path&, base::Json& m) { m["document_cache_id"] = "doc-v1-text-builtin-md-0"; }, false},
      {"empty markdown", [this](const fs::path& e, base::Json&) { WriteText(e / "guide.md", " \n"); }, false},
      {"missing markdown", [](const fs::path& e, base::Json&) { fs::remove(e / "guide.md"); }, false},
      {"markdown outside the entry",
       [this](const fs::path&, base::Json& m) {
         // The other file exists and holds good text, so its place outside the entry is the only
         // reason left for a miss.
         WriteText(dir_.path() / "elsewhere.md", "# guide\n");
         m["md_path"] = (dir_.path() / "elsewhere.md").string();
       },
       false},
      {"markdown through a link out of the entry",
       [this](const fs::path& e, base::Json& m) {
         // The manifest names linked.md, which by its path lies inside the entry. Only following
         // the link shows that the text is elsewhere, so comparing path strings would not be
         // enough.
         WriteText(dir_.path() / "elsewhere.md", "# guide\n");
         fs::create_symlink(dir_.path() / "elsewhere.md", e / "linked.md");
         m["md_path"] = "linked.md";
       },
       false},
      {"missing image", [](const fs::path& e, base::Json&) { fs::remove(e / "images" / "shot.png"); }, false},
      {"asset outside the entry",
       [this](const fs::path&, base::Json& m) {
         // The stray image exists as well, so the miss comes from where it lies and not from a
         // missing file.
         WriteText(dir_.path() / "stray.png", "x");
         m["assets"] = {{{"ref", "stray.png"}, {"path", (dir_.path() / "stray.png").string()}}};
       },
       false},
      {"other parser version", [](const fs::path&, base::Json& m) { m["parser_version"] = "builtin-v2"; }, false},
      {"an earlier run's manifest with the Markdown inline", [&](const fs::path&, base::Json& m) { m["markdown"] = data; },
       true},
      {"an earlier run's Markdown past the text bound",
       [this](const fs::path& e, base::Json&) { WriteText(e / "guide.md", std::string(kDocumentTextBound + 1, 'x')); },
       false},
      {"no manifest",
       [](const fs::path& e, base::Json& m) {
         // Setting the manifest to null tells the loop below not to write it back, which would
         // undo the removal.
         fs::remove(e / "manifest.json");
         m = nullptr;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty cache. An entry left from the case before could be found by the
    // first upload, and its damage would carry over.
    fs::remove_all(Root());
    base::Result<DocInfo> first = service_->parseDirectTextDocument(base::Context(), "guide.md", data, nullptr);
    ASSERT_TRUE(first);
    const fs::path entry = first->AssetDir;
    // The image appears after the conversion, as a converter's would.
    WriteText(entry / "images" / "shot.png", "png");
    base::Json manifest = base::ParseJSON(ReadText(entry / "manifest.json")).value();
    c.damage(entry, manifest);
    // The file is written anew even for the intact case, which still has to hit. That shows the
    // rewriting itself does no damage and that the manifest's spacing does not matter.
    if (!manifest.is_null()) WriteText(entry / "manifest.json", manifest.dump());

    ProgressLog log;
    base::Result<DocInfo> again = service_->parseDirectTextDocument(base::Context(), "guide.md", data, log.Func());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->CacheHit, c.hit);
    // The last report has to agree with the CacheHit flag: a hit ends with cache_hit, a rebuilt
    // entry with done.
    EXPECT_EQ(log.Reports().back(), c.hit ? "cache_hit 100 Document cache hit" : "done 100 Document parsing complete");
    EXPECT_EQ(again->DocumentCacheID, first->DocumentCacheID);
    if (c.hit) {
      // The conversion recorded no assets, as the image was added after it. The one found here
      // therefore comes from reading the entry again on the hit.
      ASSERT_EQ(again->Assets.size(), 1u);
      EXPECT_EQ(again->Assets[0].Ref, "images/shot.png");
      EXPECT_EQ(again->Assets[0].Path, (entry / "images" / "shot.png").string());
    }
  }
}

TEST_F(SummaryCacheTest, EntryThroughALinkOutsideTheRootIsNeverRemoved) {
  const std::string data = "x = 1\n";
  // Built with the same functions that the road uses, so the link created below sits exactly where
  // the road will look for its entry.
  const std::string id = documentCacheID(newDirectTextDocumentCacheSource("a.toml", data));
  WriteText(dir_.path() / "precious" / "keep.txt", "keep");
  ASSERT_TRUE(base::MakeDirs(Root()));
  // The linked folder has no manifest, so the lookup misses and the call goes on to reset the
  // entry. The reset has to see that the path leads out of the cache and stop before it removes
  // anything.
  fs::create_directory_symlink(dir_.path() / "precious", Root() / id);

  base::Result<DocInfo> got = service_->parseDirectTextDocument(base::Context(), "a.toml", data, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "document cache path is outside document cache");
  EXPECT_EQ(ReadText(dir_.path() / "precious" / "keep.txt"), "keep");
}

TEST_F(SummaryCacheTest, ConcurrentUploadsOfTheSameBytesConvertOnce) {
  // A megabyte of text gives the two calls time to overlap. The checks hold in either order, and
  // even if one call ends before the other starts.
  const std::string data(1 << 20, 'a');
  ProgressLog logs[2];
  // Each thread writes only its own result and its own log, so the arrays need no lock. They are
  // read after both threads have been joined.
  base::Result<DocInfo> results[2] = {base::Err("not run"), base::Err("not run")};
  std::thread workers[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Both names
    // end in .log, so the two uploads share one id and the entry lock makes the later one wait.
    workers[i] = std::thread([&, i] {
      results[i] = service_->parseDirectTextDocument(base::Context(), i == 0 ? "a.log" : "b.log", data, logs[i].Func());
    });
  }
  for (std::thread& t : workers) t.join();
  int converted = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i]);
    const std::vector<std::string> reports = logs[i].Reports();
    converted += reports.back() == "done 100 Document parsing complete" ? 1 : 0;
    EXPECT_EQ(results[i]->Markdown, data);
  }
  EXPECT_EQ(converted, 1);
  // Exactly one of the two must be a hit. Two conversions would leave both flags false.
  EXPECT_NE(results[0]->CacheHit, results[1]->CacheHit);
}

TEST_F(SummaryCacheTest, EBookRoadWritesAnEntry) {
  testutil::ProgressLog log;
  const std::string fb2 = "<FictionBook><body><section><p>Tale</p></section></body></FictionBook>";
  base::Result<DocInfo> doc = service_->parseEBookDocument(base::Context(), "Tale.FB2", fb2, log.Func());
  ASSERT_TRUE(doc) << doc.error().message();
  // The heading comes from the file name without its extension, and the paragraph follows it.
  EXPECT_EQ(doc->Markdown, "# Tale\n\nTale\n");
  EXPECT_EQ(doc->PageCount, 1);
  EXPECT_THAT(doc->DocumentCacheID, StartsWith("doc-v1-ebook-builtin-v1-fb2-"));
  EXPECT_THAT(log.Reports(),
              ElementsAre("cache_lookup 5 Checking ebook cache", "parse_ebook 20 Parsing ebook content",
                          "write_cache 90 Writing ebook Markdown cache", "done 100 Document parsing complete"));
  testutil::ProgressLog again;
  // The same bytes under another name, and with the extension in small letters, find the entry
  // made for Tale.FB2.
  ASSERT_TRUE(service_->parseEBookDocument(base::Context(), "Other.fb2", fb2, again.Func()));
  EXPECT_THAT(again.Reports(), ElementsAre("cache_lookup 5 Checking ebook cache", "cache_hit 100 Document cache hit"));

  base::Result<DocInfo> empty =
      service_->parseEBookDocument(base::Context(), "e.fb2", "<FictionBook><p> </p></FictionBook>", nullptr);
  ASSERT_FALSE(empty);
  // The message names fb2, so it comes from the reader itself; the road's own blank check would
  // have said "ebook".
  EXPECT_EQ(empty.error().message(), "no extractable text in fb2");
}

TEST_F(SummaryCacheTest, OfficeRoadWritesAnEntry) {
  testutil::ProgressLog log;
  // The name includes a folder, yet the Markdown file can still be read back from MDPath below.
  base::Result<DocInfo> doc = service_->parseOfficeDocument(base::Context(), "dir/Report.pdf", kTwoPagePDF, log.Func());
  ASSERT_TRUE(doc) << doc.error().message();
  // The two pages are joined by an empty line, while lines within a page stay on lines of their
  // own.
  EXPECT_EQ(doc->Markdown, "Hello (first) page\nsecond line\n\nPage two\n");
  EXPECT_EQ(doc->PageCount, 2);
  EXPECT_THAT(doc->DocumentCacheID, StartsWith("doc-v1-office-builtin-v1-pdf-"));
  EXPECT_EQ(ReadText(doc->MDPath), doc->Markdown);
  EXPECT_THAT(log.Reports(),
              ElementsAre("cache_lookup 5 Checking document cache", "parse_document 20 Parsing document content",
                          "write_cache 90 Writing document Markdown cache", "done 100 Document parsing complete"));
  testutil::ProgressLog again;
  base::Result<DocInfo> hit = service_->parseOfficeDocument(base::Context(), "Copy.pdf", kTwoPagePDF, again.Func());
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->CacheHit);
  EXPECT_EQ(hit->FileName, "Copy.pdf");
  EXPECT_THAT(again.Reports(),
              ElementsAre("cache_lookup 5 Checking document cache", "cache_hit 100 Document cache hit"));

  // A well-formed Word document whose only paragraph is empty: reading it succeeds in principle,
  // but there is no text to store, so the upload fails.
  const std::string blank = ZipBytes({{"word/document.xml", "<w:document><w:body><w:p/></w:body></w:document>"}});
  base::Result<DocInfo> empty = service_->parseOfficeDocument(base::Context(), "e.docx", blank, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no extractable text in document");
  // A PDF locked with a password gets the shared message for a document without extractable text.
  base::Result<DocInfo> locked = service_->parseOfficeDocument(base::Context(), "l.pdf", passwordLockedPDF(), nullptr);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), kNoExtractableTextMessage);
}

}  // namespace
}  // namespace brindell::service::summary
