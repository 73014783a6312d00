/*
 * Builds archives with ZipWriter in a temporary folder and reads them back in two ways: through
 * libarchive for names and contents, and by scanning the raw bytes for the compression methods. A
 * second test covers refusals: an existing output file and a missing source.
 */
#include "zip/writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "base/file.h"
#include "testing/common/temp_dir.h"

namespace brindell::zip {
namespace {

namespace fs = std::filesystem;

std::string ReadWritten(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of a zip archive as a reader sees them: name and content.
std::vector<std::pair<std::string, std::string>> Entries(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  // The reader hands out UTF-8 names only under a UTF-8 locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  // A warning still delivers a usable entry. Any other result ends the loop, so a damaged archive
  // shows up as too few entries.
  for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
    std::string data;
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    const char* name = archive_entry_pathname_utf8(e);
    // Falls back to the locale's form when no UTF-8 name can be given. The name is copied here
    // because the entry is reused for the next header.
    out.emplace_back(name != nullptr ? name : archive_entry_pathname(e), std::move(data));
  }
  archive_read_free(a);
  return out;
}

// The compression method of each central-directory record (8 is Deflate).
std::vector<int> Methods(const std::string& zip) {
  std::vector<int> out;
  // Finds each record by its signature. The method is a two-byte little-endian number at offset
  // 10, so the bytes 08 00 give 8.
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    out.push_back(static_cast<unsigned char>(zip[at + 10]) | (static_cast<unsigned char>(zip[at + 11]) << 8));
  }
  return out;
}

TEST(ZipWriter, WritesDeflateEntriesFromMemoryAndFromFilesInOrder) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "page.png";
  // Larger than the 64 KiB copy buffer, so AddFile needs at least five reads to pack it.
  const std::string big(300000, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(src, big));
  const fs::path out = dir.path() / "results.zip";
  {
    auto w = ZipWriter::Create(out.string());
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE((*w)->AddBytes("doc/auto/doc.md", "# Title\n"));
    ASSERT_TRUE((*w)->AddFile("doc/auto/images/page.png", src.string()));
    ASSERT_TRUE((*w)->AddBytes("文档/auto/空.md", ""));
    // Closed explicitly because the destructor would drop an error from writing the end of the
    // archive.
    ASSERT_TRUE((*w)->Close());
  }
  const auto entries = Entries(out);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"doc/auto/doc.md", "# Title\n"}));
  EXPECT_EQ(entries[1].first, "doc/auto/images/page.png");
  EXPECT_EQ(entries[1].second, big);
  EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"文档/auto/空.md", ""}));
  const std::string bytes = ReadWritten(out);
  EXPECT_EQ(Methods(bytes), (std::vector<int>{8, 8, 8}));
  // The limit is 30000 bytes, which the run of 300000 equal characters meets only if it shrank;
  // the method number alone would not show that.
  EXPECT_LT(bytes.size(), big.size() / 10);  // really compressed
  // Create was called without a mode, so this checks its default of 0600.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ZipWriter, RefusesAnExistingFileAndReportsAMissingSource) {
  testkit::TempDir dir;
  const fs::path out = dir.path() / "taken.zip";
  ASSERT_TRUE(base::WriteFileAtomic(out, "keep"));
  EXPECT_FALSE(ZipWriter::Create(out.string()));
  // The refusal must also leave the existing content as it was.
  EXPECT_EQ(ReadWritten(out), "keep");

  auto w = ZipWriter::Create((dir.path() / "new.zip").string());
  ASSERT_TRUE(w);
  auto st = (*w)->AddFile("x", (dir.path() / "missing.png").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("missing.png"), std::string::npos);
  // The source failed to open before any header was written, so the archive is still whole and
  // closes without error, though empty.
  EXPECT_TRUE((*w)->Close());
}

}  // namespace
}  // namespace brindell::zip
