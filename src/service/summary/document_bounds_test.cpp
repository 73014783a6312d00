// What one document may cost on the summary road: its text, its cache entry,
// the cache as a whole, and the conversions running at once.
#include "base/file.h"
#include "base/sync/context.h"
#include "base/text/text.h"
#include "service/summary/convert/bounds.h"
#include "service/summary/records/parse_error.h"
#include "service/summary/service.h"
#include "service/summary/test_util.h"
#include "service/summary/words.h"
#include "testing/common/wait.h"
#include "utils/docread/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brindell::service::summary {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using testutil::DocxBomb;
using testutil::SummaryCacheTest;

std::uint64_t TreeBytes(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) bytes += it->file_size();
  }
  return bytes;
}

std::set<std::string> EntryNames(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// A DOCX that claims 2 GiB, uploaded with no parser model: the in-process
// road stops at the bounds, ends the text with the note, and keeps the text
// once on disk, within the bound.
TEST_F(SummaryCacheTest, DocxBombOnTheSummaryRoadIsBounded) {
  const std::string note = std::string(summaryWordsFor("").TextLeftOut) + "\n";
  const std::string text_bomb = DocxBomb(2ull << 30, "<w:p><w:r><w:t>word</w:t></w:r></w:p>");
  const std::string markup_bomb =
      DocxBomb(2ull << 30, "<w:p/>", R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>only</w:t></w:r></w:p>)");
  for (const std::string* bomb : {&text_bomb, &markup_bomb}) {
    base::Result<DocInfo> doc = service_->ParseDocument(base::Context(), "bomb.docx", *bomb, "");
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_FALSE(doc->CacheHit);
    EXPECT_LE(doc->Markdown.size(), kDocumentTextBound);
    EXPECT_THAT(doc->Markdown, EndsWith("\n\n" + note));
    EXPECT_EQ(ReadText(doc->MDPath), doc->Markdown);

    const fs::path entry = doc->AssetDir;
    const std::string manifest = ReadText(entry / "manifest.json");
    EXPECT_FALSE(base::ParseJSON(manifest).value().contains("markdown"));
    EXPECT_LT(manifest.size(), 4096u) << "no second copy of the text";
    EXPECT_LE(TreeBytes(entry), kDocumentTextBound + 4096);

    base::Result<DocInfo> again = service_->ParseDocument(base::Context(), "again.docx", *bomb, "");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->CacheHit);
    EXPECT_EQ(again->Markdown, doc->Markdown);
  }
  const std::string start = "word\n\nword\n\n";
  EXPECT_EQ(service_->ParseDocument(base::Context(), "b.docx", text_bomb, "")->Markdown.substr(0, start.size()), start);
  EXPECT_EQ(service_->ParseDocument(base::Context(), "m.docx", markup_bomb, "")->Markdown, "only\n\n" + note);
}

// An earlier run's entry whose Markdown passes the bound, re-opened by its
// id: what is read stays within the bound and says the rest was left out.
TEST_F(SummaryCacheTest, AnEarlierRunsLargeEntryReopensWithinTheBound) {
  const fs::path entry = Root() / "doc-v1-office-builtin-v1-docx-0";
  std::string text;
  while (text.size() < kDocumentTextBound + 100) text += "汉字 ";
  WriteText(entry / "big.md", text);
  const base::Json manifest = {{"md_path", (entry / "big.md").string()}, {"char_count", 99}, {"markdown", "inline copy"}};
  WriteText(entry / "manifest.json", manifest.dump());
  base::Result<DocInfo> doc = service_->LoadCachedDocument(entry.filename().string(), "");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_LE(doc->Markdown.size(), kDocumentTextBound);
  EXPECT_TRUE(base::IsValidUTF8(doc->Markdown));
  EXPECT_THAT(doc->Markdown, EndsWith(std::string(summaryWordsFor("").TextLeftOut) + "\n"));
  EXPECT_EQ(static_cast<std::size_t>(doc->CharCount), base::RuneCount(doc->Markdown));
}

// A hundred uploads into a small cache under a clock moved by hand: after
// each, the cache is within its limit; the oldest used go first, so an entry
// opened again now and then, uploaded again or reopened by its id, outlives
// the ones written after it.
TEST_F(SummaryCacheTest, TheCacheStaysWithinItsLimitOldestUsedFirst) {
  constexpr std::uint64_t kLimit = 16u << 10;
  std::int64_t now = 1'000'000;
  service_->setDocumentCacheLimit(kLimit);
  service_->setDocumentCacheClock([&now] { return base::Time::FromUnix(now); });
  auto upload = [&](int i) {
    ++now;
    base::Result<DocInfo> doc =
        service_->ParseDocument(base::Context(), fmt::format("n{}.md", i), fmt::format("# note {}\n{}", i, std::string(1000, 'x')), "");
    EXPECT_TRUE(doc) << doc.error().message();
    return doc ? doc->DocumentCacheID : "";
  };
  const std::string kept = upload(0);
  const std::string reopened = upload(1);
  std::string newest;
  for (int i = 2; i < 100; ++i) {
    newest = upload(i);
    if (i % 4 == 0) EXPECT_TRUE(service_->ParseDocument(base::Context(), "n0.md", "# note 0\n" + std::string(1000, 'x'), "")->CacheHit);
    if (i % 4 == 2) EXPECT_TRUE(service_->LoadCachedDocument(reopened, "")) << "after upload " << i;
    EXPECT_LE(TreeBytes(Root()), kLimit) << "after upload " << i;
  }
  const std::set<std::string> left = EntryNames(Root());
  EXPECT_TRUE(left.count(kept)) << "opened again lately";
  EXPECT_TRUE(left.count(reopened)) << "reopened by its id lately";
  EXPECT_TRUE(left.count(newest));
  EXPECT_LT(left.size(), 12u);
  EXPECT_GT(left.size(), 3u);
}

// The in-process conversions running at once are bounded: with every slot
// held, a cache hit still goes ahead, a caller that may not wait is told the
// service is busy, one that waits goes ahead once a slot frees, and one whose
// request ends stops waiting.
TEST_F(SummaryCacheTest, ConversionsAtOnceAreBounded) {
  ASSERT_TRUE(service_->ParseDocument(base::Context(), "hit.md", "# hit\n", ""));
  documentParseSlots& slots = service_->parseSlots();
  std::vector<documentParseSlots::Slot> held;
  for (int i = 0; i < kDocumentParseSlots; ++i) held.push_back(slots.Acquire(base::Context()).value());

  service_->setDocumentParseWait(std::chrono::milliseconds(0));
  base::Result<DocInfo> hit = service_->ParseDocument(base::Context(), "again.md", "# hit\n", "");
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_TRUE(hit->CacheHit);
  base::Result<DocInfo> busy = service_->ParseDocument(base::Context(), "a.md", "# a\n", "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(DocumentParseCodeForError(busy.error()), kDocumentParseBusy);

  service_->setDocumentParseWait(std::chrono::minutes(5));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::optional<base::Result<DocInfo>> gone;
  std::thread leaving([&, ctx = ctx] { gone = service_->ParseDocument(ctx, "b.md", "# b\n", ""); });
  std::optional<base::Result<DocInfo>> waited;
  std::thread waiting([&] { waited = service_->ParseDocument(base::Context(), "c.md", "# c\n", ""); });
  EXPECT_TRUE(testkit::Eventually([&] { return slots.Waiting() == 2; }));
  cancel();
  leaving.join();
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(slots.Waiting(), 1) << "the other caller still waits";
  held.pop_back();
  waiting.join();
  ASSERT_TRUE(waited && *waited) << waited->error().message();
  EXPECT_EQ((*waited)->Markdown, "# c\n");
  EXPECT_EQ(slots.Busy(), kDocumentParseSlots - 1);
}

// A PDF upload whose request ends (cancelled, or its client gone) ends its
// reader with it: nothing keeps reading a document nobody waits for, and its
// conversion slot is free for the next upload.
TEST_F(SummaryCacheTest, AnEndedUploadEndsItsPdfReader) {
  namespace docread = utils::docread;
  const std::string pdf = docread::testutil::SlowPDF();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::optional<base::Result<DocInfo>> parsed;
  std::thread upload([&, ctx = ctx] { parsed = service_->ParseDocument(ctx, "slow.pdf", pdf, ""); });
  const bool reading = testkit::Eventually([] { return docread::testutil::PdfReaderChildren().size() == 1; });
  cancel();
  const bool ended = reading && testkit::Eventually([] { return docread::testutil::PdfReaderChildren().empty(); },
                                                    testkit::Scaled(std::chrono::seconds(2)));
  // A reader left running is ended here, so the test fails instead of
  // waiting for the reader's own limits.
  for (pid_t pid : docread::testutil::PdfReaderChildren()) ::kill(pid, SIGKILL);
  upload.join();
  ASSERT_TRUE(reading) << "no reader started";
  EXPECT_TRUE(ended) << "the reader outlived its request";
  ASSERT_TRUE(parsed && !*parsed);
  EXPECT_TRUE(base::Is((*parsed).error(), base::kCanceledCode)) << (*parsed).error().message();
  EXPECT_EQ(service_->parseSlots().Busy(), 0);
}

}  // namespace
}  // namespace brindell::service::summary
