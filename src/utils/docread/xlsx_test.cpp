/*
 * Writes workbooks into a temporary directory, reads them back through XlsxWorkbook and compares
 * cells, notes and error messages with exact expectations. Reading takes two steps: Open loads the
 * sheet list and the relationships, so a fault in a sheet's own XML shows up only when Sheet is
 * called. Malformed or out-of-range input ends in an error, while a sheet past its text or cell
 * budget still succeeds, with the cells placed so far and a note naming a row.
 */
#include "utils/docread/xlsx.h"

#include "base/file.h"
#include "testing/common/temp_dir.h"
#include "utils/docread/test_util.h"

#include <gtest/gtest.h>

namespace brindell::utils::docread {
namespace {

using testutil::WriteXlsx;
using Rows = std::vector<SheetRow>;

// Every row of a sheet, each as wide as its last cell.
Rows DenseRowsOf(const SparseSheet& sheet) {
  Rows rows;
  // The limit is the widest a sheet can be, so no row is shortened. A row number without cells
  // gives an empty row, which keeps index r equal to sheet row r + 1.
  for (std::size_t r = 0; r < sheet.RowCount(); ++r) rows.push_back(sheet.Row(r, kMaxSheetColumns));
  return rows;
}

// The rows of the named sheet, or the reader's error.
base::Result<Rows> ReadRows(const XlsxWorkbook& book, std::string_view name) {
  auto sheet = book.Sheet(name);
  if (!sheet) return tl::unexpected(sheet.error());
  return DenseRowsOf(*sheet);
}

TEST(XlsxTest, SheetsInWorkbookOrderAndCellsInTheirPlaces) {
  testkit::TempDir dir;
  // Row 2 is missing, B1 is empty, row 4 only styled; a phonetic guide is no text.
  const std::string data =
      R"(<row r="1"><c r="A1" t="s"><v>1</v></c><c r="C1"><v>3.14</v></c><c r="D1" t="b"><v>1</v></c>)"
      R"(<c r="E1" t="b"><v>0</v></c></row>)"
      R"(<row r="3"><c r="B3" t="inlineStr"><is><r><t>in</t></r><r><t xml:space="preserve">line </t></r>)"
      R"(<rPh><t>guide</t></rPh></is></c><c r="C3" t="str"><f>A1&amp;"x"</f><v>valuex</v></c>)"
      R"(<c r="D3" t="e"><v>#DIV/0!</v></c><c r="E3" t="s"><v>0</v></c></row>)"
      R"(<row r="4"><c r="A4" s="1"/></row>)";
  ASSERT_TRUE(WriteXlsx(dir / "book.xlsx", {{"Zeta", data}, {"Alpha", "<row><c><v>7</v></c><c><v>8</v></c></row>"}},
                        {"shared zero", "shared one"}));
  auto book = XlsxWorkbook::Open(dir / "book.xlsx");
  ASSERT_TRUE(book) << book.error().message();
  EXPECT_EQ(book->SheetNames(), (std::vector<std::string>{"Zeta", "Alpha"}));

  auto zeta = ReadRows(*book, "Zeta");
  ASSERT_TRUE(zeta) << zeta.error().message();
  // Row 4 is absent because its only cell has no value. B3 joins its two runs, "in" and "line ",
  // with the trailing space kept, and C3 shows the stored value instead of the formula.
  EXPECT_EQ(*zeta, (Rows{{"shared one", "", "3.14", "TRUE", "FALSE"},
                         {},
                         {"", "inline ", "valuex", "#DIV/0!", "shared zero"}}));
  // Alpha's row and cells carry no references, so the reader counts on from the previous position:
  // row 1, then columns 0 and 1.
  auto alpha = ReadRows(*book, "Alpha");
  ASSERT_TRUE(alpha) << alpha.error().message();
  EXPECT_EQ(*alpha, (Rows{{"7", "8"}}));

  // Sheet names are compared exactly, so a difference in case alone is a miss.
  auto missing = book->Sheet("alpha");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such sheet");
}

TEST(XlsxTest, BadWorkbooksFailCleanly) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "old.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "BIFF"));
  ASSERT_TRUE(testutil::WriteZip(dir / "noworkbook.xlsx", {{"a.txt", "x"}}));
  ASSERT_TRUE(WriteXlsx(dir / "broken.xlsx", {{"S", "<row><c><v>1</v></row>"}}));
  ASSERT_TRUE(WriteXlsx(dir / "far.xlsx", {{"S", R"(<row r="2000000"><c><v>1</v></c></row>)"}}));
  ASSERT_TRUE(WriteXlsx(dir / "wide.xlsx", {{"S", R"(<row><c r="XFE1"><v>1</v></c></row>)"}}));

  // Only the prefix is compared, because the rest of the message is the archive library's own
  // wording.
  EXPECT_EQ(XlsxWorkbook::Open(dir / "old.xls").error().message().rfind("not a ZIP archive: ", 0), 0u);
  EXPECT_EQ(XlsxWorkbook::Open(dir / "noworkbook.xlsx").error().message(), "xl/workbook.xml not found");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"broken.xlsx", "xl/worksheets/sheet1.xml: XML syntax error on line 1: mismatched tag"},
      {"far.xlsx", "xl/worksheets/sheet1.xml: row 2000000 is outside the sheet"},
      {"wide.xlsx", "xl/worksheets/sheet1.xml: cell \"XFE1\" is outside the sheet"},
  };
  // Open must succeed for these three, since it does not read the sheet part. Row 2000000 lies
  // past 1048576, and XFE is the first column after XFD, the last one.
  for (const auto& [file, want] : cases) {
    auto book = XlsxWorkbook::Open(dir / file);
    ASSERT_TRUE(book) << file << ": " << book.error().message();
    auto rows = book->Sheet("S");
    ASSERT_FALSE(rows) << file;
    EXPECT_EQ(rows.error().message(), want);
  }
}

TEST(XlsxTest, APartPastTheCapFails) {
  testkit::TempDir dir;
  std::string rows;
  for (int r = 1; r <= 100; ++r) rows += fmt::format(R"(<row r="{}"><c><v>{}</v></c></row>)", r, r);
  ASSERT_TRUE(WriteXlsx(dir / "big.xlsx", {{"S", rows}}));
  // The 100 rows take at least 32 bytes each, over 3200 in all, while the workbook part and the
  // relationships stay below 1024. Open therefore passes and Sheet fails.
  auto book = XlsxWorkbook::Open(dir / "big.xlsx", {.part_bytes = 1024});
  ASSERT_TRUE(book) << book.error().message();
  auto got = book->Sheet("S");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "xl/worksheets/sheet1.xml is larger than 1024 bytes");
  EXPECT_EQ(XlsxWorkbook::Open(dir / "big.xlsx", {.part_bytes = 16}).error().message(), "xl/workbook.xml is larger than 16 bytes");
}

// Workbooks written to fill memory, at the size that did and at the
// reader's own caps: each is read within its budgets, and a sheet cut short
// says where.
TEST(XlsxTest, HostileSheetsStayWithinTheirBudgets) {
  testkit::TempDir dir;
  // One cell at the last column in each row, rows numbered from 1.
  auto far_cells = [](int rows) {
    std::string xml;
    // With seven-digit row numbers a row takes 53 bytes, so even 1 << 20 rows come to about 55.6
    // million bytes and fit under the part cap; the sheet's budgets are what gets tested.
    for (int r = 1; r <= rows; ++r) xml += fmt::format(R"(<row r="{0}"><c r="XFD{0}"><v>1</v></c></row>)", r);
    return xml;
  };
  // Cells that all use shared string 0, one a row.
  auto shared_uses = [](int cells) {
    std::string xml;
    for (int r = 1; r <= cells; ++r) xml += fmt::format(R"(<row r="{0}"><c r="A{0}" t="s"><v>0</v></c></row>)", r);
    return xml;
  };
  // Tiny cells, 64 a row.
  auto tiny_cells = [](std::size_t cells) {
    std::string xml;
    // The rows have no number and are counted by the reader. Asking for 64 cells more than the
    // budget adds exactly one row, the one named in the note.
    for (std::size_t i = 0; i < cells; i += 64) {
      xml += "<row>";
      for (std::size_t c = i; c < std::min(cells, i + 64); ++c) xml += "<c><v>7</v></c>";
      xml += "</row>";
    }
    return xml;
  };
  const std::string mib(1u << 20, 'm');
  const std::string huge(60u << 20, 'h');  // near the 64 MiB cap of a part
  struct Case {
    std::string name;
    std::string sheet_xml;
    std::vector<std::string> shared;
    std::size_t rows;    // RowCount
    std::size_t width;   // Width
    std::size_t kept;    // rows that hold a cell
    std::string note;
  };
  const std::string text_note = "the sheet's text passes 16777216 bytes; cells from row ";
  // A budget may be filled exactly: 16 uses of the 1 MiB string make 16777216 bytes and are kept,
  // and the 17th is refused. The 60 MiB string is over the budget at its first use, so nothing is
  // placed. For tiny cells, 1048576 / 64 gives 16384 full rows, and the first cell of row 16385 is
  // refused.
  const Case cases[] = {
      {"600 rows at XFD (22 KB)", far_cells(600), {}, 600, 16384, 600, ""},
      {"a row at XFD for every place the sheet holds", far_cells(1 << 20), {}, 1u << 20, 16384, 1u << 20, ""},
      {"a 1 MiB shared string in 300 cells", shared_uses(300), {mib}, 16, 1, 16, text_note + "17 on are left out"},
      {"a 60 MiB shared string in 300 cells", shared_uses(300), {huge}, 0, 0, 0, text_note + "1 on are left out"},
      {"more tiny cells than the sheet holds", tiny_cells(kMaxSheetCells + 64), {}, kMaxSheetCells / 64, 64,
       kMaxSheetCells / 64, "the sheet has more than 1048576 cells; cells from row 16385 on are left out"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / fmt::format("h{}.xlsx", ++n);
    ASSERT_TRUE(WriteXlsx(path, {{"S", c.sheet_xml}}, c.shared));
    auto book = XlsxWorkbook::Open(path);
    ASSERT_TRUE(book) << book.error().message();
    auto sheet = book->Sheet("S");
    ASSERT_TRUE(sheet) << sheet.error().message();
    EXPECT_EQ(sheet->RowCount(), c.rows);
    EXPECT_EQ(sheet->Width(), c.width);
    EXPECT_EQ(sheet->RowsWithCells().size(), c.kept);
    EXPECT_EQ(sheet->Note(), c.note);
    // Without rows there is no last one to read, and c.rows - 1 would wrap around.
    if (c.rows == 0) continue;
    bool cut = false;
    // A row at XFD would come back as 16383 empty texts before its only value; the smaller limit
    // bounds that, and cut reports that columns were dropped.
    const SheetRow last = sheet->Row(c.rows - 1, kMaxTableColumns, &cut);
    EXPECT_EQ(cut, c.width > kMaxTableColumns);
    EXPECT_LE(last.size(), kMaxTableColumns);
  }
}

// The budgets themselves, small: texts count once per use, a later cell of
// one place wins, and cells come out in order however they were written.
TEST(XlsxTest, SheetBudgetsAndOrder) {
  testkit::TempDir dir;
  const std::string data =
      R"(<row r="2"><c r="C2"><v>late</v></c><c r="A2" t="s"><v>0</v></c></row>)"
      R"(<row r="1"><c r="B1"><v>first</v></c><c r="B1"><v>second</v></c></row>)"
      R"(<row r="3"><c r="A3" t="s"><v>0</v></c><c r="B3" t="s"><v>0</v></c></row>)";
  ASSERT_TRUE(WriteXlsx(dir / "b.xlsx", {{"S", data}}, {"0123456789"}));
  struct Case {
    SheetLimits limits;
    Rows want;
    std::string note;
  };
  // In file order the texts take 4, 10, 5, 6, 10 and 10 bytes. The running total is 35 after A3
  // and 45 with B3, so a budget of 40 drops only B3; the overwritten "first" still counts. With
  // three cells allowed, C2, A2 and B1 use them up, so the second B1 is refused and "first" stays.
  // The note then names row 1 although row 2 is kept, because row 2 was written earlier.
  const Case cases[] = {
      {{}, {{"", "second"}, {"0123456789", "", "late"}, {"0123456789", "0123456789"}}, ""},
      {{.text_bytes = 40, .cells = 100},
       {{"", "second"}, {"0123456789", "", "late"}, {"0123456789"}},
       "the sheet's text passes 40 bytes; cells from row 3 on are left out"},
      {{.text_bytes = 100, .cells = 3},
       {{"", "first"}, {"0123456789", "", "late"}},
       "the sheet has more than 3 cells; cells from row 1 on are left out"},
  };
  for (const Case& c : cases) {
    auto book = XlsxWorkbook::Open(dir / "b.xlsx", {.sheet = c.limits});
    ASSERT_TRUE(book) << book.error().message();
    auto sheet = book->Sheet("S");
    ASSERT_TRUE(sheet) << sheet.error().message();
    EXPECT_EQ(DenseRowsOf(*sheet), c.want) << c.note;
    EXPECT_EQ(sheet->Note(), c.note);
  }
}

// Letters count in base 26 from A = 1, less one at the end: AA is 1 * 26 + 1 - 1 = 26. The long
// run of Z stops early at the bound, before the int can overflow. Without letters the result is
// -1, which the sheet reader takes as the column after the previous cell.
TEST(XlsxTest, ColumnLetters) {
  EXPECT_EQ(XlsxColumn("A1"), 0);
  EXPECT_EQ(XlsxColumn("c7"), 2);
  EXPECT_EQ(XlsxColumn("AA3"), 26);
  EXPECT_EQ(XlsxColumn("XFD1"), kMaxSheetColumns - 1);
  EXPECT_EQ(XlsxColumn("XFE1"), kMaxSheetColumns);
  EXPECT_EQ(XlsxColumn("ZZZZZZZZZZ1"), kMaxSheetColumns);
  EXPECT_EQ(XlsxColumn("12"), -1);
}

}  // namespace
}  // namespace brindell::utils::docread
