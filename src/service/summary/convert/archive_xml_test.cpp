/*
 * Checks the archive and XML readers against input made in memory. The helper zipWith has
 * libarchive write a ZIP into a string, documentArchive opens a view of it, and readEntry gathers
 * what Read hands to its sink. For XML, TokenLog hangs its handlers on a reader and turns tokens
 * into lines, so that a document fed in pieces can be compared with the same one read whole.
 */
#include "service/summary/convert/archive_xml.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brindell::service::summary {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of files in order, written with these libarchive options
// ("zip:compression=store", "zip:zip64", ...).
std::string zipWith(const char* options, const Files& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  EXPECT_EQ(archive_write_set_options(a, options), ARCHIVE_OK) << options;
  // Without this libarchive pads the last block with zeros, and the end record would no longer be
  // the last bytes of the string, on which the damaged archive in WhatIsNoArchiveFails counts.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        // Returning the full length tells libarchive that the whole buffer was taken.
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool folder = name.ends_with("/");
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? 0755 : 0644);
    // The size is declared before the header is written, since libarchive's ZIP writer takes no
    // more content than that.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory and the end record through the callback, so it must come
  // before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Text that does not repeat within the inflater's window, so it inflates in
// many pieces.
std::string varied(std::size_t bytes) {
  // A fixed generator makes the same text on every run. Its upper bits choose the letter because
  // the low bits of such a generator repeat after a short cycle: x = 1 gives 'a', then x =
  // 1103527590 gives 16838 % 26 = 16, 'q'.
  std::string out;
  for (std::uint32_t x = 1; out.size() < bytes; x = x * 1103515245u + 12345u) out += static_cast<char>('a' + (x >> 16) % 26);
  return out;
}

struct ArchiveRead {
  std::string data;
  std::size_t largest_piece = 0;
  bool cut = false;
};

// The sink accepts whatever it gets, so a failure here comes from Read itself.
ArchiveRead readEntry(const documentArchive& zip, const std::string& name, std::size_t cap) {
  ArchiveRead got;
  base::Result<bool> cut = zip.Read(name, cap, [&](std::string_view piece) {
    got.data.append(piece);
    got.largest_piece = std::max(got.largest_piece, piece.size());
    return base::Ok();
  });
  EXPECT_TRUE(cut) << name << ": " << cut.error().message();
  got.cut = cut.value_or(false);
  return got;
}

TEST(DocumentArchiveTest, EntriesInflateInPiecesUpToTheirCap) {
  const std::string big = varied(600u << 10);
  // The cases beside the big entry are a folder, a path that cleans to xl/small.xml, an empty
  // entry and two entries of one name, of which the one with the higher header offset is kept.
  const Files files = {{"xl/", ""},
                       {"xl/big.xml", big},
                       {"xl/./worksheets/../small.xml", "<a/>"},
                       {"xl/empty.xml", ""},
                       {"xl/twice.xml", "first"},
                       {"xl/twice.xml", "second"}};
  // Stored and Deflate entries take separate branches in Read, one slicing the archive's bytes and
  // the other going through the inflater's buffer.
  const char* kinds[] = {"zip:compression=deflate", "zip:compression=store", "zip:compression=deflate,zip:zip64"};
  for (const char* options : kinds) {
    SCOPED_TRACE(options);
    // The bytes need a name of their own because the archive keeps a view of them, not a copy.
    const std::string bytes = zipWith(options, files);
    base::Result<documentArchive> zip = documentArchive::Open(bytes);
    ASSERT_TRUE(zip) << zip.error().message();
    EXPECT_FALSE(zip->Has("xl")) << "folders are no entries";
    EXPECT_TRUE(zip->Has("xl/small.xml")) << "names are cleaned";

    // A cap equal to the entry's 614,400 bytes must not count as a cut: the inflater is asked for
    // one byte more and has none to give.
    ArchiveRead whole = readEntry(*zip, "xl/big.xml", big.size());
    EXPECT_TRUE(whole.data == big);
    EXPECT_FALSE(whole.cut);
    EXPECT_LE(whole.largest_piece, 64u << 10);
    // This cap is no multiple of the piece size, so a stored entry arrives as 65,536 and then
    // 34,465 bytes. The extra byte that reveals the cut must not reach the sink.
    ArchiveRead head = readEntry(*zip, "xl/big.xml", 100'001);
    EXPECT_TRUE(head.data == big.substr(0, 100'001));
    EXPECT_TRUE(head.cut);
    // With a cap of 0 the sink gets nothing, yet the entry is still known to hold more.
    EXPECT_TRUE(readEntry(*zip, "xl/big.xml", 0).cut);

    EXPECT_EQ(readEntry(*zip, "xl/small.xml", 1000).data, "<a/>");
    ArchiveRead empty = readEntry(*zip, "xl/empty.xml", 0);
    EXPECT_EQ(empty.data, "");
    EXPECT_FALSE(empty.cut);
    EXPECT_EQ(readEntry(*zip, "xl/twice.xml", 1000).data, "second") << "the later entry of a name wins";
  }

  const std::string bytes = zipWith("zip:compression=deflate", files);
  // The filter is given the cleaned name, not xl/./worksheets/../small.xml as stored.
  base::Result<documentArchive> only_small =
      documentArchive::Open(bytes, [](std::string_view name) { return name == "xl/small.xml"; });
  ASSERT_TRUE(only_small);
  EXPECT_FALSE(only_small->Has("xl/big.xml"));
  base::Result<bool> missing = only_small->Read("xl/big.xml", 10, [](std::string_view) { return base::Ok(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "zip: xl/big.xml not found");

  // The entry would fill ten pieces, so a count of 2 shows that nothing follows the sink's error,
  // which comes back without a "zip: " prefix.
  int pieces = 0;
  base::Result<bool> stopped = documentArchive::Open(bytes)->Read("xl/big.xml", big.size(), [&](std::string_view) {
    return ++pieces == 2 ? base::Status(base::Err("full")) : base::Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "full");
  EXPECT_EQ(pieces, 2) << "the sink's error ends the read";
}

TEST(DocumentArchiveTest, WhatIsNoArchiveFails) {
  const std::string good = zipWith("zip:compression=deflate", {{"a.xml", "<a/>"}});
  // The first two are shorter than the 22 bytes of an end record, and half an archive has lost its
  // own. The last has its directory offset, at 16 of those 22 bytes and so 6 from the end, set to
  // 0x7fffffff: far outside the data, but not the all-ones value that leads to ZIP64.
  for (const std::string& bytes : {std::string(), std::string("plain text"), good.substr(0, good.size() / 2),
                                   std::string(good).replace(good.size() - 6, 4, "\xff\xff\xff\x7f", 4)}) {
    base::Result<documentArchive> zip = documentArchive::Open(bytes);
    ASSERT_FALSE(zip) << bytes.size();
    EXPECT_EQ(zip.error().message().rfind("zip: ", 0), 0u) << zip.error().message();
  }
}

// The tokens of a document as one line each.
struct TokenLog {
  std::vector<std::string> lines;
  // The handlers keep a pointer to this log, so it must stay in place for as long as the reader is
  // used.
  void Attach(xmlTokenReader& reader) {
    reader.on_start = [this](std::string_view name, const xmlTokenReader::Attrs& attrs) {
      lines.push_back("<" + std::string(name) + " id=" + std::string(xmlAttr(attrs, "id")));
    };
    reader.on_end = [this](std::string_view name) { lines.push_back("/" + std::string(name)); };
    reader.on_text = [this](std::string_view text) { lines.push_back("'" + std::string(text)); };
  }
};

TEST(XmlTokenReaderTest, ADocumentInPiecesReadsAsTheWhole) {
  // The lower-case utf-8 passes because the name is compared without case. The entity makes the
  // parser deliver the first run in parts, which the reader has to join again.
  const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><x:r xmlns:x=\"u\"><a id=\"1\">one &amp; " +
                          std::string(3000, 'z') + "</a><!-- c -->two<b id='2'/></x:r>";
  TokenLog whole;
  {
    xmlTokenReader reader;
    whole.Attach(reader);
    ASSERT_TRUE(reader.Read(xml));
  }
  // The eight are the starts and ends of r, a and b and two runs of text; the comment adds no
  // line.
  ASSERT_EQ(whole.lines.size(), 8u);
  EXPECT_EQ(whole.lines[2], "'one & " + std::string(3000, 'z')) << "a run arrives whole";
  // Pieces of 1 and 7 bytes split tags and the entity, and those of 1000 split the long run.
  for (std::size_t piece : {1u, 7u, 1000u}) {
    TokenLog fed;
    xmlTokenReader reader;
    fed.Attach(reader);
    ASSERT_TRUE(reader.Begin());
    for (std::size_t at = 0; at < xml.size(); at += piece) ASSERT_TRUE(reader.Feed(std::string_view(xml).substr(at, piece)));
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(fed.lines, whole.lines) << piece;
  }

  // One reader serves three documents, as Begin makes a new parser and clears the text and error
  // left by the one before, even after a failed Finish.
  xmlTokenReader reader;
  ASSERT_TRUE(reader.Begin());
  ASSERT_TRUE(reader.Feed("<r><a>"));
  // With cut set the parser is not told that the input has ended, so the open r and a go
  // unreported.
  EXPECT_TRUE(reader.Finish(true)) << "a cut document's unfinished end is no error";
  ASSERT_TRUE(reader.Begin());
  ASSERT_TRUE(reader.Feed("<r><a>"));
  base::Status unfinished = reader.Finish();
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().message().rfind("XML syntax error on line 1: ", 0), 0u);
  ASSERT_TRUE(reader.Begin());
  // The handler's own message is kept in error_ and returned instead of the parser's text for a
  // stopped parse.
  base::Status latin1 = reader.Feed("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "xml: encoding \"ISO-8859-1\" declared but only UTF-8 is read");
}

TEST(XmlTokenReaderTest, ARunPastMaxTextArrivesCut) {
  TokenLog log;
  xmlTokenReader reader;
  log.Attach(reader);
  reader.max_text = 10;
  ASSERT_TRUE(reader.Begin());
  const std::string run(100'000, 'y');
  ASSERT_TRUE(reader.Feed("<r><a>"));
  // Of these 500,000 bytes the reader keeps the first 10 and drops the rest as they come.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader.Feed(run));
  ASSERT_TRUE(reader.Feed("</a><b>short</b></r>"));
  ASSERT_TRUE(reader.Finish());
  // The limit holds for one run at a time: the text is emptied at </a>, so "short" arrives whole.
  const std::vector<std::string> want = {"<r id=", "<a id=", "'yyyyyyyyyy", "/a", "<b id=", "'short", "/b", "/r"};
  EXPECT_EQ(log.lines, want);
}

}  // namespace
}  // namespace brindell::service::summary
