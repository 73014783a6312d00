// Office files written for tests and benchmarks with the project's ZipWriter:
// an XLSX workbook from sheet bodies, and a DOCX from paragraphs; a PDF that
// keeps its reader busy for a long time, and the readers this process runs.
#pragma once

#include "testing/common/pdf.h"
#include "utils/docread/pdf_reader.h"
#include "zip/writer.h"

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace brindell::utils::docread::testutil {

// Text escaped for XML character data and attribute values.
inline std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes the entries into a new ZIP archive at path; false when it fails.
inline bool WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  auto w = zip::ZipWriter::Create(path, 0644);
  if (!w) return false;
  for (const auto& [name, data] : entries) {
    if (!(*w)->AddBytes(name, data)) return false;
  }
  return static_cast<bool>((*w)->Close());
}

struct XlsxSheetSpec {
  std::string name;
  std::string sheet_data;  // the content of <sheetData>: <row> elements
};

// An XLSX workbook whose sheets are listed in this order; their parts are
// written to the archive in reverse, and the shared strings after them, so
// that readers cannot lean on archive order.
inline bool WriteXlsx(const std::string& path, const std::vector<XlsxSheetSpec>& sheets,
                      const std::vector<std::string>& shared = {}) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string list, rels;
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    list += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", XmlEscape(sheets[i].name), i + 1, i + 1);
    rels += fmt::format(R"(<Relationship Id="rId{}" Type="{}/worksheet" Target="worksheets/sheet{}.xml"/>)", i + 1,
                        rel_ns, i + 1);
    parts.insert(parts.begin(),
                 {fmt::format("xl/worksheets/sheet{}.xml", i + 1),
                  fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><worksheet {}><sheetData>{}</sheetData></worksheet>)",
                              ns, sheets[i].sheet_data)});
  }
  rels += fmt::format(R"(<Relationship Id="rIdS" Type="{}/sharedStrings" Target="sharedStrings.xml"/>)", rel_ns);
  std::string sst;
  for (const std::string& s : shared) sst += "<si><t>" + XmlEscape(s) + "</t></si>";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)"},
      {"xl/workbook.xml",
       fmt::format(R"(<?xml version="1.0"?><workbook {} xmlns:r="{}"><sheets>{}</sheets></workbook>)", ns, rel_ns,
                   list)},
      {"xl/_rels/workbook.xml.rels",
       fmt::format(R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)",
                   rels)},
  };
  entries.insert(entries.end(), parts.begin(), parts.end());
  entries.emplace_back("xl/sharedStrings.xml", fmt::format("<?xml version=\"1.0\"?><sst {}>{}</sst>", ns, sst));
  return WriteZip(path, entries);
}

// The <row> elements of a grid of inline strings, row k numbered k; an empty
// text leaves its cell out.
inline std::string InlineRows(const std::vector<std::vector<std::string>>& rows) {
  std::string xml;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    xml += fmt::format(R"(<row r="{}">)", r + 1);
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (rows[r][c].empty()) continue;
      xml += fmt::format(R"(<c r="{}{}" t="inlineStr"><is><t xml:space="preserve">{}</t></is></c>)",
                         static_cast<char>('A' + c), r + 1, XmlEscape(rows[r][c]));
    }
    xml += "</row>";
  }
  return xml;
}

// A DOCX whose body holds these paragraphs.
inline bool WriteDocx(const std::string& path, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const std::string& p : paragraphs) body += "<w:p><w:r><w:t xml:space=\"preserve\">" + XmlEscape(p) + "</w:t></w:r></w:p>";
  return WriteZip(path, {{"word/document.xml",
                          R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                              body + "</w:body></w:document>"}});
}

// A small PDF of pages that all draw one content stream of many short lines:
// a few kilobytes whose reading takes the reader minutes of processor time
// (some 60 ms a page on a quiet machine) with little memory and no text.
inline std::string SlowPDF(int pages = 20000) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content += "0 0 m 1 1 l S\n";
  uLongf packed_size = compressBound(static_cast<uLong>(content.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(content.data()),
                static_cast<uLong>(content.size()), 9) != Z_OK) {
    return {};
  }
  packed.resize(packed_size);
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      testkit::PDFStream("/Filter /FlateDecode", packed)};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += fmt::format("{} 0 R ", objects.size() + 1);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>");
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testkit::HandMadePDF(objects);
}

// The PDF readers this process started that are not yet reaped (a zombie
// counts: nobody waited for it).
inline std::vector<pid_t> PdfReaderChildren() {
  // The kernel keeps the first 15 bytes of a program's name.
  const std::string comm = std::string(kPdfReaderFile).substr(0, 15);
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    // After the name: the state, then the parent's id.
    const pid_t parent = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
    if (line.substr(open + 1, close - open - 1) == comm && parent == ::getpid()) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

}  // namespace brindell::utils::docread::testutil
