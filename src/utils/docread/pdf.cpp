#include "utils/docread/pdf.h"

#include "base/text/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace brindell::utils::docread {

namespace {

thread_local std::string* pdfErrorSink = nullptr;

}  // namespace

PdfErrorCapture::PdfErrorCapture() : outer_(pdfErrorSink) {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) {
          if (pdfErrorSink != nullptr) *pdfErrorSink = message;
        },
        nullptr);
  });
  pdfErrorSink = &last_;
}

PdfErrorCapture::~PdfErrorCapture() { pdfErrorSink = outer_; }

PdfDocument::PdfDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

base::Result<PdfDocument> PdfDocument::Open(const std::string& path) {
  // Opened and examined here first, so that a missing or unreadable file
  // fails with the system's reason rather than poppler's guess.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError(fmt::format("open pdf: open {}", path), errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int stat_errno = errno;
  ::close(fd);
  if (rc != 0) return base::Err(base::ErrnoError(fmt::format("stat pdf: stat {}", path), stat_errno));

  std::unique_ptr<poppler::document> doc;
  std::string message;
  {
    PdfErrorCapture errors;
    doc.reset(poppler::document::load_from_file(path));
    message = errors.last();
  }
  if (!doc) return base::Err("read pdf: {}", message.empty() ? "not a readable PDF file" : message);
  if (doc->is_locked()) return base::Err("read pdf: the file is encrypted and needs a password");
  return PdfDocument(std::move(doc));
}

int PdfDocument::PageCount() const { return doc_->pages(); }

std::string PdfDocument::PageText(int page) const {
  if (page < 1 || page > doc_->pages()) return "";
  std::unique_ptr<poppler::page> p(doc_->create_page(page - 1));
  if (!p) return "";
  const poppler::byte_array utf8 = p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(utf8.begin(), utf8.end());
  // poppler may end lines with CRLF, close a page with a form feed and
  // its last block with an empty line: the page ends with one line end.
  text = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\f", "");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) text += '\n';
  return text;
}

}  // namespace brindell::utils::docread
