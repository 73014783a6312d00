#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "service/summary/convert/bounds.h"
#include "service/summary/convert/direct_text.h"
#include "service/summary/records/parse_error.h"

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

TEST(DirectTextTest, LanguageByWholeNameThenExtension) {
  struct Case {
    const char* file_name;
    const char* want;  // "" for no direct text
  } cases[] = {
      {"CMakeLists.txt", "cmake"},
      {"README", "markdown"},
      {"README.md", "markdown"},
      {"Dockerfile.prod", ""},
      {"Dockerfile", "dockerfile"},
      {"go.sum", "text"},
      {"LICENSE", "text"},
      {"go.mod", "go"},
      {"Makefile", "makefile"},
      {".env", "dotenv"},
      {"prod.env", "dotenv"},
      {"notes.TXT", "text"},
      {"src\\lib/Main.RS ", "rust"},
      {"view.svg", "xml"},
      {"nb.ipynb", "json"},
      {"report.pdf", ""},
      {"book.epub", ""},
      {"archive", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directTextDocumentLanguage(c.file_name).value_or(""), c.want) << c.file_name;
  }
}

TEST(DirectTextTest, MarkdownAndFence) {
  struct FenceCase {
    const char* text;
    const char* want;
  } fences[] = {{"", "~~~"}, {"a ~~ b", "~~~"}, {"~~~ and ~~~~", "~~~~~"}, {"```", "~~~"}};
  for (const FenceCase& c : fences) EXPECT_EQ(directTextMarkdownFence(c.text), c.want) << c.text;

  struct Case {
    const char* file_name;
    std::string data;
    std::string want;
  } cases[] = {
      {"notes.TXT", "a\nb", "a\nb"},
      {"README", "\xef\xbb\xbf# r\r\n", "\xef\xbb\xbf# r\r\n"},
      {"hello.py", "print(1)\n", "# hello.py\n\n~~~python\nprint(1)\n\n~~~\n"},
      {"dir/empty.json", "", "# empty.json\n\n~~~json\n\n~~~\n"},
      {"fence.sh", "echo ~~~", "# fence.sh\n\n~~~~bash\necho ~~~\n~~~~\n"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> md = directTextDocumentMarkdown(c.file_name, c.data);
    ASSERT_TRUE(md) << c.file_name;
    EXPECT_EQ(*md, c.want) << c.file_name;
  }
  EXPECT_EQ(fencedDirectTextDocument("", "", "x"), "# document\n\n~~~\nx\n~~~\n");
}

// Tilde runs as a hostile upload writes them, up to the summary's file cap:
// the fence is one past the longest run, found in one pass.
TEST(DirectTextTest, FenceOfHugeTildeRuns) {
  constexpr std::size_t kUploadCap = 200u << 20;
  struct Case {
    std::string name;
    std::string text;
    std::size_t want;
  };
  std::string runs;
  for (std::size_t n = 1; runs.size() < (4u << 20); ++n) runs += std::string(n % 64, '~') + "x";
  Case cases[] = {
      {"1 MB of tildes", std::string(1u << 20, '~'), (1u << 20) + 1},
      {"the upload cap of tildes", std::string(kUploadCap, '~'), kUploadCap + 1},
      {"4 MiB of growing runs", std::move(runs), 64},
      {"a long run at the end", std::string(1u << 20, 'a') + std::string(1000, '~'), 1001},
  };
  for (Case& c : cases) {
    const std::string fence = directTextMarkdownFence(c.text);
    EXPECT_EQ(fence.size(), c.want) << c.name;
    EXPECT_EQ(fence.find_first_not_of('~'), std::string::npos) << c.name;
    c.text = std::string();
  }
}

// Text past the bound is cut on a character boundary, fence and heading
// included; what fits is taken whole.
TEST(DirectTextTest, TextStopsAtTheBound) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    bool cut;
  };
  const std::string han = "汉";
  std::string chinese;
  while (chinese.size() < kConvertedTextBound + 10) chinese += han;
  const Case cases[] = {
      {"a text file at the bound", "a.txt", std::string(kConvertedTextBound, 'a'), false},
      {"Chinese past the bound", "a.md", chinese, true},
      {"source past the bound", "a.py", std::string(kConvertedTextBound, 'x'), true},
      {"tildes past the bound, whose fence is as long", "a.py", std::string(8u << 20, '~'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool cut = !c.cut;
    base::Result<std::string> md = directTextDocumentMarkdown(c.file, c.text, &cut);
    ASSERT_TRUE(md) << md.error().message();
    EXPECT_EQ(cut, c.cut);
    EXPECT_LE(md->size(), kConvertedTextBound);
    EXPECT_TRUE(base::IsValidUTF8(*md));
    if (!c.cut) EXPECT_EQ(*md, c.text);
  }
}

}  // namespace
}  // namespace brindell::service::summary
