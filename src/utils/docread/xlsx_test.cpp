#include "utils/docread/xlsx.h"

#include "base/file.h"
#include "testing/temp_dir.h"
#include "utils/docread/test_util.h"

#include <gtest/gtest.h>

namespace brindell::utils::docread {
namespace {

using testutil::WriteXlsx;
using Rows = std::vector<SheetRow>;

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

  auto zeta = book->Rows("Zeta");
  ASSERT_TRUE(zeta) << zeta.error().message();
  EXPECT_EQ(*zeta, (Rows{{"shared one", "", "3.14", "TRUE", "FALSE"},
                         {},
                         {"", "inline ", "valuex", "#DIV/0!", "shared zero"}}));
  auto alpha = book->Rows("Alpha");
  ASSERT_TRUE(alpha) << alpha.error().message();
  EXPECT_EQ(*alpha, (Rows{{"7", "8"}}));

  auto missing = book->Rows("alpha");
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
  // Three cells far to the right need more places than the limit of this test.
  ASSERT_TRUE(WriteXlsx(dir / "many.xlsx", {{"S", R"(<row><c r="Z1"><v>1</v></c></row><row><c r="Z2"><v>1</v></c></row>)"
                                                   R"(<row><c r="Z3"><v>1</v></c></row>)"}}));

  EXPECT_EQ(XlsxWorkbook::Open(dir / "old.xls").error().message().rfind("not a ZIP archive: ", 0), 0u);
  EXPECT_EQ(XlsxWorkbook::Open(dir / "noworkbook.xlsx").error().message(), "xl/workbook.xml not found");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"broken.xlsx", "xl/worksheets/sheet1.xml: XML syntax error on line 1: mismatched tag"},
      {"far.xlsx", "xl/worksheets/sheet1.xml: row 2000000 is outside the sheet"},
      {"wide.xlsx", "xl/worksheets/sheet1.xml: cell \"XFE1\" is outside the sheet"},
      {"many.xlsx", "xl/worksheets/sheet1.xml: the sheet has more than 60 cells"},
  };
  for (const auto& [file, want] : cases) {
    auto book = XlsxWorkbook::Open(dir / file, {.cells = 60});
    ASSERT_TRUE(book) << file << ": " << book.error().message();
    auto rows = book->Rows("S");
    ASSERT_FALSE(rows) << file;
    EXPECT_EQ(rows.error().message(), want);
  }
}

TEST(XlsxTest, APartPastTheCapFails) {
  testkit::TempDir dir;
  std::string rows;
  for (int r = 1; r <= 100; ++r) rows += fmt::format(R"(<row r="{}"><c><v>{}</v></c></row>)", r, r);
  ASSERT_TRUE(WriteXlsx(dir / "big.xlsx", {{"S", rows}}));
  auto book = XlsxWorkbook::Open(dir / "big.xlsx", {.part_bytes = 1024});
  ASSERT_TRUE(book) << book.error().message();
  auto got = book->Rows("S");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "xl/worksheets/sheet1.xml is larger than 1024 bytes");
  EXPECT_EQ(XlsxWorkbook::Open(dir / "big.xlsx", {.part_bytes = 16}).error().message(), "xl/workbook.xml is larger than 16 bytes");
}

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
