#include "utils/docread/pdf.h"

#include "base/file.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brindell::utils::docread
