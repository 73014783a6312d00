/*
 * Checks the conversion mostly on whole books built in memory: ZipBytes packs a container, a
 * package and chapters, and the Markdown, the page count and the cut flag that come out are
 * compared. The shared constants depend on one another: the container points at OEBPS/content.opf,
 * and the hrefs that ebookTestPackage writes are relative to it, so a chapter reached through the
 * spine has to be stored under OEBPS/text/. A chapter stored elsewhere is reached through the
 * fallback alone.
 */
#include "base/file.h"
#include "service/summary/convert/ebook.h"
#include "service/summary/convert/test_util.h"
#include "testing/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brindell::service::summary {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using testutil::ZipBytes;

// The empty full-path has to be passed over, and the second one matches the entry
// "OEBPS/content.opf" once its doubled slash and dot are cleaned away.
const std::string kEBookContainer =
    R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
    R"(<rootfiles><rootfile full-path="" media-type="x"/><rootfile full-path="OEBPS//./content.opf"/></rootfiles>)"
    R"(</container>)";

// Writes a blank dc:title ahead of the real one, so a titled book also checks that blank titles
// are skipped; with an empty title the file name has to serve. The manifest is fixed, and its item
// "gone" points at an entry that no test packs. Both arguments go in as raw XML, so they must
// already be escaped.
std::string ebookTestPackage(const std::string& title, const std::vector<std::string>& spine) {
  std::string opf = R"(<package xmlns:dc="http://purl.org/dc/elements/1.1/"><metadata><dc:title>  </dc:title>)";
  if (!title.empty()) opf += "<dc:title>" + title + "</dc:title>";
  opf += R"(</metadata><manifest><item id="c1" href="text/one.xhtml"/><item id="c2" href="text/two.xhtml"/>)"
         R"(<item id="gone" href="text/missing.xhtml"/><item id="js" href="text/script.xhtml"/></manifest><spine>)";
  for (const std::string& id : spine) opf += "<itemref idref=\"" + id + "\"/>";
  return opf + "</spine></package>";
}

// The expected text is "First para. Second & last.": the doubled space and the line break shrink
// to one space each, the entity is decoded, and the head's title stays out because the body has
// text.
const std::string kEBookChapterOne =
    "<html><head><title>One</title><style>p{}</style></head><body><p>First  para.</p>\n<p>Second &amp; last.</p>"
    "<script>var x = 1;</script></body></html>";
const std::string kEBookChapterTwo =
    "<html><body><div>Chapter <b>two</b></div><svg><text>no</text></svg></body></html>";
const std::string kEBookScriptsOnly = "<html><body><script>a()</script><style>b{}</style></body></html>";

TEST(EBookTest, Names) {
  // Case and a trailing space do not matter, the last suffix alone decides, and a bare "epub" has
  // no dot and so no extension.
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"Book.EPUB ", true}, {"dir\\tale.fb2", true}, {"book.epub.txt", false}, {"epub", false}, {"x.mobi", false}};
  for (const Case& c : cases) EXPECT_EQ(isEBookDocument(c.name), c.want) << c.name;

  base::Result<ebookText> unsupported = ebookDocumentMarkdown("x.MOBI", "");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "unsupported ebook format: .MOBI");
  EXPECT_EQ(normalizeEBookText(" a\u00a0\u2003b\n\tc\u3000"), "a b c");
  EXPECT_EQ(ebookMarkdown("  T ", {" one ", "", "two"}), "# T\n\none\n\ntwo\n");
  EXPECT_EQ(ebookMarkdown("", {"only"}), "only\n");
}

TEST(EBookTest, HTMLText) {
  EXPECT_EQ(htmlDocumentText(kEBookChapterOne), "First para. Second & last.");
  EXPECT_EQ(htmlDocumentText(kEBookChapterTwo), "Chapter two");
  EXPECT_EQ(htmlDocumentText(kEBookScriptsOnly), "");
  // Nested past the parser's bound: left out before the parse, which would take minutes.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  // "words" would show up if the nesting were accepted, so an empty result means the whole
  // document was refused.
  EXPECT_EQ(htmlDocumentText("<html><body>" + deep + "words</body></html>"), "");
  EXPECT_EQ(htmlDocumentText("<html><head><title> Only the title </title></head><body></body></html>"),
            "Only the title");
}

// Repeats whole units up to size and stops short rather than split a tag: the 7-byte "<q></b>" up
// to 8 MiB gives 8388604 of 8388608 bytes. The unit must not be empty, or the loop would never
// end.
std::string ebookRepeatedTo(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

// Chapters a hostile book carries (each once crashed the conversion, held
// it for minutes or filled the memory) are left out like unreadable ones;
// the book's other chapters are still read.
TEST(EBookTest, HostileChaptersAreLeftOutAndTheRestRead) {
  // Same value as kEPUBChapterLimit, which is private to ebook.cpp; a change there has to be made
  // here too.
  constexpr std::size_t kChapterCap = 8u << 20;
  struct Case {
    const char* name;
    std::string chapter;
  };
  const Case cases[] = {
      {"end tags that close nothing, 700 KB", ebookRepeatedTo("<q></b>", 700'000)},
      {"end tags that close nothing, at the cap", ebookRepeatedTo("<q></b>", kChapterCap)},
      {"a slash on non-void start tags, 120 KB", ebookRepeatedTo("<div/>", 120'000)},
      {"unmatched end tags between, 450 KB", ebookRepeatedTo("<div></x>", 450'000)},
      {"nested divs, 900 KB", ebookRepeatedTo("<div>", 900'000)},
      {"formatting end tags across blocks", ebookRepeatedTo("<b><div></b>", 120'000)},
      {"a tree past the parse's memory, at the cap", ebookRepeatedTo("<i></i>", kChapterCap)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlDocumentText(c.chapter), "") << c.name;
    const std::string book = ZipBytes({{"META-INF/container.xml", kEBookContainer},
                                       {"OEBPS/content.opf", ebookTestPackage("The Book", {"c2", "c1"})},
                                       {"OEBPS/text/one.xhtml", kEBookChapterOne},
                                       {"OEBPS/text/two.xhtml", c.chapter}});
    base::Result<ebookText> got = ebookDocumentMarkdown("Book.epub", book);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->markdown, "# The Book\n\nFirst para. Second & last.\n") << c.name;
    EXPECT_EQ(got->page_count, 1) << c.name;
  }
  // A wide chapter at the cap is read whole.
  const std::string words = ebookRepeatedTo("word ", kChapterCap - 6);
  // With "<body>" taking six bytes the input stays within the cap. The words come to 8388600
  // bytes, and trimming the final space leaves one less.
  EXPECT_EQ(htmlDocumentText("<body>" + words).size(), words.size() - 1);
}

TEST(EBookTest, EPUBChaptersInSpineOrder) {
  // Of the five idrefs "gone" finds no entry and "js" has no text, so three chapters are left, c2
  // among them twice.
  const std::string book =
      ZipBytes({{"META-INF/container.xml", kEBookContainer},
                        {"OEBPS/content.opf", ebookTestPackage("The Book", {"c2", "gone", "c1", "js", "c2"})},
                        {"OEBPS/text/one.xhtml", kEBookChapterOne},
                        {"OEBPS/text/two.xhtml", kEBookChapterTwo},
                        {"OEBPS/text/script.xhtml", kEBookScriptsOnly}});
  base::Result<ebookText> got = ebookDocumentMarkdown("Book.EPUB ", book);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->markdown, "# The Book\n\nChapter two\n\nFirst para. Second & last.\n\nChapter two\n");
  EXPECT_EQ(got->page_count, 3) << "an item referenced twice is read twice; the script chapter is dropped";
}

TEST(EBookTest, EPUBFallsBackToItsHTMLFilesInByteOrder) {
  // The one idref leads nowhere, so the archive is searched by extension. "A.XHTML" comes before
  // "b.html" because 'A' is a smaller byte than 'b', and notes.txt does not qualify.
  const std::string book = ZipBytes({{"META-INF/container.xml", kEBookContainer},
                                             {"OEBPS/content.opf", ebookTestPackage("", {"gone"})},
                                             {"OEBPS/b.html", kEBookChapterTwo},
                                             {"OEBPS/A.XHTML", kEBookChapterOne},
                                             {"OEBPS/notes.txt", "not a chapter"}});
  base::Result<ebookText> got = ebookDocumentMarkdown("shelf/My Book.epub", book);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->markdown, "# My Book\n\nFirst para. Second & last.\n\nChapter two\n");
  EXPECT_EQ(got->page_count, 2);
}

TEST(EBookTest, EPUBFailures) {
  const std::string container = kEBookContainer;
  // Each book gets at least as far as the one before it, in the order of the steps in
  // epubDocumentMarkdown. In the last one the fallback finds the script chapter again, still
  // without text.
  struct Case {
    const char* name;
    std::string book;
    const char* want;
  } cases[] = {
      {"no zip", "PK not really", "open epub failed: "},
      {"no container", ZipBytes({{"content.opf", "<package/>"}}), "epub container.xml not found"},
      {"broken container", ZipBytes({{"META-INF/container.xml", "<container>"}}),
       "parse epub container failed: "},
      {"latin-1 container",
       ZipBytes({{"META-INF/container.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><container/>"}}),
       "parse epub container failed: "},
      {"no package", ZipBytes({{"META-INF/container.xml", container}}), "epub package file not found"},
      {"broken package",
       ZipBytes({{"META-INF/container.xml", container}, {"OEBPS/content.opf", "<package><metadata>"}}),
       "parse epub package failed: "},
      {"no text",
       ZipBytes({{"META-INF/container.xml", container},
                         {"OEBPS/content.opf", ebookTestPackage("T", {"js"})},
                         {"OEBPS/text/script.xhtml", kEBookScriptsOnly}}),
       "no extractable text in epub"},
  };
  for (const Case& c : cases) {
    base::Result<ebookText> got = epubDocumentMarkdown("b.epub", c.book);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.name;
  }
}

TEST(EBookTest, ReadsStopAtTheEntryCapTheBookBudgetAndTheTextBound) {
  // 12 MiB of one letter deflate to a few KiB: the chapter is cut at 8 MiB,
  // and its text at the bound.
  const std::string bomb = "<html><body><p>" + std::string(12u << 20, 'a') + "</p></body></html>";
  const std::string book = ZipBytes({{"META-INF/container.xml", kEBookContainer},
                                     {"OEBPS/content.opf", ebookTestPackage("T", {"c1"})},
                                     {"OEBPS/text/one.xhtml", bomb}});
  base::Result<ebookText> got = epubDocumentMarkdown("b.epub", book);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->cut);
  EXPECT_LE(got->markdown.size(), kConvertedTextBound);
  // The heading takes 5 bytes and the letters get the bound less 7, so with the final line end the
  // Markdown is one byte under the bound.
  EXPECT_GT(got->markdown.size(), kConvertedTextBound - 16);
  EXPECT_TRUE(got->markdown.starts_with("# T\n\naaaa"));

  const std::string archive = ZipBytes({{"a", "0123456789"}});
  base::Result<documentArchive> zip = documentArchive::Open(archive);
  ASSERT_TRUE(zip);
  // Each read asks for 8 bytes of a 10-byte entry. The first takes 8 and leaves 7; the second is
  // capped at 7 by the budget, which sets cut; the third has nothing left to take.
  ebookReadBudget budget{15};
  std::vector<std::string> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(readZipTextFile(*zip, "a", 8, budget).value());
  EXPECT_THAT(reads, ElementsAre("01234567", "0123456", ""));
  EXPECT_TRUE(budget.cut);
  ASSERT_FALSE(readZipTextFile(*zip, "b", 8, budget));
  EXPECT_EQ(readZipTextFile(*zip, "b", 8, budget).error().message(), "zip file is nil");
}

TEST(EBookTest, FB2StopsAtTheTextBound) {
  // A unit is 17 bytes of markup but counts 12 against the bound, 10 of text and 2 of line ends,
  // so twice the bound in markup gives about 1.4 times the bound in text.
  std::string paragraphs;
  while (paragraphs.size() < 2 * kConvertedTextBound) paragraphs += "<p>some words</p>";
  const std::string one_run = "<p>" + std::string(kConvertedTextBound + 100, 'w') + "</p>";
  for (const std::string* body : {static_cast<const std::string*>(&paragraphs), &one_run}) {
    base::Result<ebookText> got =
        fb2DocumentMarkdown("t.fb2", "<FictionBook><body><section>" + *body + "<p>last</p></section></body></FictionBook>");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->cut);
    EXPECT_LE(got->markdown.size(), kConvertedTextBound);
    EXPECT_GT(got->markdown.size(), kConvertedTextBound - 64);
    EXPECT_EQ(got->markdown.find("last"), std::string::npos);
  }
}

TEST(EBookTest, FB2Paragraphs) {
  // Covers text met outside the body, a title split over two elements, nested sections, and a
  // table cell and a binary whose text must not appear.
  const std::string fb2 =
      R"(<?xml version="1.0" encoding="utf-8"?>)"
      R"(<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" xmlns:l="http://www.w3.org/1999/xlink">)"
      R"(<description><title-info><book-title>War</book-title><annotation><p>About it.</p></annotation>)"
      R"(</title-info><publish-info><book-title> and Peace </book-title></publish-info></description>)"
      R"(<body><title><p>Part one</p></title><section><p>Hello, <emphasis>world</emphasis>!</p>)"
      R"(<section><subtitle>Sub</subtitle><v>Verse &amp; line</v><table><tr><td>cell</td></tr></table>)"
      R"(</section></section>)"
      R"(<!-- note --><binary id="i">AAAA</binary></body></FictionBook>)";
  base::Result<ebookText> got = fb2DocumentMarkdown("war.fb2", fb2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->markdown, "# War and Peace\n\nAbout it.\n\nPart one\n\nHello, world !\n\nSub\n\nVerse & line\n");
  EXPECT_EQ(got->page_count, 2);

  // Neither a book-title nor a section: the file name supplies the title and the count falls back
  // to 1.
  base::Result<ebookText> untitled =
      fb2DocumentMarkdown("dir/Short Tale.fb2", "<FictionBook><body><p>x</p></body></FictionBook>");
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->markdown, "# Short Tale\n\nx\n");
  EXPECT_EQ(untitled->page_count, 1);

  // The first three break the XML reading: another declared encoding, an entity XML does not
  // predefine, and a mismatched end tag. The last one parses, but its text stands directly in
  // title, which is not captured, so no paragraph is left.
  struct Case {
    std::string fb2;
    const char* want;
  } failures[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><FictionBook><p>x</p></FictionBook>", "parse fb2 failed: "},
      {"<FictionBook><p>&nbsp;</p></FictionBook>", "parse fb2 failed: "},
      {"<FictionBook><p>x</FictionBook>", "parse fb2 failed: "},
      {"<FictionBook><body><title>x</title></body></FictionBook>", "no extractable text in fb2"},
  };
  for (const Case& c : failures) {
    base::Result<ebookText> bad = fb2DocumentMarkdown("b.fb2", c.fb2);
    ASSERT_FALSE(bad) << c.fb2;
    EXPECT_THAT(bad.error().message(), StartsWith(c.want)) << c.fb2;
  }
}

}  // namespace
}  // namespace brindell::service::summary
