// PDF files written by hand for tests and benchmarks: pages of text lines in
// Helvetica, with a correct cross-reference table, and a variant locked by a
// user password that nobody knows.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace brindell::testkit {

// A PDF whose pages each show their lines (a page without lines is blank).
// locked adds a standard security handler whose user password is not empty,
// so the file cannot be opened without one.
inline std::string TextPDF(const std::vector<std::vector<std::string>>& pages, bool locked = false) {
  // Objects from 1: catalogue, page tree, font, then a page and its content per page.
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
    content += " ET";
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  std::string trailer_extra;
  if (locked) {
    const std::string hash(64, 'A');  // no digest of the empty password
    objects.push_back(fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P -4 >>", hash, hash));
    trailer_extra = fmt::format("/Encrypt {} 0 R /ID [<{}> <{}>] ", objects.size(), std::string(32, '0'),
                                std::string(32, '0'));
  }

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

}  // namespace brindell::testkit
