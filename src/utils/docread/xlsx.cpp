#include "utils/docread/xlsx.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace brindell::utils::docread {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string_view LocalName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// What one XML part's reader is told: elements by local name, and the
// character data between two pieces of markup.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  virtual void Start(std::string_view name, const XML_Char** attrs) = 0;
  virtual void End(std::string_view name) = 0;
  // A run of the character data inside an element that Start asked for
  // (keep_text), handed on as it is parsed: the reader keeps it where it
  // ends up, so a long text is held once.
  virtual void Text(std::string_view run) = 0;
  bool keep_text = false;
  // Set by a handler to stop the part with this error.
  std::string error;
  // Set by a handler to stop the part without one.
  bool done = false;
};

// An attribute's value by local name; empty without it.
std::string_view Attr(const XML_Char** attrs, std::string_view name) {
  for (int i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
    if (LocalName(attrs[i]) == name) return attrs[i + 1];
  }
  return {};
}

struct ParserState {
  XML_Parser parser;
  XmlEvents* events;
};

// Streams the current entry of a through expat into events, at most cap bytes.
base::Status ParseEntry(archive* a, const std::string& part, XmlEvents& events, std::size_t cap) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) return base::Err("{}: out of memory", part);
  ParserState state{parser.get(), &events};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<ParserState*>(data);
        s->events->Start(LocalName(name), attrs);
        if (!s->events->error.empty() || s->events->done) XML_StopParser(s->parser, XML_FALSE);
      },
      [](void* data, const XML_Char* name) {
        auto* s = static_cast<ParserState*>(data);
        s->events->End(LocalName(name));
        if (!s->events->error.empty() || s->events->done) XML_StopParser(s->parser, XML_FALSE);
      });
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int len) {
    auto* events = static_cast<ParserState*>(data)->events;
    if (events->keep_text) events->Text(std::string_view(text, static_cast<std::size_t>(len)));
  });

  std::size_t total = 0;
  char buf[64 << 10];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return base::Err("{}: {}", part, archive_error_string(a));
    total += static_cast<std::size_t>(n);
    if (total > cap) return base::Err("{} is larger than {} bytes", part, cap);
    if (XML_Parse(parser.get(), buf, static_cast<int>(n), n == 0 ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (!events.error.empty()) return base::Err("{}: {}", part, events.error);
      if (events.done) return base::Ok();
      return base::Err("{}: XML syntax error on line {}: {}", part, XML_GetCurrentLineNumber(parser.get()),
                       XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    if (n == 0) return base::Ok();
  }
}

// Opens the ZIP archive at path and hands every wanted entry to parse, by
// name; the name of a wanted part that the archive lacks is left in wanted.
base::Status ReadParts(const std::string& path, std::map<std::string, XmlEvents*>& wanted, std::size_t cap) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (!a) return base::Err("out of memory");
  // The seekable reader goes by the central directory, so entries it skips are not inflated.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 << 10) != ARCHIVE_OK) {
    return base::Err("not a ZIP archive: {}", archive_error_string(a.get()));
  }
  archive_entry* entry = nullptr;
  while (!wanted.empty()) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Err("{}", archive_error_string(a.get()));
    const char* raw = archive_entry_pathname(entry);
    auto it = wanted.find(raw != nullptr ? raw : "");
    if (it == wanted.end() || archive_entry_filetype(entry) != AE_IFREG) continue;
    if (base::Status st = ParseEntry(a.get(), it->first, *it->second, cap); !st) return st;
    wanted.erase(it);
  }
  return base::Ok();
}

// A relationship target of a part in xl/ as an archive name.
std::string PartName(std::string_view target) {
  namespace fs = std::filesystem;
  if (!target.empty() && target[0] == '/') return fs::path(target.substr(1)).lexically_normal().string();
  return (fs::path("xl") / std::string(target)).lexically_normal().string();
}

struct Relationship {
  std::string target;
  std::string type;
};

class RelationshipsReader : public XmlEvents {
 public:
  void Start(std::string_view name, const XML_Char** attrs) override {
    if (name != "Relationship") return;
    rels[std::string(Attr(attrs, "Id"))] = {PartName(Attr(attrs, "Target")), std::string(Attr(attrs, "Type"))};
  }
  void End(std::string_view) override {}
  void Text(std::string_view) override {}
  std::map<std::string, Relationship> rels;
};

class WorkbookReader : public XmlEvents {
 public:
  void Start(std::string_view name, const XML_Char** attrs) override {
    if (name == "sheet") sheets.emplace_back(Attr(attrs, "name"), Attr(attrs, "id"));
  }
  void End(std::string_view) override {}
  void Text(std::string_view) override {}
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
};

// Asks for the text of the "t" runs of string items ("si" of the shared
// strings, "is" of an inline string), phonetic runs left out.
class StringItemText {
 public:
  void Start(XmlEvents& ev, std::string_view name) {
    if (name == "rPh") ++phonetic_;
    ev.keep_text = name == "t" && phonetic_ == 0;
  }
  void End(XmlEvents& ev, std::string_view name) {
    if (name == "rPh") --phonetic_;
    ev.keep_text = false;
  }

 private:
  int phonetic_ = 0;
};

class SharedStringsReader : public XmlEvents {
 public:
  void Start(std::string_view name, const XML_Char**) override {
    if (name == "si" && !strings.Add()) {
      error = fmt::format("more than {} shared strings", kMaxSharedStrings);
      return;
    }
    if (strings.size() != 0) item_.Start(*this, name);
  }
  void End(std::string_view name) override {
    if (strings.size() != 0) item_.End(*this, name);
  }
  // Straight into the table, which keeps each item within its cap.
  void Text(std::string_view run) override { strings.Append(run); }
  SharedStrings strings;

 private:
  StringItemText item_;
};

class SheetReader : public XmlEvents {
 public:
  SheetReader(const SharedStrings& shared, SheetLimits limits) : sheet(limits), shared_(shared) {}
  void Start(std::string_view name, const XML_Char** attrs) override {
    if (name == "row") {
      const std::optional<int> r = base::ParseInt<int>(Attr(attrs, "r"));
      row_ = r && *r > 0 ? *r : row_ + 1;
      column_ = -1;
      if (row_ > kMaxSheetRows) error = fmt::format("row {} is outside the sheet", row_);
    } else if (name == "c") {
      const std::string_view ref = Attr(attrs, "r");
      const int at = XlsxColumn(ref);
      column_ = at >= 0 ? at : column_ + 1;
      if (column_ >= kMaxSheetColumns) error = fmt::format("cell {} is outside the sheet", base::Quote(ref));
      type_ = Attr(attrs, "t");
      value_.clear();
      in_cell_ = true;
    } else if (name == "v" && in_cell_) {
      keep_text = true;
    } else if (in_cell_ && type_ == "inlineStr") {
      inline_.Start(*this, name);
    }
  }

  void End(std::string_view name) override {
    if (name == "v" && keep_text) {
      keep_text = false;
    } else if (name == "c") {
      in_cell_ = false;
      Place();
    } else if (in_cell_ && type_ == "inlineStr") {
      inline_.End(*this, name);
    }
  }

  // A value past what a sheet holds is never placed; one byte past it keeps
  // the budget's verdict.
  void Text(std::string_view run) override {
    if (value_.size() > kMaxSheetTextBytes) return;
    value_.append(run.substr(0, kMaxSheetTextBytes + 1 - value_.size()));
  }

  SparseSheet sheet;

 private:
  void Place() {
    if (row_ < 1) row_ = 1;  // a cell outside any row element: the first row
    const auto r = static_cast<std::uint32_t>(row_ - 1);
    const auto c = static_cast<std::uint32_t>(column_);
    bool placed = true;
    if (type_ == "s") {
      if (auto index = base::ParseInt<std::int64_t>(base::TrimSpace(value_)); index && *index >= 0) {
        placed = sheet.Place(r, c, shared_[static_cast<std::size_t>(*index)]);
      }
    } else if (type_ == "b") {
      placed = sheet.Place(r, c, base::TrimSpace(value_) == "1" ? "TRUE" : "FALSE");
    } else {
      placed = sheet.Place(r, c, value_);
    }
    done = !placed;  // a full sheet takes no more: the rest of the part is not read
  }

  const SharedStrings& shared_;
  int row_ = 0;
  int column_ = -1;
  bool in_cell_ = false;
  std::string type_;
  std::string value_;
  StringItemText inline_;
};

}  // namespace

int XlsxColumn(std::string_view ref) {
  int column = 0;
  std::size_t i = 0;
  for (; i < ref.size(); ++i) {
    const char c = static_cast<char>(ref[i] | 0x20);
    if (c < 'a' || c > 'z') break;
    if (column > kMaxSheetColumns) return kMaxSheetColumns;  // past the last column either way
    column = column * 26 + (c - 'a' + 1);
  }
  if (i == 0) return -1;
  return column > kMaxSheetColumns ? kMaxSheetColumns : column - 1;
}

base::Result<XlsxWorkbook> XlsxWorkbook::Open(const std::string& path, XlsxLimits limits) {
  const std::string kWorkbook = "xl/workbook.xml";
  WorkbookReader workbook;
  RelationshipsReader rels;
  std::map<std::string, XmlEvents*> wanted = {{kWorkbook, &workbook}, {"xl/_rels/workbook.xml.rels", &rels}};
  if (base::Status st = ReadParts(path, wanted, limits.part_bytes); !st) return tl::unexpected(st.error());
  if (wanted.count(kWorkbook) != 0) return base::Err("{} not found", kWorkbook);

  XlsxWorkbook book;
  book.path_ = path;
  book.limits_ = limits;
  for (auto& [name, id] : workbook.sheets) {
    auto rel = rels.rels.find(id);
    book.names_.push_back(std::move(name));
    book.parts_.push_back(rel == rels.rels.end() ? "" : rel->second.target);
  }
  book.shared_strings_part_ = "xl/sharedStrings.xml";
  for (const auto& [id, rel] : rels.rels) {
    if (base::HasSuffix(rel.type, "/sharedStrings")) book.shared_strings_part_ = rel.target;
  }
  return book;
}

base::Result<SparseSheet> XlsxWorkbook::Sheet(std::string_view sheet) const {
  std::size_t i = 0;
  while (i < names_.size() && names_[i] != sheet) ++i;
  if (i == names_.size()) return base::Err("no such sheet");
  if (parts_[i].empty()) return base::Err("the workbook names no part for this sheet");
  // The shared strings come first, so each cell's text is counted as it is
  // placed and the sheet stops at its budget however the archive is ordered.
  SharedStringsReader shared;
  if (shared_strings_part_ != parts_[i]) {
    std::map<std::string, XmlEvents*> wanted = {{shared_strings_part_, &shared}};
    if (base::Status st = ReadParts(path_, wanted, limits_.part_bytes); !st) return tl::unexpected(st.error());
  }
  SheetReader rows(shared.strings, limits_.sheet);
  std::map<std::string, XmlEvents*> wanted = {{parts_[i], &rows}};
  if (base::Status st = ReadParts(path_, wanted, limits_.part_bytes); !st) return tl::unexpected(st.error());
  if (wanted.count(parts_[i]) != 0) return base::Err("{} not found", parts_[i]);
  rows.sheet.Finish();
  return std::move(rows.sheet);
}

}  // namespace brindell::utils::docread
