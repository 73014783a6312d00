/*
 * Turns a Word file into plain paragraphs. libarchive opens the zip from a path or from memory,
 * ReadDocumentXML pulls out the body under the size limit, and a small scanner walks the tags
 * without building a tree. The scanner keeps character data found inside w:t and takes tabs,
 * breaks and paragraph ends from the tags themselves. ReadDocx joins the paragraphs into one text,
 * while ReadDocxParagraphs returns them apart.
 */
#include "agent/tools/docx/docx.h"

#include "base/text/text.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace brindell::agent::tools {

namespace {

// Takes the part between & and the semicolon. A name it does not know, or a malformed number, adds
// nothing to out.
void AppendEntity(std::string& out, std::string_view entity) {
  if (entity == "amp") {
    out += '&';
  } else if (entity == "lt") {
    out += '<';
  } else if (entity == "gt") {
    out += '>';
  } else if (entity == "quot") {
    out += '"';
  } else if (entity == "apos") {
    out += '\'';
  } else if (entity.size() > 1 && entity[0] == '#') {
    // "#xE9" leaves the digits "E9", read in base 16 as 233; "#37" leaves "37", read in base 10 as
    // the percent sign.
    bool hex = entity[1] == 'x';
    std::string digits(entity.substr(hex ? 2 : 1));
    char* end = nullptr;
    unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    // strtoul stops at the first bad character, so end must have reached the terminator: "#12z" is
    // dropped.
    if (!digits.empty() && end && *end == '\0') base::AppendRune(out, static_cast<char32_t>(v));
  }
}

void AppendText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    std::size_t semi = text.find(';', i);
    // An & with no semicolon after it is no entity; the rest is copied as it stands.
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      return;
    }
    AppendEntity(out, text.substr(i + 1, semi - i - 1));
    i = semi;
  }
}

}  // namespace

std::vector<std::string> DocxXMLParagraphs(std::string_view xml) {
  std::vector<std::string> paragraphs;
  std::string out;
  bool in_text = false;
  std::size_t i = 0;
  while (i < xml.size()) {
    if (xml[i] != '<') {
      std::size_t next = xml.find('<', i);
      if (next == std::string_view::npos) next = xml.size();
      if (in_text) AppendText(out, xml.substr(i, next - i));
      i = next;
      continue;
    }
    if (xml.compare(i, 4, "<!--") == 0) {
      std::size_t end = xml.find("-->", i);
      i = end == std::string_view::npos ? xml.size() : end + 3;
      continue;
    }
    if (xml.compare(i, 9, "<![CDATA[") == 0) {
      std::size_t end = xml.find("]]>", i);
      if (end == std::string_view::npos) end = xml.size();
      // CDATA is literal, so it skips the entity decoding of AppendText.
      if (in_text) out += xml.substr(i + 9, end - i - 9);
      i = end + 3;
      continue;
    }
    std::size_t end = xml.find('>', i);
    // A tag broken off at the end of the input, as cut_at_max can leave it, ends the scan; the
    // text so far is kept.
    if (end == std::string_view::npos) break;
    std::string_view tag = xml.substr(i + 1, end - i - 1);
    i = end + 1;
    bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.remove_prefix(1);
    bool self_closing = !tag.empty() && tag.back() == '/';
    // Comparing the whole name keeps w:tbl, w:pPr and w:delText from passing for w:t or w:p.
    std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    if (name == "w:t") {
      in_text = !closing && !self_closing;
    } else if (name == "w:tab" && !closing) {
      out += '\t';
    } else if ((name == "w:br" || name == "w:cr") && !closing) {
      out += '\n';
    } else if (name == "w:p" && (closing || self_closing)) {
      paragraphs.push_back(std::move(out));
      out.clear();
    }
  }
  // Text whose closing w:p is absent still counts as a paragraph.
  if (!out.empty()) paragraphs.push_back(std::move(out));
  return paragraphs;
}

std::string DocxXMLText(std::string_view xml) {
  std::string out = base::Join(DocxXMLParagraphs(xml), "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// word/document.xml of an opened archive; what names the file in errors.
base::Result<std::string> ReadDocumentXML(archive* a, std::string_view what, const DocxOptions& options) {
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || std::string_view(name) != "word/document.xml") continue;
    std::string xml;
    char buf[64 << 10];
    for (;;) {
      // Does not wrap: xml stays within max_xml_bytes, as the check below refuses longer data.
      const std::size_t room = options.max_xml_bytes - xml.size();
      // When cutting, no more than room is asked for, so the size error cannot arise. Otherwise a
      // full buffer is asked for, and data past the limit shows as n greater than room.
      la_ssize_t n = archive_read_data(a, buf, options.cut_at_max ? std::min(sizeof buf, room) : sizeof buf);
      if (n < 0) return base::Err("read docx{}: {}", what, archive_error_string(a));
      if (n == 0) break;
      if (static_cast<std::size_t>(n) > room) {
        return base::Err("read docx{}: word/document.xml is larger than {} bytes", what, options.max_xml_bytes);
      }
      xml.append(buf, static_cast<std::size_t>(n));
      if (options.cut_at_max && xml.size() == options.max_xml_bytes) break;
    }
    return xml;
  }
  // The loop also ends on an archive error; ARCHIVE_EOF alone means that the entry is absent.
  if (rc != ARCHIVE_EOF) return base::Err("read docx{}: {}", what, archive_error_string(a));
  return base::Err("read docx{}: no word/document.xml", what);
}

}  // namespace

base::Result<std::vector<Document>> ReadDocx(const std::filesystem::path& file, const DocxOptions& options) {
  const std::string what = " " + base::Quote(file.string());
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return base::Err("read docx{}: out of memory", what);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 64 << 10) != ARCHIVE_OK) {
    return base::Err("read docx{}: {}", what, archive_error_string(a.get()));
  }
  base::Result<std::string> xml = ReadDocumentXML(a.get(), what, options);
  if (!xml) return tl::unexpected(xml.error());
  Document doc;
  // A cut at max_xml_bytes can split a character, which is repaired here.
  doc.text = base::ToValidUTF8(DocxXMLText(*xml));
  doc.metadata = {{"source", file.string()}, {"kind", "docx"}};
  return std::vector<Document>{std::move(doc)};
}

base::Result<std::vector<std::string>> ReadDocxParagraphs(std::string_view data, const DocxOptions& options) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return base::Err("read docx: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Err("read docx: {}", archive_error_string(a.get()));
  }
  base::Result<std::string> xml = ReadDocumentXML(a.get(), "", options);
  if (!xml) return tl::unexpected(xml.error());
  std::vector<std::string> paragraphs = DocxXMLParagraphs(*xml);
  for (std::string& p : paragraphs) p = base::ToValidUTF8(p);
  return paragraphs;
}

}  // namespace brindell::agent::tools
