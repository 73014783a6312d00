// SummaryService: the one object of document summarisation. It turns an
// uploaded document into Markdown (converting it in process or through the
// document-parse runtime) and keeps every result in the document cache under
// the content's hash, so the same bytes are never converted twice; the
// summarisation itself builds on the same object. The desktop start-up builds
// it once; every HTTP request shares it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/keyed_mutex.h"
#include "base/text/time.h"
#include "runtime/contract/types.h"
#include "runtime/local_choice.h"
#include "service/summary/convert/cache.h"
#include "service/summary/parse_slots.h"
#include "service/summary/records/records.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::config {
class ConfigInterface;
}  // namespace brindell::config
namespace brindell::logger {
class Logger;
}  // namespace brindell::logger
namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::service::summary {

class ProgressEmitter;
class SummaryJSONClient;
struct SummaryExportRequest;
struct SummaryExportResult;
class SummaryStageCaller;

// Receives each progress report of a conversion, on the converting thread.
using DocumentParseProgressFunc = std::function<void(const DocumentParseProgress&)>;

// Hands one report with only its phase, percent and message to progress, when there is one.
void reportDocumentParse(const DocumentParseProgressFunc& progress, std::string_view phase, int percent,
                         std::string_view message);

// Ends a text cut at the bound with the note that the rest was left out.
void appendTextLeftOutNote(std::string& markdown);

// How one in-process converter differs from the others: its progress texts,
// its failure for a blank result, and the conversion itself.
struct inProcessRoad {
  // The Markdown and the page (or chapter) count of the file.
  struct Converted {
    std::string markdown;
    int page_count = 1;
    bool cut = false;  // the file held more text than the bound lets be taken
  };
  std::string lookup_message;  // "cache_lookup"
  std::string parse_phase;     // reported before converting when not empty
  std::string parse_message;
  std::string write_message;  // "write_cache"
  std::string blank_message;  // the error of a blank result
  std::function<base::Result<Converted>(std::string_view file_name, std::string_view data)> convert;
};

// The document cache's size in all: 64 documents at the text bound, and
// hundreds of ordinary ones.
inline constexpr std::uint64_t kDocumentCacheLimit = 256u << 20;

class SummaryService {
 public:
  // data_dir: the user's data folder with forward slashes (may be empty).
  // logger, config, inference_manager and json_client may each be null.
  SummaryService(std::string data_dir, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<config::ConfigInterface> config,
                 std::shared_ptr<manager::InferenceManager> inference_manager,
                 std::shared_ptr<SummaryJSONClient> json_client, PipelineConfig pipeline_cfg);
  ~SummaryService();
  SummaryService(const SummaryService&) = delete;
  SummaryService& operator=(const SummaryService&) = delete;

  // Where the program's own API is served at the moment of asking; its
  // calls (and the JSON client's) ask at each call, so a moved server is
  // followed. Without it, the configured port. Set before the first call.
  void SetLocalAPIAddress(std::function<std::string()> address);

  // Re-opens a cached parse by its entry id, or by a Markdown path inside the
  // cache when the id is blank; every path it reads lies inside the cache root.
  base::Result<DocInfo> LoadCachedDocument(std::string_view cache_id, std::string_view md_path_hint) const;

  // ---- Document conversion ----
  // The file's Markdown: e-books and text files in process, every other file
  // through the document-parse runtime (model_name, trimmed, or the first
  // installed one), an office file in process when no model was asked for
  // and the runtime cannot take it (see convert/document_parse.h).
  base::Result<DocInfo> ParseDocument(const base::Context& ctx, std::string_view file_name, std::string_view data,
                                      std::string_view model_name);
  // The same, reporting each step to progress.
  base::Result<DocInfo> ParseDocumentStream(const base::Context& ctx, std::string_view file_name,
                                            std::string_view data, const DocumentParseProgressFunc& progress,
                                            std::string_view model_name);
  base::Result<DocInfo> parseDocument(const base::Context& ctx, std::string_view file_name, std::string_view data,
                                      const DocumentParseProgressFunc& progress, std::string_view model_name);
  // The first installed model, by the manager's order, that parses documents on "mineru".
  base::Result<std::string> resolveDocumentParseModel();
  // The model's runtime state when it runs on that engine; any failed lookup is nothing.
  std::optional<runtime::ModelRuntimeInfo> runningModelInfoForEngine(const base::Context& ctx,
                                                                     const std::string& model_name,
                                                                     const std::string& engine);

  // ---- The cache, for the converters ----
  // The configured cache folder's "documents", else the data folder's
  // "cache/documents", else the user cache folder's "brindell/documents",
  // else the temporary folder's; computed afresh each time.
  std::filesystem::path documentCacheRoot() const;
  // Holds the entry's lock until the returned lock goes; waits uninterrupted.
  base::KeyedMutex::Guard lockDocumentCache(const std::string& cache_id);
  // The entry's document when it is valid for source; nothing otherwise. A
  // Markdown file past the text bound (an entry of an earlier run) is invalid.
  std::optional<DocInfo> loadValidDocumentCache(const std::filesystem::path& entry_dir,
                                                const documentCacheSource& source) const;
  // The most bytes the cache's entries may hold together; the oldest used
  // go first. Set before use (tests make it small).
  void setDocumentCacheLimit(std::uint64_t bytes) { documentCacheLimit_ = bytes; }
  // The time an entry counts as used at (tests give a fake one).
  void setDocumentCacheClock(std::function<base::Time()> now) { documentCacheNow_ = std::move(now); }
  // The slots of in-process conversions, and how long one waits for a slot.
  documentParseSlots& parseSlots() { return parseSlots_; }
  void setDocumentParseWait(std::chrono::milliseconds wait) { parseWait_ = wait; }
  // Marks the entry as used now: its manifest's modification time.
  void touchDocumentCacheEntry(const std::filesystem::path& entry_dir) const;
  // Removes the least recently used entries, never keep nor one a
  // conversion holds, until the cache is within its limit.
  void trimDocumentCache(const std::filesystem::path& keep) const;

  // ---- In-process conversion ----
  // Plain text, Markdown and source code (see convert/direct_text.h).
  base::Result<DocInfo> parseDirectTextDocument(const base::Context& ctx, std::string_view file_name,
                                                std::string_view data, const DocumentParseProgressFunc& progress);
  // EPUB and FB2 books (see convert/ebook.h).
  base::Result<DocInfo> parseEBookDocument(const base::Context& ctx, std::string_view file_name, std::string_view data,
                                           const DocumentParseProgressFunc& progress);
  // PDF, DOCX and XLSX files without the document-parse runtime (see convert/office.h).
  base::Result<DocInfo> parseOfficeDocument(const base::Context& ctx, std::string_view file_name, std::string_view data,
                                            const DocumentParseProgressFunc& progress);
  // The entry's document for this request (CacheHit, this file name), with
  // the "cache_hit" report, when the entry is valid for source.
  std::optional<DocInfo> documentCacheHit(const std::filesystem::path& entry_dir, const documentCacheSource& source,
                                          std::string_view file_name, const DocumentParseProgressFunc& progress) const;
  // The entry folder emptied and made again, once it is known to lie inside the cache.
  base::Status resetDocumentCacheEntry(const std::filesystem::path& entry_dir) const;
  // Writes the manifest (a failure is only logged), reports "done" and returns doc.
  DocInfo finishDocumentCacheEntry(DocInfo doc, const std::filesystem::path& entry_dir,
                                   const documentCacheSource& source, const DocumentParseProgressFunc& progress);
  // The steps every in-process road shares: cache lookup under the entry's
  // lock, conversion in one of the parse slots (waiting as long as ctx
  // lasts), entry rebuild, manifest and progress reports.
  base::Result<DocInfo> convertInProcess(const base::Context& ctx, std::string_view file_name, std::string_view data,
                                         const documentCacheSource& source, const inProcessRoad& road,
                                         const DocumentParseProgressFunc& progress);

  // ---- Summarisation ----
  // The staged pipeline (see pipeline.h) when the service has a JSON client,
  // else the single-call road.
  base::Result<SummaryResponse> Summarize(const base::Context& ctx, const SummaryRequest& req);
  // The same, reporting to emitter (may be null): every step of the
  // pipeline, or only the final response and the end of a single call that
  // succeeded.
  base::Result<SummaryResponse> SummarizeStream(const base::Context& ctx, ProgressEmitter* emitter,
                                                const SummaryRequest& req);
  // One pipeline run over caller (null: every stage call fails) with this
  // service's logger.
  base::Result<SummaryResponse> RunPipeline(const base::Context& ctx, std::shared_ptr<SummaryStageCaller> caller,
                                            ProgressEmitter* emitter, PipelineConfig cfg, const SummaryRequest& req);
  // The chat model a summary runs on when the request names none (see model_choice.h).
  base::Result<std::string> resolveSummaryModel(const base::Context& ctx);
  // The same choice with whether that model already runs; starts nothing, so
  // the panel can say which model a summary will use before it sends.
  base::Result<runtime::LocalModelChoice> automaticSummaryModel(const base::Context& ctx);
  // Starts model_name unless it runs.
  base::Status ensureChatModelRunning(const base::Context& ctx, std::string_view model_name);
  // The application's own OpenAI-compatible API as served now: the local
  // API address's answer, else "http://127.0.0.1:<api port>/v1".
  std::string localOpenAIBaseURL() const;
  // The whole summary in one chat completion to the local API, without step
  // progress or metrics (see legacy.cpp).
  base::Result<SummaryResponse> summarizeLegacy(const base::Context& ctx, std::string_view markdown,
                                                std::string_view style, std::string_view length,
                                                std::string_view focus, std::string_view model_name);

  // ---- Export (see export.h) ----
  // Validates the format and the path, renders the file and writes it
  // through an atomic replace, making the missing folders.
  base::Result<SummaryExportResult> ExportSummary(const SummaryExportRequest& req) const;

  const std::string& dataDir() const { return dataDir_; }
  const PipelineConfig& pipelineCfg() const { return pipelineCfg_; }
  const std::shared_ptr<manager::InferenceManager>& inferenceManager() const { return inferenceManager_; }
  const std::shared_ptr<SummaryJSONClient>& jsonClient() const { return jsonClient_; }

 private:
  std::string dataDir_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<config::ConfigInterface> config_;
  std::shared_ptr<manager::InferenceManager> inferenceManager_;
  std::shared_ptr<SummaryJSONClient> jsonClient_;
  std::function<std::string()> localAPI_;  // may be empty
  PipelineConfig pipelineCfg_;

  mutable base::KeyedMutex documentCacheLocks_;  // one per cache entry being read or written
  std::uint64_t documentCacheLimit_ = kDocumentCacheLimit;
  std::function<base::Time()> documentCacheNow_ = [] { return base::Time::Now(); };
  mutable std::mutex documentCacheTrimMu_;  // one trim at a time
  documentParseSlots parseSlots_;
  std::chrono::milliseconds parseWait_ = kDocumentParseWait;
};

}  // namespace brindell::service::summary
