// The text of PDF pages through poppler, which runs in a reader program of
// its own (pdf_reader.h) under a memory, a processor-time and a wall-time
// limit, so that a hostile page costs the reader, not this program; the
// reader is ended as soon as the caller's context ends. A document is opened
// without a password: one that needs a password to open is locked, while
// one that only restricts printing or copying with an owner password reads
// as any other.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::utils::docread {

// What one reading takes and may take. Only the pages from the first to
// the last (0: the document's last) are made, and the text bound ends the
// reading at a page once that much text was sent; the other pages read as
// ones that cannot be made. The memory limit is the reader's address space:
// poppler has a page in memory whole, and ordinary documents stay far below
// a gigabyte. The wall time bounds a reader that gets little of the
// processor on a busy machine, or is stopped, as the processor time bounds
// one that runs.
struct PdfReadOptions {
  int first_page = 1;
  int last_page = 0;
  std::size_t text_bytes = std::size_t{64} << 20;
  std::size_t memory_bytes = std::size_t{2} << 30;  // and twice the document's size on top
  int cpu_seconds = 300;
  int wall_seconds = 360;
};

class PdfDocument {
 public:
  // Errors read "open pdf: ..." when the file cannot be opened, "stat pdf:
  // ..." when it cannot be examined, and "read pdf: ..." when it is no PDF
  // poppler can read, is locked, has more pages than a document may have
  // (pdf_reader.h), took more than the limits allow, the reader cannot be
  // started or was ended from outside, or ctx ended (then the error's cause
  // is ctx's error and the reader is gone).
  static base::Result<PdfDocument> Open(const base::Context& ctx, const std::string& path,
                                        const PdfReadOptions& limits = {});
  // A document in memory. The error is the reason alone: poppler's last
  // message, "not a readable PDF file", a limit the reading passed, why the
  // reader cannot be started or what ended it. A locked document opens;
  // Locked says so and it has no text.
  static base::Result<PdfDocument> OpenBytes(const base::Context& ctx, std::string_view data,
                                             const PdfReadOptions& limits = {});

  bool Locked() const;
  int PageCount() const;
  // True when the reading stopped at the text bound: the text of the pages
  // sent is not the whole document's.
  bool Cut() const;
  // The plain text of page (1-based) in reading order, each line ending in
  // LF; empty for a page out of range or whose text cannot be extracted.
  std::string PageText(int page) const;
  // The page's text as poppler lays it out (CRLF line ends, a closing form
  // feed); nullopt for a page out of range or that cannot be made.
  std::optional<std::string> RawPageText(int page) const;

 private:
  PdfDocument() = default;
  static base::Result<PdfDocument> Read(const base::Context& ctx, int fd, std::size_t size,
                                        const PdfReadOptions& limits);

  bool locked_ = false;
  bool cut_ = false;
  int page_count_ = 0;
  // What the reader wrote, and where in it each page it sent lies (offset,
  // size), in order; a page it could not make has no offset.
  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> pages_;
};

}  // namespace brindell::utils::docread
