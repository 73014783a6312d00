// The text of PDF pages through poppler, which lives in a module of its own
// (pdf_module.h) loaded on the first document. A document is opened without
// a password: one that needs a password to open is locked, while one that
// only restricts printing or copying with an owner password reads as any
// other.
#pragma once

#include "base/error/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace brindell::utils::docread {

struct PdfModule;

class PdfDocument {
 public:
  // Errors read "open pdf: ..." when the file cannot be opened, "stat pdf:
  // ..." when it cannot be examined, and "read pdf: ..." when it is no PDF
  // poppler can read, is locked, or the PDF module cannot be loaded.
  static base::Result<PdfDocument> Open(const std::string& path);
  // A document in memory. The error is the reason alone: poppler's last
  // message, "not a readable PDF file", or why the module cannot be loaded.
  // A locked document opens; Locked says so and it has no text.
  static base::Result<PdfDocument> OpenBytes(std::string_view data);

  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  bool Locked() const;
  int PageCount() const;
  // The plain text of page (1-based) in reading order, each line ending in
  // LF; empty for a page out of range or whose text cannot be extracted.
  std::string PageText(int page) const;
  // The page's text as poppler lays it out (CRLF line ends, a closing form
  // feed); nullopt for a page out of range or that cannot be made.
  std::optional<std::string> RawPageText(int page) const;

 private:
  PdfDocument(const PdfModule* module, void* doc) : module_(module), doc_(doc) {}
  const PdfModule* module_ = nullptr;
  void* doc_ = nullptr;  // owned; null once moved from
};

}  // namespace brindell::utils::docread
