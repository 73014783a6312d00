/*
 * Reads zipped XML documents in two independent steps. readDocumentArchive unpacks the wanted
 * files of an in-memory zip into a map, holding each entry and the total to a byte limit and
 * marking the entries it cut short. xmlTokenReader then runs expat over one text and passes start
 * tags, end tags and joined text to its callbacks in document order. A cut entry can still be read
 * as far as it goes when Read is told about the cut. Names reach the callbacks without their
 * namespace prefix.
 */
#include "service/summary/archive_xml.h"

#include "base/text.h"
#include "config/paths.h"

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>

#include <algorithm>
#include <memory>

namespace brindell::service::summary {

namespace {

// Drops everything up to the last colon, so "dc:title" becomes "title"; a name without a colon
// comes back whole. Different prefixes are therefore not told apart.
std::string_view xmlLocalName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

base::Result<std::map<std::string, ebookZipEntry>> readDocumentArchive(
    std::string_view data, std::size_t entry_cap, std::size_t total_cap,
    const std::function<bool(std::string_view name)>& wanted) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return base::Err("zip reader cannot be created");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Err("zip: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "not a valid zip file");
  }
  std::map<std::string, ebookZipEntry> entries;
  std::size_t held = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry; any other status ends the whole read, and the entries
    // gathered so far are dropped.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return base::Err("zip: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad entry");
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw_name = archive_entry_pathname(entry);
    ebookZipEntry e;
    e.name = config::CleanPath(raw_name != nullptr ? raw_name : "");
    // The filter sees the cleaned name, the same one used as the map key. The data of a skipped
    // entry is passed over by the next header call.
    if (wanted && !wanted(e.name)) continue;
    // held never exceeds total_cap, so the subtraction cannot wrap. With entry_cap 100 and
    // total_cap 150, a first entry of 120 bytes keeps 100 and the next may keep at most 50.
    const std::size_t cap = std::min(entry_cap, total_cap - held);
    char buf[65536];
    while (e.data.size() < cap) {
      const la_ssize_t n = archive_read_data(a.get(), buf, std::min(sizeof buf, cap - e.data.size()));
      if (n <= 0) break;  // an entry that cannot be inflated holds what came before
      e.data.append(buf, static_cast<std::size_t>(n));
    }
    // Tries one byte past the limit, since an entry of exactly cap bytes is complete and not cut.
    // Once the total is spent, cap is 0 and a non-empty entry is stored empty with cut set.
    if (e.data.size() == cap) e.cut = archive_read_data(a.get(), buf, 1) > 0;
    held += e.data.size();
    std::string name = e.name;
    // A repeated name keeps the later entry, though the bytes of the earlier one still count in
    // held.
    entries[name] = std::move(e);
  }
  return entries;
}

base::Status xmlTokenReader::Read(std::string_view xml, bool cut) {
  // The encoding given here overrides the one a document declares, so the declaration handler has
  // to refuse others; their bytes would otherwise be taken for UTF-8.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return base::Err("xml parser cannot be created");
  parser_ = parser.get();
  XML_SetUserData(parser_, this);
  XML_SetXmlDeclHandler(parser_, [](void* self, const XML_Char*, const XML_Char* encoding, int) {
    auto* r = static_cast<xmlTokenReader*>(self);
    if (encoding != nullptr && !base::EqualFoldASCII(encoding, "UTF-8")) {
      r->error_ = fmt::format("xml: encoding {} declared but only UTF-8 is read", base::Quote(encoding));
      // Makes XML_Parse return an error, after which error_ is reported in place of expat's own
      // abort message.
      XML_StopParser(r->parser_, XML_FALSE);
    }
  });
  XML_SetElementHandler(
      parser_,
      [](void* self, const XML_Char* name, const XML_Char** atts) {
        auto* r = static_cast<xmlTokenReader*>(self);
        // Text gathered before the tag goes out first, which keeps the callbacks in document
        // order.
        r->Flush();
        Attrs attrs;
        for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
          attrs.emplace_back(xmlLocalName(atts[i]), atts[i + 1]);
        }
        if (r->on_start) r->on_start(xmlLocalName(name), attrs);
      },
      [](void* self, const XML_Char* name) {
        auto* r = static_cast<xmlTokenReader*>(self);
        r->Flush();
        if (r->on_end) r->on_end(xmlLocalName(name));
      });
  // Expat may split one run of text over several calls, so the pieces are joined here and handed
  // over at the next tag, comment or instruction, or at the end.
  XML_SetCharacterDataHandler(parser_, [](void* self, const XML_Char* s, int len) {
    auto* r = static_cast<xmlTokenReader*>(self);
    if (r->keep_text) r->text_.append(s, static_cast<std::size_t>(len));
  });
  XML_SetCommentHandler(parser_, [](void* self, const XML_Char*) { static_cast<xmlTokenReader*>(self)->Flush(); });
  XML_SetProcessingInstructionHandler(
      parser_, [](void* self, const XML_Char*, const XML_Char*) { static_cast<xmlTokenReader*>(self)->Flush(); });

  // Fed in pieces: XML_Parse takes an int length.
  constexpr std::size_t kPiece = 1u << 20;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kPiece, xml.size() - at);
    // A cut document is never declared finished, so its unclosed elements are no error. The loop
    // body runs once even for empty input, which lets expat reject an empty document that was not
    // cut.
    const bool last = at + n == xml.size() && !cut;
    if (XML_Parse(parser_, xml.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (!error_.empty()) return base::Err("{}", error_);
      return base::Err("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser_),
                       XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    at += n;
  } while (at < xml.size());
  // Delivers text still held after the last token, as happens when a cut falls inside a paragraph.
  Flush();
  return base::Ok();
}

void xmlTokenReader::Flush() {
  if (text_.empty()) return;
  if (on_text) on_text(text_);
  text_.clear();
}

// The first match wins, and a missing attribute looks the same as an empty one.
std::string_view xmlAttr(const xmlTokenReader::Attrs& attrs, std::string_view name) {
  for (const auto& [k, v] : attrs) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace brindell::service::summary
