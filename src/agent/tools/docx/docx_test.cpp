/*
 * Tests the DOCX reader on real zip files written with libarchive into a temporary folder. One
 * sample body serves both the file reader and the in-memory reader, so the joined text and the
 * separate paragraphs can be compared. Further files cover input that is no archive, an archive
 * without the body and a body over the size limit.
 */
#include "agent/tools/docx/docx.h"

#include "base/file.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace brindell::agent::tools {
namespace {

namespace fs = std::filesystem;

// Writes a zip archive holding these entries.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // A failed ASSERT returns from this helper, not from the test that called it.
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  // The zip's central directory is written at the close, so the file cannot be read back before
  // it.
  archive_write_close(a);
  archive_write_free(a);
}

class DocxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of one another's folder.
    dir_ = fs::temp_directory_path() / ("docx-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The paragraphs cover text split over several runs, entities in named, decimal and hexadecimal
// form, an empty w:p, a line break, deleted text and a field code that must not show, and a table
// cell.
constexpr char kDocumentXML[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:body>
    <w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t>Quarterly report</w:t></w:r></w:p>
    <w:p><w:r><w:t xml:space="preserve">Sales &amp; costs </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>rose</w:t></w:r><w:r><w:tab/><w:t>5&#37;</w:t></w:r></w:p>
    <w:p/>
    <w:p><w:r><w:t>Line one</w:t><w:br/><w:t>line two: caf&#xE9; &lt;ok&gt;</w:t></w:r></w:p>
    <w:p><w:r><w:delText>removed</w:delText><w:instrText>PAGE</w:instrText></w:r></w:p>
    <w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>
    <w:sectPr/>
  </w:body>
</w:document>)";

TEST_F(DocxTest, ADocxMadeHereReadsBackAsText) {
  fs::path file = dir_ / "report.docx";
  WriteZip(file, {{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"},
                  {"word/document.xml", kDocumentXML}});
  auto docs = ReadDocx(file);
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 1u);
  // The first blank line is the empty w:p; the second is the paragraph with nothing but deleted
  // text and a field code.
  EXPECT_EQ((*docs)[0].text,
            "Quarterly report\nSales & costs rose\t5%\n\nLine one\nline two: caf\xC3\xA9 <ok>\n\ncell");
  EXPECT_EQ((*docs)[0].metadata.at("kind"), "docx");
}

TEST_F(DocxTest, FilesThatAreNoDocxFail) {
  fs::path text = dir_ / "plain.docx";
  ASSERT_TRUE(base::WriteFileAtomic(text, "just text"));
  EXPECT_FALSE(ReadDocx(text));
  fs::path empty_zip = dir_ / "other.docx";
  // A valid zip without the body gets past the opening and fails in the search for the entry.
  WriteZip(empty_zip, {{"word/styles.xml", "<w:styles/>"}});
  auto r = ReadDocx(empty_zip);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no word/document.xml"), std::string::npos);
  EXPECT_FALSE(ReadDocx(dir_ / "missing.docx"));
}

TEST_F(DocxTest, AnOversizedBodyIsRefusedOrCut) {
  fs::path file = dir_ / "big.docx";
  // The paragraph takes 26 bytes, so a cut at 1024 keeps it whole with 998 of the spaces, and
  // "lost" falls away. Spaces outside w:t add no text.
  WriteZip(file, {{"word/document.xml", "<w:p><w:t>kept</w:t></w:p>" + std::string(4096, ' ') + "<w:p>lost"}});
  auto r = ReadDocx(file, {.max_xml_bytes = 1024});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("larger than"), std::string::npos);

  auto cut = ReadDocxParagraphs(base::ReadFile(file).value(), {.max_xml_bytes = 1024, .cut_at_max = true});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, (std::vector<std::string>{"kept"}));
}

TEST_F(DocxTest, ParagraphsFromMemory) {
  fs::path file = dir_ / "report.docx";
  WriteZip(file, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", kDocumentXML}});
  auto paragraphs = ReadDocxParagraphs(base::ReadFile(file).value());
  ASSERT_TRUE(paragraphs) << paragraphs.error().message();
  EXPECT_EQ(*paragraphs, (std::vector<std::string>{"Quarterly report", "Sales & costs rose\t5%", "",
                                                   "Line one\nline two: caf\xC3\xA9 <ok>", "", "cell"}));

  auto not_zip = ReadDocxParagraphs("just text");
  ASSERT_FALSE(not_zip);
  // rfind from position 0 tests the prefix: with no file to name, the colon follows "docx"
  // directly.
  EXPECT_EQ(not_zip.error().message().rfind("read docx: ", 0), 0u) << not_zip.error().message();
}

}  // namespace
}  // namespace brindell::agent::tools
