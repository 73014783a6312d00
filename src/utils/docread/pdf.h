// The text of PDF pages through poppler. A document is opened without a
// password: one that needs a password to open fails, while one that only
// restricts printing or copying with an owner password reads as any other.
// poppler's headers stay in pdf.cpp.
#pragma once

#include "base/error/error.h"

#include <memory>
#include <string>

namespace poppler {
class document;
}

namespace brindell::utils::docread {

// poppler reports through one process-wide function, which this library
// owns for the whole program: while a capture lives, the messages of its
// thread land in it (the last one says why a document could not be read),
// and nothing reaches stderr. Every user of poppler opens documents under
// one, so no two of them fight over the function.
class PdfErrorCapture {
 public:
  PdfErrorCapture();
  ~PdfErrorCapture();
  PdfErrorCapture(const PdfErrorCapture&) = delete;
  PdfErrorCapture& operator=(const PdfErrorCapture&) = delete;
  // The last message of this thread since the capture began; empty if none.
  const std::string& last() const { return last_; }

 private:
  std::string last_;
  std::string* outer_;
};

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
