// PDF files written by hand for tests and benchmarks, with a correct
// cross-reference table: any objects, or pages of text lines in Helvetica,
// optionally locked by a user password that nobody knows; and a page bomb.
#pragma once

#include <fmt/format.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace brindell::testkit {

// A PDF of these objects, numbered from 1 (object 1 the catalogue); each
// body is written between "n 0 obj" and "endobj". trailer_extra goes into
// the trailer dictionary.
inline std::string HandMadePDF(const std::vector<std::string>& objects, std::string_view trailer_extra = "") {
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R {}>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                     trailer_extra, xref);
  return pdf;
}

// A stream object's body.
inline std::string PDFStream(std::string_view dict_entries, std::string_view data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict_entries, data.size(), data);
}

// The objects of a document whose pages each show their lines: the
// catalogue, the page tree, the font, then a page and its content for each
// page. A page without lines is blank.
inline std::vector<std::string> TextPDFObjects(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const std::vector<std::string>& lines : pages) {
    const std::size_t page = objects.size() + 1;
    kids += fmt::format("{} 0 R ", page);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        page + 1));
    std::string content = "BT /F1 12 Tf 72 720 Td 16 TL";
    for (const std::string& line : lines) {
      content += " (";
      for (char c : line) {
        if (c == '(' || c == ')' || c == '\\') content += '\\';
        content += c;
      }
      content += ") Tj T*";
    }
    objects.push_back(PDFStream("", content + " ET"));
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  return objects;
}

// A PDF whose pages each show their lines. locked adds a standard security
// handler whose user password is not empty, so the file cannot be opened
// without one.
inline std::string TextPDF(const std::vector<std::vector<std::string>>& pages, bool locked = false) {
  std::vector<std::string> objects = TextPDFObjects(pages);
  std::string trailer_extra;
  if (locked) {
    const std::string hash(64, 'A');  // no digest of the empty password
    objects.push_back(fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P -4 >>", hash, hash));
    trailer_extra = fmt::format("/Encrypt {} 0 R /ID [<{}> <{}>] ", objects.size(), std::string(32, '0'),
                                std::string(32, '0'));
  }
  return HandMadePDF(objects, trailer_extra);
}

// One page whose content stream shows the same words over and over at one
// place: a few hundred kilobytes on disk that poppler would hold as
// gigabytes of words.
inline std::string PageBombPDF(std::size_t shows) {
  const std::string unit = "1 0 0 1 72 720 Tm (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa) Tj\n";
  std::string chunk;
  for (int i = 0; i < 10000; ++i) chunk += unit;
  z_stream zs{};
  if (deflateInit(&zs, 9) != Z_OK) return {};
  std::string packed;
  char buf[1 << 16];
  auto feed = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      packed.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed("BT /F1 12 Tf\n", Z_NO_FLUSH);
  for (std::size_t i = 0; i < shows / 10000; ++i) feed(chunk, Z_NO_FLUSH);
  feed("ET\n", Z_FINISH);
  deflateEnd(&zs);
  return HandMadePDF({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                               "/Resources << /Font << /F1 5 0 R >> >> >>",
                               PDFStream("/Filter /FlateDecode", packed),
                               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

}  // namespace brindell::testkit
