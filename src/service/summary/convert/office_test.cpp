/*
 * Runs in-memory PDF, DOCX and XLSX inputs through the converters and compares the Markdown, the
 * page or sheet count, the cut flag and the start of error messages. Inputs are mostly built by
 * helpers that zip literal XML parts, so a test can change one part and keep the rest well formed.
 * The workbook constants are shared by the XLSX tests, and a change to a sheet's name, order or
 * relationship id shows up in several expected tables. Two kinds of limit are told apart: input
 * that fails to open gives an error, while input that passes a bound still succeeds with shortened
 * text.
 */
#include "base/file.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"
#include "utils/docread/sheet.h"
#include "service/summary/convert/office.h"
#include "service/summary/convert/test_util.h"
#include "zip/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>
#include <string>
#include <vector>

namespace brindell::service::summary {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::kTwoPagePDF;
using testutil::imageOnlyPDF;
using testutil::passwordLockedPDF;
using testutil::DocxBomb;
using testutil::ZipBytes;

TEST(OfficeTest, PDFPagesInOrder) {
  // The upper-case extension and the trailing space make this call depend on the name being
  // trimmed and lower-cased before the format is chosen.
  base::Result<officeText> got = officeDocumentMarkdown(base::Context(), "Report.PDF ", kTwoPagePDF);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->markdown, "Hello (first) page\nsecond line\n\nPage two\n");
  EXPECT_EQ(got->page_count, 2);

  // The middle page has no lines. It must not add a second empty line between its neighbours, yet
  // it still counts, so two pages of text report three pages.
  base::Result<officeText> gap = pdfDocumentMarkdown(base::Context(), testkit::TextPDF({{"one"}, {}, {"three"}}));
  ASSERT_TRUE(gap) << gap.error().message();
  EXPECT_EQ(gap->markdown, "one\n\nthree\n");
  EXPECT_EQ(gap->page_count, 3) << "a blank page counts, without text of its own";
}

TEST(OfficeTest, PDFFailures) {
  struct Case {
    const char* name;
    std::string pdf;
    std::string want;
  } cases[] = {
      {"not a pdf", "just some text", "open pdf failed: "},
      {"cut short", kTwoPagePDF.substr(0, 40), "open pdf failed: "},
      {"image only", imageOnlyPDF(), std::string(kNoExtractableTextMessage)},
      {"password", passwordLockedPDF(), std::string(kNoExtractableTextMessage)},
  };
  // Messages are matched by prefix because the open failures carry further detail after the colon.
  // The image-only and the locked file share one message, so a caller cannot tell them apart by
  // it.
  for (const Case& c : cases) {
    base::Result<officeText> got = pdfDocumentMarkdown(base::Context(), c.pdf);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.name;
  }
}

TEST(OfficeTest, DOCXParagraphs) {
  // Between the first and second kept paragraphs lie an empty one and one holding a single
  // preserved space. Neither may leave a gap in the output. The tab and break elements become a
  // tab and a line end inside their paragraph, and the entity is decoded.
  const std::string docx = ZipBytes(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml",
        R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
        R"(<w:p><w:r><w:t>Quarterly report</w:t></w:r></w:p><w:p/><w:p><w:r><w:t xml:space="preserve"> </w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:t>Sales &amp; costs</w:t><w:tab/><w:t>rose</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:t>Line one</w:t><w:br/><w:t>line two</w:t></w:r></w:p></w:body></w:document>)"}});
  base::Result<officeText> got = officeDocumentMarkdown(base::Context(), "q.docx", docx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->markdown, "Quarterly report\n\nSales & costs\trose\n\nLine one\nline two\n");
  EXPECT_EQ(got->page_count, 1);
  EXPECT_FALSE(got->cut);

  // A readable archive that lacks word/document.xml fails under the same prefix as bytes that are
  // no archive at all.
  for (const std::string& bad : {std::string("not a zip"), ZipBytes({{"word/styles.xml", "<w:styles/>"}})}) {
    base::Result<officeText> failed = docxDocumentMarkdown(bad);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), StartsWith("open docx failed: read docx: "));
  }
}

// Bodies that claim gigabytes: the text stops at its bound, a body without
// text at the bytes it may inflate, and a body that breaks keeps what came
// before the break; each is marked cut.
TEST(OfficeTest, DOCXBodiesStopAtTheirBounds) {
  constexpr std::uint64_t kTwoGiB = 2ull << 30;
  // The text element is left open on purpose, so whatever a case appends lands inside one run and
  // counts as its text.
  const std::string open_text = R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>)";
  struct Case {
    const char* name;
    std::string docx;
    std::string starts;  // the Markdown's beginning
    bool at_bound;       // the Markdown fills the text bound
  };
  const Case cases[] = {
      {"paragraphs past the text bound", DocxBomb(kTwoGiB, "<w:p><w:r><w:t>word</w:t></w:r></w:p>"), "word\n\nword\n\n",
       true},
      {"one run past the text bound", DocxBomb(kTwoGiB, "a", open_text), "aaaa", true},
      {"markup without text past the inflate bound",
       DocxBomb(kTwoGiB, "<w:p/>", R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>only</w:t></w:r></w:p>)"),
       "only\n", false},
      {"line breaks without text past the inflate bound",
       DocxBomb(kTwoGiB, "<w:br/><w:tab/>", open_text + "only</w:t>"), "only\n", false},
      {"a body that breaks after its text",
       ZipBytes({{"word/document.xml", open_text + "kept</w:t></w:r></w:p><w:p></w:q></w:body></w:document>"}}),
       "kept\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the fixture: the two-gigabyte bodies must arrive as a small archive, otherwise the
    // input would be large by itself and the inflate limits would not be what is tested.
    ASSERT_LT(c.docx.size(), 8u << 20);
    base::Result<officeText> got = docxDocumentMarkdown(c.docx);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->cut);
    EXPECT_TRUE(got->markdown.starts_with(c.starts)) << got->markdown.substr(0, 80);
    EXPECT_LE(got->markdown.size(), kConvertedTextBound);
    if (c.at_bound) {
      // Taking stops at a piece that no longer fits, so a few bytes may stay unused. The slack of
      // 64 also keeps the test from passing on text that was cut far too early.
      EXPECT_GT(got->markdown.size(), kConvertedTextBound - 64);
    } else {
      // The starting text is here the whole expected result: markup read after it adds no stray
      // line ends or tabs.
      EXPECT_EQ(got->markdown, c.starts);
    }
  }
}

// The targets come in three spellings that must all resolve to parts under xl/worksheets: relative
// to the workbook, absolute from the archive root, and with a ".." step in the middle.
const std::string kWorkbookRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="worksheet" Target="/xl/worksheets/empty.xml"/>)"
    R"(<Relationship Id="rId3" Type="worksheet" Target="worksheets/../worksheets/notes.xml"/>)"
    R"(<Relationship Id="rId9" Type="sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
// Sheets are listed in the reverse of their relationship ids, so output in workbook order proves
// the list is followed and not the ids. The spaces around Sales are trimmed in its heading, and
// rId7 has no relationship, so Gone yields nothing.
const std::string kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
    R"(<sheet name="Notes" sheetId="3" r:id="rId3"/><sheet name="Empty" sheetId="2" r:id="rId2"/>)"
    R"(<sheet name=" Sales " sheetId="1" r:id="rId1"/><sheet name="Gone" sheetId="4" r:id="rId7"/></sheets></workbook>)";
// Cells refer to these by zero-based position. Entry 1 joins its two rich-text runs but drops the
// phonetic reading, and its pipe must be escaped in a table. Entry 2 holds a line end, which must
// become a space to keep the row on one line.
const std::string kSharedStrings =
    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Region</t></si>)"
    R"(<si><r><t>North</t></r><r><t xml:space="preserve"> | East</t></r><rPh><t>ほく</t></rPh></si>)"
    R"(<si><t>two
lines</t></si></sst>)";

// The rows are inserted as raw XML without escaping, which lets a case pass broken markup.
std::string xlsxSheet(const std::string& rows) {
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + rows +
         "</sheetData></worksheet>";
}

// Only the Sales rows vary. The image entry is not XML and must not disturb the conversion, and
// the Empty sheet has a cell of one space, which counts as no content.
std::string testWorkbook(const std::string& sales_rows) {
  return ZipBytes({{"[Content_Types].xml", "<Types/>"},
                   {"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/sharedStrings.xml", kSharedStrings},
                   {"xl/media/image1.png", "\x89PNG not read"},
                   {"xl/worksheets/sheet1.xml", xlsxSheet(sales_rows)},
                   {"xl/worksheets/empty.xml", xlsxSheet(R"(<row r="1"><c r="A1"><v> </v></c></row>)")},
                   {"xl/worksheets/notes.xml",
                    xlsxSheet(R"(<row><c t="inlineStr"><is><t>Only note</t></is></c></row>)")}});
}

TEST(OfficeTest, XLSXSheetsAsTables) {
  // Row 1 skips column B, so the header keeps an empty cell there. Row 2 is empty and vanishes. In
  // row 4 the cells without a reference take columns 0, 1 and 2 in turn, and D4 then widens the
  // table to four columns. Shared string 99 does not exist and gives an empty cell, while the
  // error value is kept as text.
  const std::string sales =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="str"><f>B1</f><v>Total</v></c></row>)"
      R"(<row r="2"/><row r="3"><c r="A3" t="s"><v>1</v></c><c r="B3"><v>12.5</v></c><c r="C3" t="b"><v>1</v></c></row>)"
      R"(<row r="4"><c t="s"><v>2</v></c><c t="s"><v>99</v></c><c t="e"><v>#DIV/0!</v></c><c r="D4"><v>7</v></c></row>)";
  base::Result<officeText> got = officeDocumentMarkdown(base::Context(), "book.XLSX", testWorkbook(sales));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->markdown,
            "## Notes\n\n| Only note |\n| --- |\n\n"
            "## Sales\n\n"
            "| Region |  | Total |  |\n| --- | --- | --- | --- |\n"
            "| North \\| East | 12.5 | TRUE |  |\n"
            "| two lines |  | #DIV/0! | 7 |\n");
  EXPECT_EQ(got->page_count, 2) << "the sheet of blank cells and the missing part are dropped";

  struct Case {
    const char* name;
    std::string xlsx;
    const char* want;
  } cases[] = {
      {"not a zip", "plain text", "open xlsx failed: zip: "},
      {"no workbook", ZipBytes({{"xl/worksheets/sheet1.xml", xlsxSheet("")}}),
       "open xlsx failed: xl/workbook.xml not found"},
      {"broken sheet", testWorkbook("<row><c>"), "open xlsx failed: xl/worksheets/sheet1.xml: XML syntax error"},
      {"latin-1 workbook",
       ZipBytes({{"xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><workbook/>"}}),
       "open xlsx failed: xl/workbook.xml: xml: encoding"},
  };
  // The broken sheet fails the whole workbook although Notes, listed before it, is well formed.
  // This differs from a DOCX body, where text before the break is kept.
  for (const Case& c : cases) {
    base::Result<officeText> failed = xlsxDocumentMarkdown(c.xlsx);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_THAT(failed.error().message(), StartsWith(c.want)) << c.name;
  }
}

TEST(OfficeTest, CellColumnsAndTables) {
  // Letters count in base 26 with A as 1, less one at the end: AA is 26 + 1 - 1 = 26, and XFD is
  // 24*676 + 6*26 + 4 - 1 = 16383, the last column a sheet can have.
  struct Case {
    const char* ref;
    int want;
  } cases[] = {{"A1", 0}, {"z9", 25}, {"AA10", 26}, {"XFD1048576", 16383}, {"7", -1}, {"", -1}};
  for (const Case& c : cases) EXPECT_EQ(xlsxCellColumn(c.ref), c.want) << c.ref;
  // Twelve letters exceed the range of int, so the result must stay at or above 16384 and not wrap
  // to a small or negative column that looks valid.
  EXPECT_GE(xlsxCellColumn("ZZZZZZZZZZZZ1"), 16384) << "no overflow past the last column";

  utils::docread::SparseSheet sheet;
  // The first element names std::tuple because the list's type is deduced from it; the bare braces
  // after it give nothing to deduce from. Rows 1 to 3, 5 and 6 are left unset and must not appear
  // in the table.
  for (auto [row, column, text] : {std::tuple{0u, 0u, "h"}, {4u, 0u, "a"}, {4u, 1u, "b"}, {7u, 0u, "c"}}) {
    ASSERT_TRUE(sheet.Place(row, column, text));
  }
  sheet.Finish();
  EXPECT_EQ(officeSheetMarkdown(sheet, 1000), "| h |  |\n| --- | --- |\n| a | b |\n| c |  |\n");
  // The header line takes 9 bytes and the separator 14, 23 in all. The next row needs 10 more, and
  // 33 would pass the limit of 30.
  EXPECT_EQ(officeSheetMarkdown(sheet, 30), "| h |  |\n| --- | --- |\n") << "rows past the limit are left out";
}

// Workbooks written to fill memory, at the size that did and at the sheet's
// own caps: each becomes a table within the sheet's budgets, and what was
// left out is noted under it.
TEST(OfficeTest, HostileWorkbooksStayWithinTheirBudgets) {
  // The row number fills every {0} in the template. fmt::runtime is needed because the template is
  // a parameter and not a compile-time constant.
  auto rows_of = [](int n, const char* cell) {
    std::string xml;
    for (int r = 1; r <= n; ++r) xml += fmt::format(fmt::runtime(cell), r);
    return xml;
  };
  // Notes and Empty are still listed by the workbook but their parts are not stored, so Sales is
  // the only sheet that can appear.
  auto workbook = [](const std::string& rows, const std::string& shared) {
    return ZipBytes({{"xl/workbook.xml", kWorkbook},
                     {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                     {"xl/sharedStrings.xml", "<sst><si><t>" + shared + "</t></si></sst>"},
                     {"xl/worksheets/sheet1.xml", xlsxSheet(rows)}});
  };
  // Two cells per row at opposite ends of the sheet: 300 such rows hold 600 cells but would span
  // 16384 columns each, about 4.9 million cells if every gap were filled.
  const std::string far = R"(<row r="{0}"><c r="A{0}"><v>{0}</v></c><c r="XFD{0}"><v>1</v></c></row>)";
  const std::string uses = R"(<row r="{0}"><c r="A{0}" t="s"><v>0</v></c></row>)";
  struct Case {
    std::string name;
    std::string xlsx;
    std::size_t lines;  // of the Markdown: heading, table, notes
    std::vector<std::string> notes;
  };
  // Rows are left out at the text bound: the Markdown is cut there, notes kept.
  constexpr std::size_t kCutAtTheBound = 0;
  const std::string columns = "_Columns past 256 are left out._";
  // The budget is 16 MiB. With 1 MiB per cell, rows 1 to 16 fill it exactly and row 17 is the
  // first to pass it. A 60 MiB string does not fit even once, so that note starts at row 1 and no
  // table is written.
  const std::string budget = "_The sheet's text passes 16777216 bytes; cells from row ";
  // Line counts add up the heading with its empty line (2), the table (its rows plus one
  // separator) and the empty line with its note (2). For 300 rows that is 2 + 301 + 2 = 305.
  // Without a table only the heading's two lines and the note remain.
  const Case cases[] = {
      {"300 rows reaching XFD (22 KB)", workbook(rows_of(300, far.c_str()), "x"), 2 + 301 + 2, {columns}},
      {"rows reaching XFD to the sheet's cell cap", workbook(rows_of(1 << 19, far.c_str()), "x"), kCutAtTheBound,
       {columns}},
      {"a 1 MiB shared string in 300 cells", workbook(rows_of(300, uses.c_str()), std::string(1u << 20, 's')),
       kCutAtTheBound, {budget + "17 on are left out._"}},
      {"a 60 MiB shared string in 300 cells", workbook(rows_of(300, uses.c_str()), std::string(60u << 20, 's')), 2 + 1,
       {budget + "1 on are left out._"}},
      {"a 40 MiB inline string under a header",
       workbook(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>head</t></is></c></row><row r="2"><c r="A2" t="inlineStr"><is><t>)" +
                    std::string(40u << 20, 'i') + "</t></is></c></row>",
                "x"),
       2 + 2 + 2, {budget + "2 on are left out._"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<officeText> got = xlsxDocumentMarkdown(c.xlsx);
    ASSERT_TRUE(got) << got.error().message();
    const std::string_view md = got->markdown;
    ASSERT_TRUE(md.starts_with("## Sales\n\n")) << md.substr(0, 200);
    if (c.lines == kCutAtTheBound) {
      EXPECT_TRUE(got->cut);
      // Rows are left out whole, and in one case a row holds 1 MiB of text, so about that much of
      // the bound may stay unused.
      EXPECT_GT(md.size(), kConvertedTextBound - (1u << 20));
    } else {
      EXPECT_EQ(static_cast<std::size_t>(std::count(md.begin(), md.end(), '\n')), c.lines);
      // Content dropped by the sheet's own budgets is reported by the note alone and does not set
      // cut.
      EXPECT_FALSE(got->cut);
    }
    // Searching only the last 4096 bytes proves that the notes stand at the end. The min matters
    // for short Markdown, where the subtraction would otherwise wrap and substr would throw.
    for (const std::string& note : c.notes) EXPECT_THAT(std::string(md.substr(md.size() - std::min<std::size_t>(md.size(), 4096))), HasSubstr(note));
    EXPECT_LE(md.size(), kConvertedTextBound);
  }
}

TEST(OfficeTest, ZipBombStopsAtTheReadBudget) {
  // One sheet inflating past the budget: what lies beyond it is never read,
  // and the cut document is no syntax error.
  testkit::TempDir dir;
  const std::string sheet_path = dir / "sheet1.xml";
  {
    // The inner block ends the stream's life, which flushes and closes the file before the archive
    // writer reads it.
    std::ofstream sheet(sheet_path, std::ios::binary);
    sheet << R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>early</t></is></c></row>)";
    const std::string spaces(1u << 20, ' ');
    // The filler runs 16 MiB past the inflate bound, so the late row lies beyond what may be read.
    // Whitespace between rows is valid XML and compresses well, and writing it in 1 MiB blocks
    // avoids holding it all in memory.
    for (std::size_t written = 0; written < kDocumentInflateBound + (16u << 20); written += spaces.size()) sheet << spaces;
    sheet << R"(<row><c t="inlineStr"><is><t>late</t></is></c></row></sheetData></worksheet>)";
  }
  const std::string xlsx_path = dir / "bomb.xlsx";
  {
    auto writer = zip::ZipWriter::Create(xlsx_path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->AddBytes("xl/workbook.xml", kWorkbook));
    ASSERT_TRUE((*writer)->AddBytes("xl/_rels/workbook.xml.rels", kWorkbookRels));
    ASSERT_TRUE((*writer)->AddFile("xl/worksheets/sheet1.xml", sheet_path));
    // Closing must come before the file is read back, since a zip's central directory is written
    // last.
    ASSERT_TRUE((*writer)->Close());
  }
  const std::string xlsx = base::ReadFile(xlsx_path).value();
  ASSERT_LT(xlsx.size(), 2u << 20);

  base::Result<officeText> got = xlsxDocumentMarkdown(xlsx);
  ASSERT_TRUE(got) << got.error().message();
  // The early row was complete before the cut and is kept as a header-only table, although the
  // closing tags of the sheet were never reached.
  EXPECT_EQ(got->markdown, "## Sales\n\n| early |\n| --- |\n");
  EXPECT_THAT(got->markdown, Not(HasSubstr("late")));
  EXPECT_TRUE(got->cut);
}

}  // namespace
}  // namespace brindell::service::summary
