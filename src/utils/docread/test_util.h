// Office files written for tests and benchmarks with the project's ZipWriter:
// an XLSX workbook from sheet bodies, and a DOCX from paragraphs.
#pragma once

#include "zip/writer.h"

#include <fmt/format.h>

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

}  // namespace brindell::utils::docread::testutil
