// The conversion steps every road shares (direct text, e-books, office files
// and the document-parse runtime), and the three in-process roads over the
// readers of convert/. The entry lock is held from before the lookup until the
// call returns, so a second request for the same bytes waits and then finds
// the first one's entry.
#include "base/file.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/summary/convert/direct_text.h"
#include "service/summary/convert/ebook.h"
#include "service/summary/convert/office.h"
#include "service/summary/service.h"
#include "service/summary/words.h"

#include <chrono>
#include <system_error>

namespace brindell::service::summary {

namespace fs = std::filesystem;

// An empty callback is allowed and makes this do nothing, so callers report without checking. The
// views are copied into the record's own strings, which lets the receiver keep it after the call.
void reportDocumentParse(const DocumentParseProgressFunc& progress, std::string_view phase, int percent,
                         std::string_view message) {
  if (!progress) return;
  DocumentParseProgress p;
  p.Phase = std::string(phase);
  p.Percent = percent;
  p.Message = std::string(message);
  progress(p);
}

// Trailing newlines are removed first so that exactly one blank line stands before the note,
// however the text ended: both "a" and "a\n\n\n" become "a", an empty line, the note and a final
// newline.
void appendTextLeftOutNote(std::string& markdown) {
  // The cached text is shared by every page that opens it, so the note is
  // in the service's default language.
  while (!markdown.empty() && markdown.back() == '\n') markdown.pop_back();
  markdown += "\n\n";
  markdown += summaryWordsFor("").TextLeftOut;
  markdown += "\n";
}

// Returns nothing when the entry is missing or no longer valid, and the caller then converts
// again. It reports the final 100 percent itself, so the caller has only to return the record.
std::optional<DocInfo> SummaryService::documentCacheHit(const fs::path& entry_dir, const documentCacheSource& source,
                                                        std::string_view file_name,
                                                        const DocumentParseProgressFunc& progress) const {
  std::optional<DocInfo> cached = loadValidDocumentCache(entry_dir, source);
  if (!cached) return std::nullopt;
  cached->CacheHit = true;
  // An entry is found by the document's bytes and extension, so the stored name may belong to
  // another upload. The record takes this request's name, while MDPath keeps pointing to the file
  // named after the first one.
  cached->FileName = std::string(file_name);
  touchDocumentCacheEntry(entry_dir);
  reportDocumentParse(progress, "cache_hit", 100, "Document cache hit");
  return cached;
}

// Leaves an empty folder for the new entry. Images or a Markdown file of another name left by an
// invalid entry would otherwise mix with the new conversion's files.
base::Status SummaryService::resetDocumentCacheEntry(const fs::path& entry_dir) const {
  // Checked before anything is removed: the id comes from the upload's name.
  if (!pathWithin(documentCacheRoot(), entry_dir)) return base::Err("document cache path is outside document cache");
  std::error_code ignored;
  fs::remove_all(entry_dir, ignored);
  if (base::Status made = base::MakeDirs(entry_dir, 0755); !made) {
    return base::WrapErr(made.error(), "failed to create document cache: {}");
  }
  return base::Ok();
}

// The last step of a conversion, run once the Markdown is on disk. A manifest that cannot be
// written is only logged, since the caller already has the full text; without it the next upload
// of these bytes finds no valid entry and converts again. The logger may be null.
DocInfo SummaryService::finishDocumentCacheEntry(DocInfo doc, const fs::path& entry_dir,
                                                 const documentCacheSource& source,
                                                 const DocumentParseProgressFunc& progress) {
  if (base::Status stored = writeDocumentManifest(entry_dir, doc, source); !stored && logger_ != nullptr) {
    logger_->Warn("failed to write document cache manifest",
                  {{"document_cache_id", doc.DocumentCacheID}, {"error", stored.error().message()}});
  }
  touchDocumentCacheEntry(entry_dir);
  trimDocumentCache(entry_dir);
  reportDocumentParse(progress, "done", 100, "Document parsing complete");
  return doc;
}

// Looks up, converts, then stores. Everything that can fail because of the document itself comes
// before the folder is reset, so an unreadable or blank document leaves the cache folder as it
// was. A road supplies the converter and the wording; the order of steps lives here alone.
base::Result<DocInfo> SummaryService::convertInProcess(const base::Context& ctx, std::string_view file_name,
                                                       std::string_view data, const documentCacheSource& source,
                                                       const inProcessRoad& road,
                                                       const DocumentParseProgressFunc& progress) {
  // Started before the lock and the slot are taken, so ParseMs includes time spent waiting for
  // either.
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = documentCacheRoot();
  const std::string id = documentCacheID(source);
  const fs::path entry_dir = root / id;

  // Reported before the lock is taken, so a request waiting for another one with the same bytes
  // already shows some progress.
  reportDocumentParse(progress, "cache_lookup", 5, road.lookup_message);
  const base::KeyedMutex::Guard entry_lock = lockDocumentCache(id);
  if (std::optional<DocInfo> cached = documentCacheHit(entry_dir, source, file_name, progress)) {
    return std::move(*cached);
  }

  // The conversion takes its turn, and only it: what it holds is this
  // program's memory, while a cache hit costs no more than its read.
  base::Result<inProcessRoad::Converted> converted = [&]() -> base::Result<inProcessRoad::Converted> {
    // The slot belongs to the lambda and is given back as soon as the converter returns, before
    // anything is written to disk. If none is obtained, the call ends with that error and the
    // cache is untouched.
    base::Result<documentParseSlots::Slot> slot = parseSlots_.Acquire(ctx, parseWait_);
    if (!slot) return tl::unexpected(slot.error());
    // Sent only once the slot is held, so a queued request keeps showing the lookup phase. A road
    // with an empty parse_phase skips the report and goes from 5 straight to 90.
    if (!road.parse_phase.empty()) reportDocumentParse(progress, road.parse_phase, 20, road.parse_message);
    return road.convert(file_name, data);
  }();
  if (!converted) return tl::unexpected(converted.error());
  // Must come before the note is added, or a blank text that was cut would look filled and be
  // stored.
  if (base::IsBlank(converted->markdown)) return base::Err("{}", road.blank_message);
  // Added before the file is written and the characters are counted, so the cached Markdown, the
  // returned text and CharCount all include the note.
  if (converted->cut) appendTextLeftOutNote(converted->markdown);

  if (base::Status reset = resetDocumentCacheEntry(entry_dir); !reset) return tl::unexpected(reset.error());

  reportDocumentParse(progress, "write_cache", 90, road.write_message);
  // The file is named after this upload, for example hello.md for hello.py, and later uploads of
  // the same bytes under other names share it.
  const fs::path md_path = entry_dir / safeDocumentMarkdownName(file_name);
  if (base::Status written = base::WriteFileAtomic(md_path, converted->markdown, 0644); !written) {
    return base::WrapErr(written.error(), "failed to write document markdown cache: {}");
  }

  DocInfo doc;
  doc.FileName = std::string(file_name);
  // Moved only now, since the write above still needed the text. From here on it must be read
  // through doc.Markdown, as the count below does.
  doc.Markdown = std::move(converted->markdown);
  doc.MDPath = documentSlashPath(md_path);
  doc.AssetDir = documentSlashPath(entry_dir);
  doc.DocumentCacheID = id;
  doc.PageCount = converted->page_count;
  // Counts characters and not bytes: "一句" followed by a newline is 7 bytes but counts as 3.
  doc.CharCount = static_cast<int>(base::RuneCount(doc.Markdown));
  doc.ParseMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return finishDocumentCacheEntry(std::move(doc), entry_dir, source, progress);
}

// Sets no parse phase, so its progress has only the lookup, write and done steps. The page count
// is fixed at 1, as the converter returns text and a cut flag but no pages.
base::Result<DocInfo> SummaryService::parseDirectTextDocument(const base::Context& ctx, std::string_view file_name,
                                                              std::string_view data,
                                                              const DocumentParseProgressFunc& progress) {
  inProcessRoad road;
  road.lookup_message = "Checking document cache";
  road.write_message = "Writing document Markdown cache";
  road.blank_message = "no extractable text in document";
  road.convert = [](std::string_view name, std::string_view bytes) -> base::Result<inProcessRoad::Converted> {
    bool cut = false;
    base::Result<std::string> markdown = directTextDocumentMarkdown(name, bytes, &cut);
    if (!markdown) return tl::unexpected(markdown.error());
    return inProcessRoad::Converted{std::move(*markdown), 1, cut};
  };
  return convertInProcess(ctx, file_name, data, newDirectTextDocumentCacheSource(file_name, data), road, progress);
}

base::Result<DocInfo> SummaryService::parseEBookDocument(const base::Context& ctx, std::string_view file_name,
                                                         std::string_view data,
                                                         const DocumentParseProgressFunc& progress) {
  documentCacheSource source = newDirectTextDocumentCacheSource(file_name, data);
  // The source starts as the direct-text one, so both parser fields are replaced to give e-books
  // ids of their own. Both are part of the id, which begins doc-v1-ebook-builtin-v1- here;
  // changing the version therefore makes entries stored under the old one miss.
  source.Parser = "ebook";
  source.ParserVersion = "builtin-v1";
  inProcessRoad road;
  road.lookup_message = "Checking ebook cache";
  road.parse_phase = "parse_ebook";
  road.parse_message = "Parsing ebook content";
  road.write_message = "Writing ebook Markdown cache";
  road.blank_message = "no extractable text in ebook";
  road.convert = [](std::string_view name, std::string_view bytes) -> base::Result<inProcessRoad::Converted> {
    base::Result<ebookText> book = ebookDocumentMarkdown(name, bytes);
    if (!book) return tl::unexpected(book.error());
    return inProcessRoad::Converted{std::move(book->markdown), book->page_count, book->cut};
  };
  return convertInProcess(ctx, file_name, data, source, road, progress);
}

// The one road whose reader receives the request's context, besides the wait for a slot, which
// takes it on each road. The parser name is set after the source is built, so the ids begin
// doc-v1-office-builtin-v1-.
base::Result<DocInfo> SummaryService::parseOfficeDocument(const base::Context& ctx, std::string_view file_name,
                                                          std::string_view data,
                                                          const DocumentParseProgressFunc& progress) {
  documentCacheSource source = newDocumentCacheSource(file_name, data, "builtin-v1");
  source.Parser = "office";
  inProcessRoad road;
  road.lookup_message = "Checking document cache";
  road.parse_phase = "parse_document";
  road.parse_message = "Parsing document content";
  road.write_message = "Writing document Markdown cache";
  road.blank_message = "no extractable text in document";
  // The road runs within this call: the request's context lives as long.
  road.convert = [&ctx](std::string_view name, std::string_view bytes) -> base::Result<inProcessRoad::Converted> {
    base::Result<officeText> office = officeDocumentMarkdown(ctx, name, bytes);
    if (!office) return tl::unexpected(office.error());
    return inProcessRoad::Converted{std::move(office->markdown), office->page_count, office->cut};
  };
  return convertInProcess(ctx, file_name, data, source, road, progress);
}

}  // namespace brindell::service::summary
