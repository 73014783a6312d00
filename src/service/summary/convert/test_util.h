// Documents for the converters' tests: zip archives and PDF files made in
// memory.
#pragma once

#include "base/file.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"
#include "zip/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brindell::service::summary::testutil {

using ZipFiles = std::vector<std::pair<std::string, std::string>>;

// The bytes of a zip archive holding files, in that order.
inline std::string ZipBytes(const ZipFiles& files) {
  testkit::TempDir dir;
  const std::string path = dir / "archive.zip";
  auto writer = zip::ZipWriter::Create(path);
  EXPECT_TRUE(writer);
  for (const auto& [name, data] : files) EXPECT_TRUE((*writer)->AddBytes(name, data));
  EXPECT_TRUE((*writer)->Close());
  return base::ReadFile(path).value_or("");
}

// text as raw deflate blocks that stand alone: a stream of its own,
// flushed to a byte boundary, ended with a final block when last.
inline std::string DeflateBlocks(std::string_view text, bool last) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_NE(deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), Z_STREAM_ERROR);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A DOCX whose word/document.xml inflates to about claimed bytes: head,
// then unit repeated, then tail. The repeats are one compressed megabyte
// of units written again and again, so the file is about a thousandth of
// what it claims and is made in milliseconds; past 4 GiB the sizes go into
// a ZIP64 field.
inline std::string DocxBomb(std::uint64_t claimed, std::string_view unit,
                            std::string_view head = R"(<w:document xmlns:w="urn:w"><w:body>)",
                            std::string_view tail = "</w:body></w:document>") {
  std::string chunk;
  while (chunk.size() + unit.size() <= (1u << 20)) chunk += unit;
  const std::string packed_chunk = DeflateBlocks(chunk, false);
  const std::uint64_t repeats = claimed / chunk.size();
  std::string packed = DeflateBlocks(head, false);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  const uLong chunk_crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
  packed.reserve(packed.size() + repeats * packed_chunk.size() + 64);
  for (std::uint64_t i = 0; i < repeats; ++i) {
    packed += packed_chunk;
    crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(chunk.size()));
  }
  packed += DeflateBlocks(tail, true);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())),
                      static_cast<z_off_t>(tail.size()));
  const std::uint64_t size = head.size() + repeats * chunk.size() + tail.size();
  const bool zip64 = size >= 0xffffffffu;

  auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const std::string name = "word/document.xml";
  std::string extra;
  if (zip64) {
    le(extra, 1, 2);
    le(extra, 8, 2);
    le(extra, size, 8);
  }
  auto header = [&](bool central) {
    std::string h;
    le(h, central ? 0x02014b50 : 0x04034b50, 4);
    if (central) le(h, 45, 2);  // made by
    le(h, zip64 ? 45 : 20, 2);  // needed
    le(h, 0, 2);                // flags
    le(h, 8, 2);                // deflate
    le(h, 0, 4);                // time and date
    le(h, crc, 4);
    le(h, packed.size(), 4);
    le(h, zip64 ? 0xffffffffu : size, 4);
    le(h, name.size(), 2);
    le(h, extra.size(), 2);
    if (central) {
      le(h, 0, 2);  // comment
      le(h, 0, 2);  // disk
      le(h, 0, 2);  // internal attributes
      le(h, 0, 4);  // external attributes
      le(h, 0, 4);  // local header offset
    }
    return h + name + extra;
  };
  std::string zip = header(false) + packed;
  const std::size_t directory = zip.size();
  zip += header(true);
  const std::size_t directory_size = zip.size() - directory;
  le(zip, 0x06054b50, 4);
  le(zip, 0, 4);  // disks
  le(zip, 1, 2);
  le(zip, 1, 2);
  le(zip, directory_size, 4);
  le(zip, directory, 4);
  le(zip, 0, 2);
  return zip;
}

inline const std::string kTwoPagePDF = testkit::TextPDF({{"Hello (first) page", "second line"}, {"Page two"}});

// A page that only paints an image: no text layer.
inline std::string imageOnlyPDF() {
  return testkit::HandMadePDF({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >> "
      "/Contents 4 0 R >>",
      testkit::PDFStream("", "q 200 0 0 200 72 500 cm /Im1 Do Q"),
      testkit::PDFStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                          "/BitsPerComponent 8",
                          std::string("\x00\xff\xff\x00", 4)),
  });
}

// The standard security handler (RC4, revision 2) with a user password: U
// is the check value of a password that is not the empty one, so no reader
// opens the document without it.
inline std::string passwordLockedPDF() {
  std::vector<std::string> objects = testkit::TextPDFObjects({{"Secret text"}});
  objects.push_back("<< /Filter /Standard /V 1 /R 2 /P -44 /O <" + std::string(64, 'a') + "> /U <" +
                    std::string(64, '5') + "> >>");
  const std::string id = "<0123456789abcdef0123456789abcdef>";
  return testkit::HandMadePDF(objects, fmt::format("/Encrypt {} 0 R /ID [{} {}] ", objects.size(), id, id));
}

}  // namespace brindell::service::summary::testutil
