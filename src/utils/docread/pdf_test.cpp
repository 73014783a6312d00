#include "utils/docread/pdf.h"

#include "base/file.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace brindell::utils::docread {
namespace {

TEST(PdfTest, PagesAndTheirText) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "a.pdf", testkit::TextPDF({{"First page", "second line"}, {}, {"Last (3)"}})));
  auto doc = PdfDocument::Open(dir / "a.pdf");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->PageCount(), 3);
  EXPECT_EQ(doc->PageText(1), "First page\nsecond line\n");
  EXPECT_EQ(doc->PageText(2), "");
  EXPECT_EQ(doc->PageText(3), "Last (3)\n");
  EXPECT_EQ(doc->PageText(4), "");
  EXPECT_EQ(doc->PageText(0), "");
}

TEST(PdfTest, FailuresSayWhichStep) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "text.pdf", "just text, no PDF"));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "locked.pdf", testkit::TextPDF({{"secret"}}, true)));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.pdf", "open pdf: open "},
      {"text.pdf", "read pdf: "},
      {"locked.pdf", "read pdf: the file is encrypted and needs a password"},
  };
  for (const auto& [name, prefix] : cases) {
    auto doc = PdfDocument::Open(dir / name);
    ASSERT_FALSE(doc) << name;
    EXPECT_EQ(doc.error().message().rfind(prefix, 0), 0u) << doc.error().message();
  }
}

// The reader runs apart under its limits: a page that would take gigabytes
// ends its reading with a clear reason and costs this program nothing; the
// text bound ends a long document at a page.
TEST(PdfTest, ReadingsStayWithinTheirLimits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's reader runs without a memory limit";
#endif
  const std::string bomb = testkit::PageBombPDF(2'000'000);
  ASSERT_LT(bomb.size(), 1u << 20);
  PdfReadOptions tight;
  tight.memory_bytes = std::size_t{256} << 20;
  auto doc = PdfDocument::OpenBytes(bomb, tight);
  ASSERT_FALSE(doc) << "a page of " << bomb.size() << " bytes read whole";
  EXPECT_THAT(doc.error().message(),
              ::testing::MatchesRegex("page 1 needs more than the 25[67] MiB of memory a document may take to read"));

  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "bomb.pdf", bomb));
  auto opened = PdfDocument::Open(dir / "bomb.pdf", tight);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind("read pdf: page 1 needs more than", 0), 0u) << opened.error().message();

  std::vector<std::vector<std::string>> pages(5, {"A line of words on a page"});
  PdfReadOptions small;
  small.text_bytes = 40;
  auto cut = PdfDocument::OpenBytes(testkit::TextPDF(pages), small);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->Cut());
  EXPECT_EQ(cut->PageCount(), 5);
  EXPECT_EQ(cut->PageText(1), "A line of words on a page\n");
  EXPECT_TRUE(cut->RawPageText(2).has_value());  // cut at the bound
  EXPECT_LE(cut->RawPageText(2)->size(), 40u);
  EXPECT_FALSE(cut->RawPageText(3).has_value());
  EXPECT_EQ(cut->PageText(5), "");

  PdfReadOptions from_four;
  from_four.first_page = 4;
  pages[3] = {"The fourth page"};
  auto late = PdfDocument::OpenBytes(testkit::TextPDF(pages), from_four);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_FALSE(late->Cut());
  EXPECT_FALSE(late->RawPageText(1).has_value());  // never made
  EXPECT_EQ(late->PageText(4), "The fourth page\n");
  EXPECT_EQ(late->PageText(5), "A line of words on a page\n");
}

}  // namespace
}  // namespace brindell::utils::docread
