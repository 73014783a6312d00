// read_document and read_spreadsheet over the readers of utils/docread.
#include "service/work/octool/file_tools.h"

#include "agent/tools/docx/docx.h"
#include "base/file.h"
#include "base/text/text.h"
#include "service/work/octool/args.h"
#include "service/work/octool/command_env.h"
#include "service/work/octool/exec/policy.h"
#include "service/work/octool/sandbox_open.h"
#include "service/work/octool/tools.h"
#include "service/work/runtimeprofile/profile.h"
#include "utils/docread/csv.h"
#include "utils/docread/pdf.h"
#include "utils/docread/text.h"
#include "utils/docread/xlsx.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace brindell::service::work::octool {

namespace {

namespace fs = std::filesystem;
namespace docread = utils::docread;
using base::Json;

constexpr std::array<std::string_view, 7> kTextExtensions = {".txt",  ".md",  ".markdown", ".json",
                                                             ".yaml", ".yml", ".log"};

Json FileToolProperty(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

std::string UploadVar(const EnvMap& vars, std::string_view name) {
  auto it = vars.find(std::string(name));
  return it == vars.end() ? "" : base::TrimmedCopy(it->second);
}

// The text after the last "." of the last path element, with its dot; empty without one.
std::string Extension(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

std::string DocumentKind(const std::string& ext) {
  if (ext == ".pdf") return "pdf";
  if (ext == ".docx" || ext == ".doc") return "docx";
  if (ext == ".csv" || std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end()) {
    return "text";
  }
  return "";
}

std::string SpreadsheetKind(const std::string& ext) {
  if (ext == ".csv") return "csv";
  if (ext == ".xlsx" || ext == ".xlsm" || ext == ".xls") return "xlsx";
  return "";
}

struct ToolFile {
  std::string path;
  std::string kind;
};

// Which file a call reads: the path argument (or the latest upload), a
// host reference turned into its path, an upload's name looked up, "~"
// expanded; it must exist, be no folder and have a kind of this tool.
base::Result<ToolFile> resolveToolFile(std::string_view path_arg, const EnvMap& vars, bool document) {
  std::string ref = base::TrimmedCopy(path_arg);
  if (ref.empty() && document) ref = UploadVar(vars, "ZUDUVOZU_LAST_PDF_PATH");
  if (ref.empty()) ref = UploadVar(vars, "ZUDUVOZU_LAST_UPLOAD_PATH");
  if (ref.empty()) return base::Err("path is required when no upload is present");
  if (auto [local, ok] = uploads::PathFromHostRef(ref); ok) ref = local;
  // resolveUploadContextPath leaves absolute and home paths alone.
  if (auto [upload, ok] = resolveUploadContextPath(ref, vars); ok) ref = upload;
  auto expanded = resolveWorkdir(ref);
  if (!expanded) return tl::unexpected(expanded.error());
  ref = *expanded;

  // Whether it is there, and a regular file, is asked only through the
  // sandbox's view (openInSandboxView): asked here, a hidden file that exists
  // would answer otherwise than one that does not.
  const std::string ext = Extension(ref);
  const std::string lower = base::ToLowerASCII(ext);
  ToolFile file{ref, document ? DocumentKind(lower) : SpreadsheetKind(lower)};
  if (file.kind.empty()) {
    return base::Err("{}: {}", document ? "unsupported document type" : "unsupported spreadsheet type", ext);
  }
  return file;
}

// The file after the runtime profile's rule, refused when it, or what its
// links lead to, is a file the command policy protects.
base::Result<std::string> confineToolFile(const base::Context& ctx, const std::string& path, std::string_view tool) {
  auto confined = runtimeprofile::ResolveWorkdir(ctx, path);
  if (!confined) return tl::unexpected(confined.error());
  std::error_code ec;
  const std::string real = fs::weakly_canonical(*confined, ec).string();
  for (const std::string& p : {*confined, real}) {
    CommandRequest probe;
    probe.Command = p;
    if (!p.empty() && blocksSensitivePathRequest(probe)) {
      return base::Err("{} blocked by safety policy: reading or modifying shell or credential files is not allowed in chat",
                       tool);
    }
  }
  return *confined;
}

// The readers name the descriptor's path they were handed; the error names
// the file as the model did.
base::Error NamedAsAsked(const base::Error& e, const std::string& held, const std::string& path) {
  std::string message = e.message();
  for (std::size_t at = message.find(held); at != std::string::npos; at = message.find(held, at + path.size())) {
    message.replace(at, held.size(), path);
  }
  return base::Error(std::move(message), e.code());
}

std::int64_t Positive(const std::optional<std::int64_t>& v) { return v && *v > 0 ? *v : 0; }

struct DocumentText {
  std::string text;
  int page_count = 0;
};

// The text of the pages (one page, or all), the blank ones left out; stops
// once more than limit characters are held, as the rest would be cut.
base::Result<DocumentText> readPDF(const base::Context& ctx, const std::string& path, std::int64_t page, std::int64_t limit) {
  // The reader makes only the pages asked for, and stops well past the
  // limit: a character takes four bytes at most, and the margin covers the
  // blank lines and spaces of the layout, which are not counted.
  docread::PdfReadOptions options;
  if (page > 0) options.first_page = options.last_page = static_cast<int>(std::min<std::int64_t>(page, INT_MAX));
  if (page <= 0 && limit > 0 && limit < (std::int64_t{1} << 23)) {
    options.text_bytes = static_cast<std::size_t>(limit) * 8 + (std::size_t{64} << 10);
  }
  auto doc = docread::PdfDocument::Open(ctx, path, options);
  if (!doc) return tl::unexpected(doc.error());
  DocumentText out;
  out.page_count = doc->PageCount();
  if (page > 0) {
    if (page > out.page_count) return base::Err("page {} exceeds page count {}", page, out.page_count);
    out.text = doc->PageText(static_cast<int>(page));
    return out;
  }
  std::size_t chars = 0;
  bool first = true;
  for (int i = 1; i <= out.page_count && chars <= static_cast<std::size_t>(limit); ++i) {
    std::string text = doc->PageText(i);
    if (base::IsBlank(text)) continue;
    if (!first) {
      out.text += '\n';
      ++chars;
    }
    first = false;
    chars += base::RuneCount(text);
    out.text += text;
  }
  return out;
}

base::Result<std::string> readDOCX(const std::string& path) {
  // Its errors already read "read docx <file>: ...".
  auto docs = agent::tools::ReadDocx(path);
  if (!docs) return tl::unexpected(docs.error());
  std::vector<std::string> texts;
  for (const auto& d : *docs) {
    std::string t = base::TrimmedCopy(d.text);
    if (!t.empty()) texts.push_back(std::move(t));
  }
  return base::Join(texts, "\n\n");
}

// Enough bytes for limit + 1 characters however they are encoded, so the
// cut is the same as over the whole file.
std::size_t TextReadBytes(std::int64_t limit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  const auto l = static_cast<std::uint64_t>(limit);
  return l >= (kMax - 4) / 4 ? kMax : static_cast<std::size_t>(4 * l + 4);
}

// Turns a cell into what the result shows, where it lies: line feeds as
// spaces, trimmed, valid UTF-8. A sheet may hold one cell of 16 MiB, so the
// common case (already valid) makes no copy.
void CleanCell(std::string& cell) {
  std::replace(cell.begin(), cell.end(), '\n', ' ');
  const std::string_view kept = base::TrimSpace(cell);
  const auto from = static_cast<std::size_t>(kept.data() - cell.data());
  cell.resize(from + kept.size());
  cell.erase(0, from);
  if (!base::IsValidUTF8(cell)) cell = cutToCharLimit(cell, std::numeric_limits<std::int64_t>::max()).first;
}

// The shown rows' text, written straight into one string and cut after
// limit characters. Every piece is valid UTF-8, so a character is a byte
// that does not continue one, and the cut is cutToCharLimit's.
class RowText {
 public:
  // reserve: the bytes of the whole text, or more.
  RowText(std::int64_t limit, std::size_t reserve) : left_(static_cast<std::uint64_t>(limit)) {
    text_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reserve, 4 * left_)));
  }

  void Append(std::string_view piece) {
    if (piece.empty() || truncated_) return;
    std::size_t end = 0;
    for (; end < piece.size(); ++end) {
      if ((static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) continue;
      if (left_ == 0) break;
      --left_;
    }
    text_.append(piece.substr(0, end));
    truncated_ = end < piece.size();
  }
  bool Truncated() const { return truncated_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  std::uint64_t left_;
  bool truncated_ = false;
};

// The rows a call may show, 1-based: what the row arguments ask for before
// the row count is known, so that a reader keeps nothing else.
std::pair<std::int64_t, std::int64_t> wantedRows(std::int64_t row, std::int64_t start, std::int64_t end) {
  if (row > 0) return {row, row};
  if (start > 0) return {start, end > 0 ? end : start + kSpreadsheetDefaultRows - 1};
  return {1, end > 0 ? end : kSpreadsheetDefaultRows};
}

// The most cell places (empty ones between cells counted) one call returns.
constexpr std::size_t kMaxReturnedPlaces = 1u << 16;

struct SheetRows {
  std::int64_t count = 0;  // rows in the file or sheet
  std::int64_t first = 1;  // the row number of rows[0]
  std::vector<docread::SheetRow> rows;  // the wanted rows kept, in order
  std::string sheet;       // XLSX only
  std::vector<std::string> notes;  // what was left out, and why
};

// Keeps wanted rows in order until their text or their places pass what
// one call returns; the first row left out is noted.
class RowKeeper {
 public:
  explicit RowKeeper(SheetRows& out) : out_(out) {}
  // False once full.
  bool Keep(std::int64_t number, docread::SheetRow&& row) {
    if (full_) return false;
    for (const std::string& cell : row) bytes_ += cell.size();
    places_ += std::max<std::size_t>(row.size(), 1);  // an empty row is still one in the result
    if (bytes_ > docread::kMaxSheetTextBytes || places_ > kMaxReturnedPlaces) {
      full_ = true;
      out_.notes.push_back(fmt::format("the rows asked for hold more than {} bytes or {} cells; rows from {} on are "
                                       "left out",
                                       docread::kMaxSheetTextBytes, kMaxReturnedPlaces, number));
      return false;
    }
    out_.rows.push_back(std::move(row));
    return true;
  }

 private:
  SheetRows& out_;
  std::size_t bytes_ = 0;
  std::size_t places_ = 0;
  bool full_ = false;
};

// The rows of the file within wanted, at most kMaxTableColumns cells each,
// with the file's or sheet's row count.
base::Result<SheetRows> readSheetRows(const ToolFile& file, std::string_view sheet_arg,
                                      std::pair<std::int64_t, std::int64_t> wanted) {
  SheetRows out;
  out.first = wanted.first;
  RowKeeper keeper(out);
  bool wide = false;
  if (file.kind == "csv") {
    auto count = docread::ReadCSVFile(
        file.path, docread::kMaxTableColumns, [&](std::size_t index, docread::CsvRecord&& record, std::size_t fields) {
          const auto number = static_cast<std::int64_t>(index) + 1;
          if (number < wanted.first || number > wanted.second) return;
          if (keeper.Keep(number, std::move(record))) wide = wide || fields > docread::kMaxTableColumns;
        });
    if (!count && count.error().code() == docread::kCsvOpenFailed) return base::WrapErr(count.error(), "open csv: {}");
    if (!count) return base::WrapErr(count.error(), "read csv: {}");
    out.count = static_cast<std::int64_t>(*count);
  } else {
    auto book = docread::XlsxWorkbook::Open(file.path);
    if (!book) return base::WrapErr(book.error(), "open spreadsheet: {}");
    if (book->SheetNames().empty()) return base::Err("spreadsheet has no sheets");
    out.sheet = base::TrimmedCopy(sheet_arg);
    if (out.sheet.empty()) out.sheet = book->SheetNames().front();
    auto sheet = book->Sheet(out.sheet);
    if (!sheet) return base::WrapErr(sheet.error(), "read sheet {}: {}", base::Quote(out.sheet));
    out.count = static_cast<std::int64_t>(sheet->RowCount());
    if (!sheet->Note().empty()) out.notes.push_back(sheet->Note());
    for (std::int64_t i = wanted.first; i >= 1 && i <= std::min(wanted.second, out.count); ++i) {
      bool cut = false;
      if (!keeper.Keep(i, sheet->Row(static_cast<std::size_t>(i - 1), docread::kMaxTableColumns, &cut))) break;
      wide = wide || cut;
    }
  }
  if (wide) out.notes.push_back(fmt::format("columns past {} are left out", docread::kMaxTableColumns));
  return out;
}

}  // namespace

std::pair<std::string, bool> cutToCharLimit(std::string_view text, std::int64_t limit) {
  std::string out;
  out.reserve(std::min<std::uint64_t>(text.size(), static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0)) * 4));
  std::int64_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    if (n == limit) return {std::move(out), true};
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t size = 0;
    base::AppendRune(out, base::DecodeRune(text, i, &size));
    i += size;
  }
  return {std::move(out), false};
}

base::Result<std::pair<std::int64_t, std::int64_t>> selectSpreadsheetRows(std::int64_t n, std::int64_t row,
                                                                           std::int64_t start, std::int64_t end) {
  if (row > 0) {
    if (row > n) return base::Err("row {} exceeds row count {}", row, n);
    return std::pair{row, row};
  }
  if (start > 0) {
    if (start > n) return base::Err("start_row {} exceeds row count {}", start, n);
    if (end > 0) {
      if (end < start) return base::Err("end_row {} is smaller than start_row {}", end, start);
      return std::pair{start, std::min(n, end)};
    }
    return std::pair{start, std::min(n, start + kSpreadsheetDefaultRows - 1)};
  }
  return std::pair<std::int64_t, std::int64_t>{1, std::min(n, end > 0 ? end : kSpreadsheetDefaultRows)};
}

// ---- read_document ----

agent::tool::ToolDeclaration readDocumentTool::Declaration() const {
  // It never changes and is asked for on every model call, so it is built once.
  static const agent::tool::ToolDeclaration decl = [] {
    agent::tool::ToolDeclaration d;
    d.name = "read_document";
    d.description =
        "Read a chat document from a stable local path. Use this for DOCX and plain text-like documents. Do not use it "
        "first for PDF, PPT/PPTX, scanned/image, legacy DOC, OCR, or layout-sensitive documents; load "
        "brindell-document and use its MinerU route instead.";
    d.input_schema = Json{
        {"type", "object"},
        {"properties",
         {
             {"path", FileToolProperty("string",
                                       "Optional document path or host ref. If omitted, the latest matching upload is "
                                       "used.")},
             {"page", FileToolProperty("number", "Optional 1-based PDF page number. Only valid for PDF files.")},
             {"max_chars", FileToolProperty("number", "Optional maximum number of characters to return.")},
         }},
    };
    return d;
  }();
  return decl;
}

base::Result<Json> readDocumentTool::Call(const base::Context& ctx, const Json& args) {
  ArgReader in(args);
  const std::string path_arg = in.String("path");
  const std::int64_t page = Positive(in.Int("page"));
  std::int64_t limit = Positive(in.Int("max_chars"));
  if (auto st = in.Status(); !st) return tl::unexpected(st.error());
  if (limit == 0) limit = kDocumentDefaultMaxChars;
  limit = std::min(limit, kToolMaxChars);

  const EnvMap vars = uploadEnvFromContext(ctx, uploads_.get()).value_or(EnvMap{});
  auto file = resolveToolFile(path_arg, vars, true);
  if (!file) return tl::unexpected(file.error());
  auto path = confineToolFile(ctx, file->path, "read_document");
  if (!path) return tl::unexpected(path.error());
  auto opened = openInSandboxView(sandbox_.get(), workspace_, sandboxFileToolEnv(vars), *path, "read_document");
  if (!opened) return tl::unexpected(opened.error());
  // The readers take a name: this one opens the very file checked.
  const std::string held = opened->procPath();

  DocumentText doc;
  if (file->kind == "pdf") {
    auto read = readPDF(ctx, held, page, limit);
    if (!read) return tl::unexpected(NamedAsAsked(read.error(), held, *path));
    doc = std::move(*read);
  } else {
    if (page > 0) return base::Err("page is only supported for PDF files");
    auto read = file->kind == "docx" ? readDOCX(held) : docread::ReadFileHead(held, TextReadBytes(limit));
    if (!read) {
      const base::Error named = NamedAsAsked(read.error(), held, *path);
      return file->kind == "docx" ? tl::unexpected(named) : base::WrapErr(named, "read file: {}");
    }
    doc.text = std::move(*read);
  }

  auto [text, truncated] = cutToCharLimit(doc.text, limit);
  Json out{{"path", *path}, {"kind", file->kind}, {"title", fs::path(*path).filename().string()}, {"text", text}};
  if (doc.page_count > 0) out["page_count"] = doc.page_count;
  if (page > 0) out["page"] = page;
  if (truncated) out["truncated"] = true;
  return out;
}

// ---- read_spreadsheet ----

agent::tool::ToolDeclaration readSpreadsheetTool::Declaration() const {
  // It never changes and is asked for on every model call, so it is built once.
  static const agent::tool::ToolDeclaration decl = [] {
    agent::tool::ToolDeclaration d;
    d.name = "read_spreadsheet";
    d.description =
        "Read tabular chat uploads such as XLSX and CSV files. Use this instead of exec_command when the user asks for "
        "rows, sheets, or table excerpts.";
    d.input_schema = Json{
        {"type", "object"},
        {"properties",
         {
             {"path", FileToolProperty(
                          "string", "Optional spreadsheet path or host ref. If omitted, the latest upload is used.")},
             {"sheet", FileToolProperty("string", "Optional worksheet name. Defaults to the first sheet.")},
             {"row", FileToolProperty("number", "Optional 1-based row number to read.")},
             {"start_row", FileToolProperty("number", "Optional 1-based range start row.")},
             {"end_row", FileToolProperty("number", "Optional 1-based range end row.")},
             {"max_chars", FileToolProperty("number", "Optional maximum number of characters to return.")},
         }},
    };
    return d;
  }();
  return decl;
}

base::Result<Json> readSpreadsheetTool::Call(const base::Context& ctx, const Json& args) {
  ArgReader in(args);
  const std::string path_arg = in.String("path");
  const std::string sheet_arg = in.String("sheet");
  const std::int64_t row = Positive(in.Int("row"));
  const std::int64_t start = Positive(in.Int("start_row"));
  const std::int64_t end = Positive(in.Int("end_row"));
  std::int64_t limit = Positive(in.Int("max_chars"));
  if (auto st = in.Status(); !st) return tl::unexpected(st.error());
  if (limit == 0) limit = kSpreadsheetDefaultMaxChars;
  limit = std::min(limit, kToolMaxChars);

  const EnvMap vars = uploadEnvFromContext(ctx, uploads_.get()).value_or(EnvMap{});
  auto file = resolveToolFile(path_arg, vars, false);
  if (!file) return tl::unexpected(file.error());
  auto path = confineToolFile(ctx, file->path, "read_spreadsheet");
  if (!path) return tl::unexpected(path.error());
  auto opened = openInSandboxView(sandbox_.get(), workspace_, sandboxFileToolEnv(vars), *path, "read_spreadsheet");
  if (!opened) return tl::unexpected(opened.error());
  // The readers take a name: this one opens the very file checked.
  file->path = opened->procPath();
  auto sheet = readSheetRows(*file, sheet_arg, wantedRows(row, start, end));
  if (!sheet) return tl::unexpected(NamedAsAsked(sheet.error(), file->path, *path));

  const std::int64_t n = sheet->count;
  std::pair<std::int64_t, std::int64_t> range{0, 0};
  if (n > 0) {
    auto chosen = selectSpreadsheetRows(n, row, start, end);
    if (!chosen) return tl::unexpected(chosen.error());
    range = *chosen;
  }
  // The wanted rows are kept from sheet->first on; any past the text budget are missing.
  const auto kept_end = sheet->first + static_cast<std::int64_t>(sheet->rows.size()) - 1;
  const std::int64_t shown_end = std::min(range.second, kept_end);
  auto shown = [&](std::int64_t i) -> docread::SheetRow& {
    return sheet->rows[static_cast<std::size_t>(i - sheet->first)];
  };
  // The cells are cleaned in place and then moved into the rows' values, so
  // their text is held once; the text is written only as far as its cut.
  std::size_t text_bytes = 0;
  for (std::int64_t i = range.first; i >= 1 && i <= shown_end; ++i) {
    if (i > range.first) ++text_bytes;
    text_bytes += fmt::formatted_size("row {}: ", i);
    for (std::string& cell : shown(i)) {
      CleanCell(cell);
      text_bytes += cell.size() + 1;
    }
  }
  RowText text(limit, text_bytes);
  Json rows = Json::array();
  auto& row_list = rows.get_ref<Json::array_t&>();
  if (range.first >= 1 && shown_end >= range.first) {
    row_list.reserve(static_cast<std::size_t>(shown_end - range.first + 1));
  }
  for (std::int64_t i = range.first; i >= 1 && i <= shown_end; ++i) {
    if (i > range.first) text.Append("\n");
    text.Append(fmt::format("row {}: ", i));
    docread::SheetRow& cells = shown(i);
    Json r{{"index", i}};
    if (!cells.empty()) {
      Json values = Json::array();
      auto& value_list = values.get_ref<Json::array_t&>();
      value_list.reserve(cells.size());
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c > 0) text.Append("\t");
        text.Append(cells[c]);
        value_list.emplace_back(std::move(cells[c]));
      }
      r["values"] = std::move(values);
    }
    row_list.push_back(std::move(r));
  }

  Json out{{"path", *path}, {"kind", file->kind}, {"title", fs::path(*path).filename().string()}};
  out["text"] = text.Take();
  if (!sheet->sheet.empty()) out["sheet"] = sheet->sheet;
  if (range.first > 0) out["start_row"] = range.first;
  if (range.second > 0) out["end_row"] = range.second;
  if (n > 0) out["row_count"] = n;
  if (!rows.empty()) out["rows"] = std::move(rows);
  if (text.Truncated()) out["truncated"] = true;
  if (!sheet->notes.empty()) out["note"] = base::Join(sheet->notes, "; ");
  return out;
}

}  // namespace brindell::service::work::octool
