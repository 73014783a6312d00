// The text of PDF pages through poppler. A document is opened without a
// password: one that needs a password to open fails, while one that only
// restricts printing or copying with an owner password reads as any other.
// poppler's headers stay in pdf.cpp.
#pragma once

#include "base/error.h"

#include <memory>
#include <string>

namespace poppler {
class document;
}

namespace brindell::utils::docread {

class PdfDocument {
 public:
  // Errors read "open pdf: ..." when the file cannot be opened, "stat pdf:
  // ..." when it cannot be examined, and "read pdf: ..." when it is no PDF
  // poppler can read or is locked.
  static base::Result<PdfDocument> Open(const std::string& path);
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  int PageCount() const;
  // The plain text of page (1-based) in reading order, each line ending in
  // LF; empty for a page out of range or whose text cannot be extracted.
  std::string PageText(int page) const;

 private:
  explicit PdfDocument(std::unique_ptr<poppler::document> doc);
  std::unique_ptr<poppler::document> doc_;
};

}  // namespace brindell::utils::docread
