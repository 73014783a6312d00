#include "utils/docread/pdf.h"

#include "base/file.h"
#include "base/sync/context.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "utils/docread/pdf_reader.h"
#include "utils/docread/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindell::utils::docread {
namespace {

// A page of text, then the page bomb's page: its content stream taken out of
// the bomb's file, where it is the fourth object and the font the fifth.
std::string TextThenBombPDF(const std::string& bomb) {
  const std::string open = "4 0 obj\n";
  const std::size_t from = bomb.find(open) + open.size();
  const std::string content = bomb.substr(from, bomb.rfind("\nendobj\n5 0 obj\n") - from);
  return testkit::HandMadePDF({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
                               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                               "/Resources << /Font << /F1 7 0 R >> >> >>",
                               testkit::PDFStream("", "BT /F1 12 Tf 72 720 Td (Harmless) Tj ET"),
                               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R "
                               "/Resources << /Font << /F1 7 0 R >> >> >>",
                               content, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

TEST(PdfTest, PagesAndTheirText) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "a.pdf", testkit::TextPDF({{"First page", "second line"}, {}, {"Last (3)"}})));
  auto doc = PdfDocument::Open(base::Context(), dir / "a.pdf");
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
    auto doc = PdfDocument::Open(base::Context(), dir / name);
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
  auto doc = PdfDocument::OpenBytes(base::Context(), bomb, tight);
  ASSERT_FALSE(doc) << "a page of " << bomb.size() << " bytes read whole";
  EXPECT_THAT(doc.error().message(),
              ::testing::MatchesRegex("page 1 needs more than the 25[67] MiB of memory a document may take to read"));

  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "bomb.pdf", bomb));
  auto opened = PdfDocument::Open(base::Context(), dir / "bomb.pdf", tight);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind("read pdf: page 1 needs more than", 0), 0u) << opened.error().message();

  std::vector<std::vector<std::string>> pages(5, {"A line of words on a page"});
  PdfReadOptions small;
  small.text_bytes = 40;
  auto cut = PdfDocument::OpenBytes(base::Context(), testkit::TextPDF(pages), small);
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
  auto late = PdfDocument::OpenBytes(base::Context(), testkit::TextPDF(pages), from_four);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_FALSE(late->Cut());
  EXPECT_FALSE(late->RawPageText(1).has_value());  // never made
  EXPECT_EQ(late->PageText(4), "The fourth page\n");
  EXPECT_EQ(late->PageText(5), "A line of words on a page\n");

  // The pages after the last asked for are not made either: a hostile one
  // there fails the whole document, never the page asked for.
  const std::string behind = TextThenBombPDF(bomb);
  auto whole = PdfDocument::OpenBytes(base::Context(), behind, tight);
  ASSERT_FALSE(whole);
  EXPECT_THAT(whole.error().message(), ::testing::StartsWith("page 2 needs more than"));
  PdfReadOptions first_only = tight;
  first_only.last_page = 1;
  auto first = PdfDocument::OpenBytes(base::Context(), behind, first_only);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->Cut());
  EXPECT_EQ(first->PageCount(), 2);
  EXPECT_EQ(first->PageText(1), "Harmless\n");
  EXPECT_FALSE(first->RawPageText(2).has_value());

  PdfReadOptions fourth_only;
  fourth_only.first_page = fourth_only.last_page = 4;
  auto fourth = PdfDocument::OpenBytes(base::Context(), testkit::TextPDF(pages), fourth_only);
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_FALSE(fourth->Cut());
  EXPECT_EQ(fourth->PageCount(), 5);
  for (int page : {1, 3, 5}) EXPECT_FALSE(fourth->RawPageText(page).has_value()) << page;
  EXPECT_EQ(fourth->PageText(4), "The fourth page\n");
}

// A document of more pages than one may have is refused by the reader before
// it makes any of them.
TEST(PdfTest, TooManyPagesAreRefused) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i <= kMaxPdfPages; ++i) {
    kids += fmt::format("{} 0 R ", objects.size() + 1);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, kMaxPdfPages + 1);
  auto doc = PdfDocument::OpenBytes(base::Context(), testkit::HandMadePDF(objects));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            fmt::format("the PDF has {} pages, more than the {} a document may have", kMaxPdfPages + 1, kMaxPdfPages));
}

// A reading of the slow document on a thread of its own, whose reader the
// test can see, end and wait for.
class SlowReading {
 public:
  explicit SlowReading(const PdfReadOptions& limits = {}) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, limits] { result_ = PdfDocument::OpenBytes(ctx, pdf_, limits); });
  }
  ~SlowReading() {
    KillReaders();
    thread_.join();
  }
  // Ends a reading the test failed to end, so that it fails instead of
  // waiting for the reader's limits.
  static void KillReaders() {
    for (pid_t pid : testutil::PdfReaderChildren()) ::kill(pid, SIGKILL);
  }
  // The reader, once it runs; 0 when none came.
  pid_t Reader() {
    pid_t pid = 0;
    testkit::Eventually([&] {
      const auto running = testutil::PdfReaderChildren();
      if (running.size() == 1) pid = running.front();
      return pid != 0;
    });
    return pid;
  }
  void Cancel() { cancel_(); }
  // The reading's result once it returned.
  const base::Result<PdfDocument>& Result() {
    thread_.join();
    thread_ = std::thread([] {});
    return *result_;
  }

 private:
  const std::string pdf_ = testutil::SlowPDF();
  base::CancelFunc cancel_;
  std::optional<base::Result<PdfDocument>> result_;
  std::thread thread_;
};

// A reading whose caller's context ends ends at once: its reader is killed
// and reaped, and the error's cause is the context's.
TEST(PdfTest, AReadingEndsWithItsContext) {
  SlowReading reading;
  ASSERT_NE(reading.Reader(), 0) << "no reader started";
  reading.Cancel();
  if (!testkit::Eventually([] { return testutil::PdfReaderChildren().empty(); },
                           testkit::Scaled(std::chrono::seconds(2)))) {
    ADD_FAILURE() << "the reader outlived its context";
    reading.KillReaders();
  }
  const auto& result = reading.Result();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kCanceledCode)) << result.error().message();
  EXPECT_THAT(result.error().message(), ::testing::MatchesRegex("the PDF reader was stopped at page [0-9]+: context canceled"));

  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  auto never = PdfDocument::OpenBytes(done, testkit::TextPDF({{"late"}}));
  ASSERT_FALSE(never);
  EXPECT_TRUE(base::Is(never.error(), base::kCanceledCode)) << never.error().message();
  EXPECT_TRUE(testutil::PdfReaderChildren().empty());
}

// A reader ended by a limit or from outside is said to be ended so: the
// wall-time and processor-time limits name themselves, and a signal from
// anyone else is named as a signal, never as the processor-time limit.
TEST(PdfTest, WhatEndedAReaderIsSaid) {
  struct Case {
    std::string name;
    int wall_seconds;
    int cpu_seconds;
    int signal;  // sent by the test once the reader runs; 0: none
    std::string said;
  };
  const std::vector<Case> cases = {
      {"wall time", 1, 300, 0, "page [0-9]+ was still being read after the 1 s a document may take to read"},
      {"processor time", 360, 1, 0, "page [0-9]+ took more than the 1 s of processor time a document may take to read"},
      {"killed", 360, 300, SIGKILL, "the PDF reader was ended by signal 9 \\(SIGKILL\\) at page [0-9]+"},
      {"terminated", 360, 300, SIGTERM, "the PDF reader was ended by signal 15 \\(SIGTERM\\) at page [0-9]+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfReadOptions limits;
    limits.wall_seconds = c.wall_seconds;
    limits.cpu_seconds = c.cpu_seconds;
    SlowReading reading(limits);
    if (c.signal != 0) {
      const pid_t reader = reading.Reader();
      ASSERT_NE(reader, 0) << "no reader started";
      ::kill(reader, c.signal);
    }
    const auto& result = reading.Result();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), ::testing::MatchesRegex(c.said));
  }
}

}  // namespace
}  // namespace brindell::utils::docread

namespace brindell::utils::docread {
namespace {

// A program outside the build (an installed one) runs only the reader beside
// it, never the one at the build's path. The test runs a copy of itself from
// a temporary folder, once alone and once with the reader beside it;
// kOutside tells the copy which.
constexpr const char* kOutside = "BRINDELL_PDF_TEST_OUTSIDE";

TEST(PdfReaderTest, AProgramOutsideTheBuildRunsOnlyTheReaderBesideIt) {
  const std::string pdf = testkit::TextPDF({{"Found"}});
  if (const char* outside = std::getenv(kOutside); outside != nullptr) {
    auto doc = PdfDocument::OpenBytes(base::Context(), pdf);
    if (std::string(outside) == "beside") {
      ASSERT_TRUE(doc) << doc.error().message();
      EXPECT_EQ(doc->PageText(1), "Found\n");
    } else {
      const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / kPdfReaderFile;
      ASSERT_FALSE(doc);
      EXPECT_THAT(doc.error().message(),
                  ::testing::StartsWith(fmt::format("the PDF reader {} could not be started", beside.string())));
    }
    return;
  }
  testkit::TempDir dir;
  const std::filesystem::path build = std::filesystem::weakly_canonical(BRINDELL_BUILD_ROOT);
  const std::filesystem::path copy = std::filesystem::weakly_canonical(dir.path()) / "docread_test";
  if (std::mismatch(build.begin(), build.end(), copy.begin(), copy.end()).first == build.end()) {
    GTEST_SKIP() << "the temporary folder " << dir.str() << " lies inside the build";
  }
  std::filesystem::copy_file("/proc/self/exe", copy);
  auto run = [&](const std::string& outside) {
    const std::string log = dir / "log";
    const std::string command =
        fmt::format("{}={} '{}' --gtest_filter=PdfReaderTest.* > '{}' 2>&1", kOutside, outside, copy.string(), log);
    const int status = std::system(command.c_str());
    auto said = base::ReadFile(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << outside << ":\n" << said.value_or("");
  };
  run("alone");
  std::filesystem::copy_file(BRINDELL_PDF_READER_BUILT, copy.parent_path() / kPdfReaderFile);
  run("beside");
}

}  // namespace
}  // namespace brindell::utils::docread
