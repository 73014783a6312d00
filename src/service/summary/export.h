// The summary export: a finished summary saved by the user as a file, either
// as readable Markdown labelled in Chinese or English, or as JSON that keeps
// the summary and document records as they are, with the time of the
// export. It keeps no state; the web panel reaches it through the front-end
// service "SummaryExportService", which writes the file to a path on this
// machine or hands its content back for the browser to download.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "service/summary/records/records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::shell {
class FrontendService;
}  // namespace brindell::shell

namespace brindell::service::summary {

class SummaryService;

// "json", "markdown" or "md" (both Markdown), in any case and with blanks around.
using SummaryExportFormat = std::string;
inline constexpr std::string_view kSummaryExportJSON = "json";
inline constexpr std::string_view kSummaryExportMarkdown = "markdown";

struct SummaryExportRequest {
  SummaryExportFormat Format;
  std::string Path;    // the target file; must be absolute
  std::string Locale;  // the language of the Markdown labels, stored in a JSON export
  SummaryResponse Result;
  std::optional<summary::DocInfo> DocInfo;  // absent for pasted text
};

struct SummaryExportResult {
  std::string Path;  // the written file's path after cleaning
  std::int64_t Bytes = 0;
};

// An export as the browser saves it: the file's name, its type and its text.
struct SummaryExportFile {
  std::string FileName;
  std::string MimeType;
  std::string Content;
};

// The panel's JSON; keys missing or of another type leave their fields empty.
void from_json(const base::Json& j, SummaryExportRequest& v);
void to_json(base::OrderedJson& j, const SummaryExportResult& v);
// "file_name", "mime_type", "content".
void to_json(base::OrderedJson& j, const SummaryExportFile& v);

// The file content for the format ("json" or "markdown"; an unsupported
// one fails). The JSON export stores at in UTC and the normalised locale,
// and with a locale the service's own texts in its words, as the Markdown.
base::Result<std::string> RenderSummaryExport(const std::optional<DocInfo>& doc, std::string_view format,
                                              const base::Time& at, std::string_view locale,
                                              const SummaryResponse& result);
// The Markdown export, with the labels of locale; the texts the service
// wrote into the summary (its one-liner when the model wrote none, the
// whole-document title) in the words of locale, whatever language they came in.
std::string RenderSummaryMarkdown(const std::optional<DocInfo>& doc, std::string_view locale,
                                  const SummaryResponse& result);

// The texts of a Markdown export in one language.
struct summaryExportLabels {
  std::string PastedText, Metadata, Source, Style, Model, SummaryElapsed, Pages, Characters, ParseElapsed, OCRDone,
      OCRNative, DocumentCache, CacheHit, OneLiner, Detailed, Untitled, Outline, Keywords, Citations, NoPage,
      NoOneLiner, WholeDocument;  // the service's own texts, as in words.h
  std::string PageFormat;  // "{}" stands for the page number
  std::string Page(int page) const;
};
// The Chinese labels for a Chinese locale, else the English ones.
const summaryExportLabels& summaryExportLabelsFor(std::string_view locale);
// True when locale, trimmed and lower-cased, begins with "zh".
bool isChineseSummaryExportLocale(std::string_view locale);
// "" for a blank locale, "zh-CN" for a Chinese one, "en-US" for any other.
std::string normalizeSummaryExportLocale(std::string_view locale);
// "json", "markdown", or "" for an unsupported format.
std::string normalizeSummaryExportFormat(std::string_view format);
// "0 ms" up to 0, "<n> ms" below a second, "<s.ss> s" from then on.
std::string formatSummaryExportMs(std::int64_t ms);
// The first value that is not blank, trimmed; "" when all are.
std::string firstNonEmpty(const std::vector<std::string_view>& values);

// The name a download of the export takes: the document's name without its
// extension, "-summary" and the format's extension ("summary.md" for pasted
// text); characters a file name cannot hold become "_", and a long name is
// cut at a character boundary.
std::string summaryExportFileName(const std::optional<DocInfo>& doc, std::string_view format);
// The export's file for the request's format and locale (its path unused),
// rendered at at; an unsupported format fails as a client's fault.
base::Result<SummaryExportFile> RenderSummaryExportFile(const SummaryExportRequest& req, const base::Time& at);

// path cleaned lexically by the POSIX rules: repeated "/" collapsed, "."
// elements dropped, ".." elements resolved (never above the root), no
// trailing "/"; "" stays "", a relative path stays relative.
std::string cleanLocalPath(std::string_view path);

// The front-end service the web panel calls; forwards to the summary service.
class SummaryExportService {
 public:
  explicit SummaryExportService(std::shared_ptr<SummaryService> service) : service_(std::move(service)) {}
  // Fails with "summary service unavailable" without a summary service.
  base::Result<SummaryExportResult> ExportSummary(const base::Context& ctx, const SummaryExportRequest& req);
  // The export's file for the browser to save, written nowhere; needs no summary service.
  base::Result<SummaryExportFile> ExportSummaryContent(const base::Context& ctx, const SummaryExportRequest& req);

 private:
  std::shared_ptr<SummaryService> service_;
};

// The service as the web panel reaches it ("SummaryExportService", methods
// "ExportSummary" and "ExportSummaryContent").
std::shared_ptr<shell::FrontendService> NewSummaryExportPanelService(std::shared_ptr<SummaryExportService> svc);

}  // namespace brindell::service::summary
