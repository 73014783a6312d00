#include "service/summary/convert/office.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "service/summary/convert/archive_xml.h"
#include "service/summary/convert/cache.h"
#include "utils/docread/pdf.h"
#include "utils/docread/sheet.h"


#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brindell::service::summary {

namespace {

namespace docread = utils::docread;

// Cells past Excel's last column ("XFD") or row are no cells of a real sheet.
constexpr int kXLSXMaxColumns = 16384;
constexpr int kXLSXMaxRows = 1 << 20;

constexpr std::string_view kDocxBody = "word/document.xml";

std::string pdfPageText(std::string text) {
  text = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\f", "");
  return base::TrimmedCopy(base::ToValidUTF8(text));
}

// A relationship target of a part in folder dir as an archive name.
std::string xlsxPartName(std::string_view dir, std::string_view target) {
  if (!target.empty() && target[0] == '/') return config::CleanPath(target.substr(1));
  return config::CleanPath(config::JoinPath(std::string(dir), std::string(target)));
}

struct xlsxSheet {
  std::string name;
  std::string part;
};

// The parts of one workbook, inflated as they are read, and what is left of
// the file's read budget.
struct xlsxArchive {
  documentArchive zip;
  std::size_t left = kDocumentInflateBound;
  bool cut = false;  // a part held more than the budget let be read
};

// Streams the part through reader; a part cut by the read budget ends there
// without a syntax error.
base::Status readXLSXPart(xlsxArchive& book, const std::string& name, xmlTokenReader& reader) {
  base::Result<bool> cut = reader.Begin().and_then([&] {
    return book.zip.Read(name, book.left, [&](std::string_view piece) {
      book.left -= piece.size();
      return reader.Feed(piece);
    });
  });
  base::Status read = cut ? reader.Finish(*cut) : base::Status(tl::unexpected(cut.error()));
  if (!read) return base::WrapErr(read.error(), "{}: {}", name);
  if (*cut) book.cut = true;
  return base::Ok();
}

// The sheets in workbook order with their archive names.
base::Result<std::vector<xlsxSheet>> xlsxSheets(xlsxArchive& book) {
  const std::string workbook = "xl/workbook.xml";
  const std::string rels = "xl/_rels/workbook.xml.rels";
  if (!book.zip.Has(workbook)) return base::Err("{} not found", workbook);
  std::map<std::string, std::string> targets;
  if (book.zip.Has(rels)) {
    xmlTokenReader reader;
    reader.keep_text = false;
    reader.on_start = [&](std::string_view name, const xmlTokenReader::Attrs& attrs) {
      if (name == "Relationship") targets[std::string(xmlAttr(attrs, "Id"))] = xlsxPartName("xl", xmlAttr(attrs, "Target"));
    };
    if (base::Status read = readXLSXPart(book, rels, reader); !read) return tl::unexpected(read.error());
  }
  std::vector<xlsxSheet> sheets;
  xmlTokenReader reader;
  reader.keep_text = false;
  reader.on_start = [&](std::string_view name, const xmlTokenReader::Attrs& attrs) {
    if (name != "sheet") return;
    auto target = targets.find(std::string(xmlAttr(attrs, "id")));
    if (target != targets.end()) sheets.push_back({std::string(xmlAttr(attrs, "name")), target->second});
  };
  if (base::Status read = readXLSXPart(book, workbook, reader); !read) return tl::unexpected(read.error());
  return sheets;
}

// Every "si" of the shared strings as its text, phonetic runs left out.
base::Result<docread::SharedStrings> xlsxSharedStrings(xlsxArchive& book) {
  docread::SharedStrings strings;
  const std::string part = "xl/sharedStrings.xml";
  if (!book.zip.Has(part)) return strings;
  int phonetic = 0;
  bool too_many = false;
  xmlTokenReader reader;
  reader.keep_text = false;
  // An item keeps no more than this anyway (SharedStrings::Append).
  reader.max_text = docread::kMaxSheetTextBytes + 1;
  reader.on_start = [&](std::string_view name, const xmlTokenReader::Attrs&) {
    if (name == "si" && !strings.Add()) too_many = true;
    if (name == "rPh") ++phonetic;
    reader.keep_text = name == "t" && phonetic == 0 && strings.size() != 0;
  };
  reader.on_end = [&](std::string_view name) {
    if (name == "rPh") --phonetic;
    reader.keep_text = false;
  };
  reader.on_text = [&](std::string_view text) { strings.Append(text); };
  if (base::Status read = readXLSXPart(book, part, reader); !read) return tl::unexpected(read.error());
  if (too_many) return base::Err("{}: more than {} shared strings", part, docread::kMaxSharedStrings);
  return strings;
}

// The cells of a sheet that hold any text, within the sheet's budgets.
base::Result<docread::SparseSheet> xlsxSheetCells(xlsxArchive& book, const std::string& part,
                                                  const docread::SharedStrings& shared) {
  docread::SparseSheet sheet;
  std::string type, value;
  int row = -1;  // no row element yet
  int column = -1;
  int phonetic = 0;
  // A cell's text past what a sheet holds is never placed, so it is not held
  // either: one byte past the budget keeps the budget's verdict.
  constexpr std::size_t kCellTextBytes = docread::kMaxSheetTextBytes + 1;
  xmlTokenReader reader;
  reader.keep_text = false;
  reader.max_text = kCellTextBytes;
  reader.on_start = [&](std::string_view name, const xmlTokenReader::Attrs& attrs) {
    if (name == "row") {
      const std::optional<int> r = base::ParseInt<int>(xmlAttr(attrs, "r"));
      row = r && *r > 0 ? *r - 1 : std::min(row + 1, kXLSXMaxRows);
      column = -1;
    } else if (name == "c") {
      const int at = xlsxCellColumn(xmlAttr(attrs, "r"));
      column = at >= 0 ? at : column + 1;
      type = xmlAttr(attrs, "t");
      value.clear();
    } else if (name == "rPh") {
      ++phonetic;
    }
    reader.keep_text = (name == "v" || name == "t") && phonetic == 0;
  };
  reader.on_end = [&](std::string_view name) {
    reader.keep_text = false;
    if (name == "rPh") {
      --phonetic;
    } else if (name == "c" && row >= 0 && row < kXLSXMaxRows && column >= 0 && column < kXLSXMaxColumns &&
               !sheet.Full()) {
      std::string_view cell;
      if (type == "s") {
        const std::optional<int> index = base::ParseInt<int>(base::TrimSpace(value));
        if (index && *index >= 0) cell = shared[static_cast<std::size_t>(*index)];
      } else if (type == "b") {
        cell = base::TrimSpace(value) == "1" ? "TRUE" : "FALSE";
      } else {
        cell = value;
      }
      if (!base::IsBlank(cell)) sheet.Place(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column), cell);
    }
  };
  reader.on_text = [&](std::string_view text) {
    if (!sheet.Full() && value.size() < kCellTextBytes) value.append(text.substr(0, kCellTextBytes - value.size()));
  };
  if (base::Status read = readXLSXPart(book, part, reader); !read) return tl::unexpected(read.error());
  sheet.Finish();
  return sheet;
}

void appendTableCell(std::string_view text, std::string& out) {
  for (char c : base::TrimSpace(text)) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
}

void appendTableRow(const std::vector<std::string>& cells, std::size_t width, std::string& out) {
  out += '|';
  for (std::size_t i = 0; i < width; ++i) {
    out += ' ';
    if (i < cells.size()) appendTableCell(cells[i], out);
    out += " |";
  }
  out += '\n';
}

// officeSheetMarkdown appended to out. The room is reserved once, as much
// as the table can take: a string grown step by step is copied into one
// twice its size, which for a table near the sheet's whole text is more
// than the sheet itself.
// Returns whether rows were left out for max_bytes.
bool appendSheetMarkdown(const docread::SparseSheet& sheet, std::size_t max_bytes, std::string& out) {
  bool cut = false;
  const std::size_t width = sheet.WidthWithin(docread::kMaxTableColumns);
  const std::size_t start = out.size();
  std::vector<std::string> notes;
  if (width > 0) {
    const std::vector<std::uint32_t> rows = sheet.RowsWithCells();
    // A place adds " " and " |" to its text, which escaping at most doubles;
    // a row adds "|" and its line end, the header its separator line. The
    // row written past a limit and taken back again is counted too. Pages
    // of the room that are never written take no memory.
    const std::size_t row_count = std::min(rows.size(), docread::kMaxTablePlaces / width + 2);
    const std::size_t most = row_count * (width * 3 + 2) + (width * 6 + 2) + 2 * sheet.TextBytes();
    constexpr std::size_t kNotesBytes = 512;
    out.reserve(start + std::min(most, max_bytes) + kNotesBytes);
    std::size_t places = 0;
    bool header = true;
    for (const std::uint32_t r : rows) {
      const std::vector<std::string> cells = sheet.Row(r, width);
      if (cells.empty()) continue;  // its cells all lie past the widest table
      const std::size_t line_start = out.size();
      appendTableRow(cells, width, out);
      if (header) {
        out += '|';
        for (std::size_t i = 0; i < width; ++i) out += " --- |";
        out += '\n';
        header = false;
      } else if (out.size() - start > max_bytes) {
        out.resize(line_start);
        cut = true;
        break;
      } else if ((places += width) > docread::kMaxTablePlaces) {
        out.resize(line_start);
        notes.push_back(fmt::format("the table holds more than {} cells; rows from {} on are left out",
                                    docread::kMaxTablePlaces, r + 1u));
        break;
      }
    }
  }
  if (sheet.Width() > docread::kMaxTableColumns) {
    notes.push_back(fmt::format("columns past {} are left out", docread::kMaxTableColumns));
  }
  if (!sheet.Note().empty()) notes.push_back(sheet.Note());
  for (std::string& note : notes) {
    note[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
    if (out.size() > start) out += "\n";
    out += fmt::format("_{}._\n", note);
  }
  return cut;
}

}  // namespace

bool isOfficeDocument(std::string_view file_name) {
  const std::string ext = documentSourceExtension(documentBaseName(file_name));
  return ext == ".pdf" || ext == ".docx" || ext == ".xlsx";
}

int xlsxCellColumn(std::string_view ref) {
  int column = 0;
  std::size_t i = 0;
  for (; i < ref.size(); ++i) {
    const char c = static_cast<char>(ref[i] | 0x20);
    if (c < 'a' || c > 'z') break;
    if (column > kXLSXMaxColumns) return kXLSXMaxColumns;  // out of range either way
    column = column * 26 + (c - 'a' + 1);
  }
  return i == 0 ? -1 : column - 1;
}

std::string officeSheetMarkdown(const docread::SparseSheet& sheet, std::size_t max_bytes, bool* cut) {
  std::string table;
  const bool left_out = appendSheetMarkdown(sheet, max_bytes, table);
  if (cut != nullptr) *cut = left_out;
  return table;
}

base::Result<officeText> pdfDocumentMarkdown(const base::Context& ctx, std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return base::Err("open pdf failed: file is larger than 2 GiB");
  // The reader sends no more than the text can keep (its page breaks and
  // line ends take a little more than the pages' own text).
  docread::PdfReadOptions options;
  options.text_bytes = kConvertedTextBound + (std::size_t{64} << 10);
  auto doc = docread::PdfDocument::OpenBytes(ctx, data, options);
  if (!doc) return base::WrapErr(doc.error(), "open pdf failed: {}");
  if (doc->Locked()) return base::Err("{}", kNoExtractableTextMessage);

  officeText out;
  out.page_count = doc->PageCount();
  // The last line end needs its byte.
  documentText text(kConvertedTextBound - 1);
  for (int i = 1; i <= out.page_count; ++i) {
    if (text.Room() == 0) {
      text.MarkCut();
      break;
    }
    auto raw = doc->RawPageText(i);
    if (!raw) continue;
    std::string page = pdfPageText(std::move(*raw));
    if (page.empty()) continue;
    if (!text.Text().empty() && !text.Append("\n\n")) break;
    if (!text.Append(page)) break;
  }
  out.cut = text.Cut() || doc->Cut();
  out.markdown = base::ToValidUTF8(text.Take());
  if (base::IsBlank(out.markdown)) return base::Err("{}", kNoExtractableTextMessage);
  out.markdown += "\n";
  return out;
}

base::Result<officeText> docxDocumentMarkdown(std::string_view data) {
  auto failed = [](const base::Error& e) { return base::WrapErr(e, "open docx failed: read docx: {}"); };
  base::Result<documentArchive> zip =
      documentArchive::Open(data, [](std::string_view name) { return name == kDocxBody; });
  if (!zip) return failed(zip.error());
  if (!zip->Has(std::string(kDocxBody))) return base::Err("open docx failed: read docx: no {}", kDocxBody);

  // The body streams from the inflater through the parser into the text;
  // once the text is full nothing more is inflated. Paragraphs are trimmed
  // and the blank ones left out; the last line end needs its byte.
  documentText out(kConvertedTextBound - 1);
  std::string paragraph;
  bool full = false;
  auto end_paragraph = [&] {
    std::string_view p = base::TrimSpace(paragraph);
    if (!p.empty() && !full) {
      if (!out.Text().empty()) full = !out.Append("\n\n");
      if (!full) full = !out.Append(p);
    }
    paragraph.clear();
  };
  xmlTokenReader reader;
  reader.local_names = false;
  reader.keep_text = false;
  reader.max_text = kConvertedTextBound;
  // A tab or a line break takes its room as text does, so a paragraph of
  // nothing else cannot grow past the room either.
  auto add_break = [&](char c) {
    if (full) return;
    paragraph += c;
    if (paragraph.size() > out.Room()) end_paragraph();
  };
  reader.on_start = [&](std::string_view name, const xmlTokenReader::Attrs&) {
    reader.keep_text = name == "w:t" && !full;
    if (name == "w:tab") add_break('\t');
    if (name == "w:br" || name == "w:cr") add_break('\n');
  };
  reader.on_end = [&](std::string_view name) {
    if (name == "w:t") reader.keep_text = false;
    if (name == "w:p") end_paragraph();
  };
  reader.on_text = [&](std::string_view text) {
    if (full) return;
    if (paragraph.empty()) text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
    // A paragraph longer than the room left is cut where the room ends.
    paragraph.append(text.substr(0, out.Room() + 1 - std::min(out.Room() + 1, paragraph.size())));
    if (paragraph.size() > out.Room()) end_paragraph();
  };
  // Stops the inflater once the text is full.
  constexpr std::string_view kTextFull = "docx_text_full";
  const base::Error stop("the text is full", std::string(kTextFull));
  base::Result<bool> cut = reader.Begin().and_then([&] {
    return zip->Read(std::string(kDocxBody), kDocumentInflateBound, [&](std::string_view piece) -> base::Status {
      if (base::Status fed = reader.Feed(piece); !fed) return fed;
      if (full) return tl::unexpected(stop);
      return base::Ok();
    });
  });
  if (!cut && base::Is(cut.error(), kTextFull)) cut = true;
  base::Status read = cut ? reader.Finish(*cut) : base::Status(tl::unexpected(cut.error()));
  // A body that breaks keeps the text before the break, noted as cut.
  if (!read && out.Text().empty() && base::IsBlank(paragraph)) {
    return base::WrapErr(read.error(), "open docx failed: read docx: {}: {}", kDocxBody);
  }
  end_paragraph();
  if (!read || *cut) out.MarkCut();
  officeText result;
  result.cut = out.Cut();
  result.markdown = base::ToValidUTF8(out.Take());
  if (!result.markdown.empty()) result.markdown += "\n";
  return result;
}

base::Result<officeText> xlsxDocumentMarkdown(std::string_view data) {
  auto wanted = [](std::string_view name) { return name.ends_with(".xml") || name.ends_with(".rels"); };
  base::Result<documentArchive> zip = documentArchive::Open(data, wanted);
  if (!zip) return base::WrapErr(zip.error(), "open xlsx failed: {}");
  xlsxArchive book{std::move(*zip)};
  base::Result<std::vector<xlsxSheet>> sheets = xlsxSheets(book);
  if (!sheets) return base::WrapErr(sheets.error(), "open xlsx failed: {}");
  base::Result<docread::SharedStrings> shared = xlsxSharedStrings(book);
  if (!shared) return base::WrapErr(shared.error(), "open xlsx failed: {}");

  officeText out;
  out.page_count = 0;
  for (const xlsxSheet& sheet : *sheets) {
    if (!book.zip.Has(sheet.part)) continue;
    base::Result<docread::SparseSheet> cells = xlsxSheetCells(book, sheet.part, *shared);
    if (!cells) return base::WrapErr(cells.error(), "open xlsx failed: {}");
    if (cells->RowCount() == 0 && cells->Note().empty()) continue;
    const std::string heading = fmt::format("## {}\n\n", base::TrimSpace(sheet.name));
    // A sheet whose heading would not fit, and every one after it, is left out.
    if (out.markdown.size() + 1 + heading.size() >= kConvertedTextBound) {
      out.cut = true;
      break;
    }
    if (!out.markdown.empty()) out.markdown += "\n";
    out.markdown += heading;
    // The table leaves room for the notes under it.
    constexpr std::size_t kNotesRoom = 2048;
    const std::size_t room = kConvertedTextBound - out.markdown.size();
    if (appendSheetMarkdown(*cells, room - std::min(room, kNotesRoom), out.markdown)) out.cut = true;
    ++out.page_count;
  }
  if (book.cut) out.cut = true;
  // A sheet's notes may pass the bound by their few bytes.
  if (auto [kept, over] = boundDocumentText(out.markdown); over) {
    out.markdown.resize(kept.size());
    out.cut = true;
  }
  return out;
}

base::Result<officeText> officeDocumentMarkdown(const base::Context& ctx, std::string_view file_name,
                                                std::string_view data) {
  const std::string ext = documentSourceExtension(documentBaseName(file_name));
  if (ext == ".pdf") return pdfDocumentMarkdown(ctx, data);
  if (ext == ".docx") return docxDocumentMarkdown(data);
  if (ext == ".xlsx") return xlsxDocumentMarkdown(data);
  return base::Err("unsupported office format: {}", ext);
}

}  // namespace brindell::service::summary
