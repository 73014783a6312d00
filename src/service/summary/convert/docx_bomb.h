// A DOCX bomb made in memory for the tests and benchmarks of the document
// bounds: a file of a few megabytes whose body claims gigabytes, built from
// a few bytes of deflate in milliseconds, so no such file is ever kept.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::service::summary::testutil {

// text as raw deflate blocks that stand alone: a stream of its own,
// flushed to a byte boundary, ended with a final block when last.
inline std::string DeflateBlocks(std::string_view text, bool last) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  (void)deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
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

}  // namespace brindell::service::summary::testutil
