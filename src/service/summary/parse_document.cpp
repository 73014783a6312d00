// SummaryService's document conversion: the road by file name, and the 
// document-parse runtime's road with its reports and coded failures.
#include "base/file.h"
#include "base/text/text.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "net/http/multipart.h"
#include "runtime/contract/capabilities.h"
#include "runtime/options/options.h"
#include "service/summary/convert/bounds.h"
#include "service/summary/convert/direct_text.h"
#include "service/summary/convert/document_parse.h"
#include "service/summary/convert/ebook.h"
#include "service/summary/convert/office.h"
#include "service/summary/records/parse_error.h"
#include "service/summary/service.h"

#include <chrono>

namespace brindell::service::summary {

namespace fs = std::filesystem;

namespace {

// Limit in bytes on how much of an error reply is quoted. A body of 1000 bytes is shown as its
// first 400 and "...", one of exactly 400 is shown whole.
constexpr std::size_t kStatusBodyShown = 400;

// Builds the coded error and returns it as tl::unexpected, so a caller can return it straight from
// a function with any Result type. An empty engine means that the failure came before a runtime
// was involved.
tl::unexpected<base::Error> documentParseFailure(std::string_view code, std::string message, std::string_view model,
                                 std::optional<base::Error> cause, std::string_view engine = {}) {
  DocumentParseError err;
  err.Code = std::string(code);
  err.Message = std::move(message);
  err.ModelName = std::string(model);
  err.EngineName = std::string(engine);
  err.Cause = std::move(cause);
  return tl::unexpected(err.ToError());
}

// The held upload framed as the form's file part, read without a second copy.
class documentFormReader : public runtime::ByteReader {
 public:
  // Owns the framing text but merely views the upload, so the bytes behind data must outlive the
  // reader.
  documentFormReader(std::string head, std::string_view data, std::string tail)
      : head_(std::move(head)), data_(data), tail_(std::move(tail)) {}
  // Counts the framing as well as the upload, because it is sent as the content length of the
  // whole form.
  std::int64_t size() const { return static_cast<std::int64_t>(head_.size() + data_.size() + tail_.size()); }

  // Serves one piece per call, so a read may return fewer than n bytes before the end; 0 marks the
  // end. With a head of 100 bytes and data of 50, offset 120 skips the head, leaves at = 20 and
  // gives up to 30 bytes of data.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::string_view pieces[] = {head_, data_, tail_};
    std::size_t at = offset_;
    for (std::string_view piece : pieces) {
      if (at < piece.size()) {
        const std::size_t k = std::min(n, piece.size() - at);
        std::copy_n(piece.data() + at, k, buf);
        offset_ += k;
        return k;
      }
      // Turns the offset into one relative to the next piece.
      at -= piece.size();
    }
    return std::size_t{0};
  }

 private:
  std::string head_;
  std::string_view data_;
  std::string tail_;
  // Position across all three pieces taken as one stream. It moves forward only, so a reader
  // serves a single pass over the form.
  std::size_t offset_ = 0;
};

}  // namespace

// Passes no progress function, which also makes parseDocument use the plain request even where the
// runtime can stream.
base::Result<DocInfo> SummaryService::ParseDocument(const base::Context& ctx, std::string_view file_name,
                                                    std::string_view data, std::string_view model_name) {
  return parseDocument(ctx, file_name, data, nullptr, model_name);
}

base::Result<DocInfo> SummaryService::ParseDocumentStream(const base::Context& ctx, std::string_view file_name,
                                                          std::string_view data,
                                                          const DocumentParseProgressFunc& progress,
                                                          std::string_view model_name) {
  return parseDocument(ctx, file_name, data, progress, model_name);
}

// Takes the first qualifying model in the manager's listing order, whether it runs or not;
// parseDocument starts it later if needed.
base::Result<std::string> SummaryService::resolveDocumentParseModel() {
  if (!inferenceManager_) return base::Err("inference manager is not configured");
  runtime::ModelFilter filter;
  filter.Installed = true;
  base::Result<std::vector<runtime::ModelInfo>> models = inferenceManager_->Lookup().ListModels(filter);
  if (!models) return tl::unexpected(models.error());
  for (const runtime::ModelInfo& m : *models) {
    // The engine test applies to this automatic choice. A model named in the request skips it and
    // meets the engine at launch.
    if (m.Status == runtime::kInstallStatusInstalled && qualifiesForDocumentParse(m) &&
        containsStringFold(m.InferenceEngines, kDocumentParseEngine)) {
      return m.Name;
    }
  }
  return base::Err("no document-parse model installed; please install and start a document-parse model first");
}

// Asks the engine's own runtime for the state and port. A missing runtime, a failed listing and a
// stopped model all give nullopt, so the caller answers each of them by trying a launch.
std::optional<runtime::ModelRuntimeInfo> SummaryService::runningModelInfoForEngine(const base::Context& ctx,
                                                                                   const std::string& model_name,
                                                                                   const std::string& engine) {
  if (!inferenceManager_) return std::nullopt;
  base::Result<std::shared_ptr<runtime::Runtime>> rt = inferenceManager_->GetRuntime(engine);
  if (!rt || !*rt) return std::nullopt;
  runtime::ModelFilter filter;
  filter.Installed = true;
  filter.InferenceEngine = engine;
  base::Result<std::vector<runtime::ModelInfo>> models = (*rt)->ListModels(ctx, filter);
  if (!models) return std::nullopt;
  for (const runtime::ModelInfo& m : *models) {
    if (m.Name == model_name && m.RuntimeInfo.RunStatus == runtime::kRunStatusRunning) return m.RuntimeInfo;
  }
  return std::nullopt;
}

// Picks the road by file name, then settles the model, looks in the cache, starts the model, sends
// the form and stores the Markdown. The cache comes before the start so that a known document
// needs no running model.
base::Result<DocInfo> SummaryService::parseDocument(const base::Context& ctx, std::string_view file_name,
                                                    std::string_view data, const DocumentParseProgressFunc& progress,
                                                    std::string_view requested_model) {
  // These two roads return before the model name is read, so naming a model has no effect on such
  // files and no manager is needed.
  if (isEBookDocument(file_name)) return parseEBookDocument(ctx, file_name, data, progress);
  if (directTextDocumentLanguage(file_name)) return parseDirectTextDocument(ctx, file_name, data, progress);

  std::string model = base::TrimmedCopy(requested_model);
  // Without a model asked for, an office file the runtime cannot take is
  // converted in process instead.
  const bool office_fallback = model.empty() && isOfficeDocument(file_name);
  // A null manager is let through for the office fallback alone, which returns below before the
  // manager is dereferenced.
  if (!inferenceManager_ && !office_fallback) return base::Err("inference manager is not configured");
  reportDocumentParse(progress, "resolve_model", 2, "Resolving document parser model");
  // Held back rather than returned at once, because an office file can still be converted in
  // process.
  std::optional<base::Error> resolve_error;
  if (model.empty()) {
    base::Result<std::string> resolved = resolveDocumentParseModel();
    if (resolved) {
      model = *resolved;
    } else {
      resolve_error = resolved.error();
    }
  }
  // The null test must stand before GetRuntime. The fallback also covers an installed model whose
  // runtime is absent.
  if (office_fallback &&
      (resolve_error || !inferenceManager_ || !inferenceManager_->GetRuntime(std::string(kDocumentParseEngine)))) {
    return parseOfficeDocument(ctx, file_name, data, progress);
  }
  if (resolve_error) {
    return documentParseFailure(kDocumentParseModelNotInstalled,
                                "document parser model is not installed; please install a document-parse model first",
                                "", resolve_error);
  }

  // A name from the request has not been checked yet, so the record is fetched and tested here for
  // both ways of getting a model.
  base::Result<runtime::ModelInfo> info = inferenceManager_->GetModelInfo(model);
  if (!info) {
    return documentParseFailure(kDocumentParseModelNotInstalled,
                                fmt::format("document-parse model {} is not installed", model), model, info.error());
  }
  if (info->Status != runtime::kInstallStatusInstalled) {
    return documentParseFailure(kDocumentParseModelNotInstalled,
                                fmt::format("document-parse model {} is not installed", model), model, std::nullopt);
  }
  if (!qualifiesForDocumentParse(*info)) return base::Err("model {} does not support document parsing", model);
  reportDocumentParse(progress, "resolve_model", 8, "Document parser model resolved");

  const std::string engine(kDocumentParseEngine);
  base::Result<std::shared_ptr<runtime::Runtime>> rt = inferenceManager_->GetRuntime(engine);
  // A lookup can succeed and still hold a null pointer; in that case there is no error to pass on
  // as the cause.
  if (!rt || !*rt) {
    std::optional<base::Error> cause;
    if (!rt) cause = rt.error();
    return documentParseFailure(kDocumentParseRuntimeNotInstalled, "MinerU runtime is not installed", model, cause,
                                engine);
  }

  // The cache identity comes from the file name, the bytes and the runtime version, so another
  // runtime version gets its own entry. The model name is not among the inputs.
  const documentCacheSource source = newDocumentCacheSource(file_name, data, documentParserRuntimeVersion(rt->get()));
  const std::string id = documentCacheID(source);
  const fs::path root = documentCacheRoot();
  const fs::path entry_dir = root / id;
  reportDocumentParse(progress, "cache_lookup", 9, "Checking document cache");
  // Held until the function returns. A second upload of the same document waits here and then
  // finds the finished entry, which is why the lookup must follow the lock.
  const base::KeyedMutex::Guard entry_lock = lockDocumentCache(id);
  if (std::optional<DocInfo> cached = documentCacheHit(entry_dir, source, file_name, progress)) {
    return std::move(*cached);
  }
  reportDocumentParse(progress, "cache_miss", 10, "Document cache miss; parsing again");

  // Parsing and streaming are optional interfaces of a runtime, found by cast. The plain one is
  // required even when streaming exists, as it serves calls without a progress function.
  auto* servicer = dynamic_cast<runtime::DocumentServicer*>(rt->get());
  auto* stream_servicer = dynamic_cast<runtime::DocumentStreamServicer*>(rt->get());
  if (servicer == nullptr) {
    return documentParseFailure(kDocumentParseRuntimeUnavailable, "MinerU runtime does not support document parsing",
                                model, std::nullopt, engine);
  }
  if (!runningModelInfoForEngine(ctx, model, engine)) {
    reportDocumentParse(progress, "start_runtime", 10, "Starting MinerU document parser");
    runtime::ModelStartOptions options;
    // Fixes the engine, so a model that belongs to another one fails in the launch instead of
    // starting elsewhere.
    options.InferenceEngine = engine;
    base::Result<runtime::ModelRuntimeInfo> launched = inferenceManager_->LaunchModel(ctx, model, &options);
    if (!launched) return tl::unexpected(documentParseStartError(model, launched.error()));
  }
  reportDocumentParse(progress, "start_runtime", 18, "MinerU document parser is ready");
  // Asked again after a launch, since the request needs the port of the instance now running; a
  // port of 0 or less counts as unknown.
  std::optional<runtime::ModelRuntimeInfo> running = runningModelInfoForEngine(ctx, model, engine);
  if (!running || running->Port <= 0) return base::Err("failed to get mineru port for model {}", model);

  // Clears the entry before the runtime is told to write there. Coming after the start, it leaves
  // the entry alone when the start fails.
  if (base::Status reset = resetDocumentCacheEntry(entry_dir); !reset) return tl::unexpected(reset.error());

  const std::string entry_path = documentSlashPath(entry_dir);
  net::MultipartWriter form;
  form.AddField("model", model);
  form.AddField("output_dir", entry_path);
  form.BeginFile("file", file_name, "application/octet-stream");
  // Takes the form text up to where the file's bytes begin. This must happen before Finish, whose
  // text closes the form after those bytes.
  std::string head = form.Take();
  documentFormReader body(std::move(head), data, form.Finish());
  runtime::DocumentParseParams params;
  params.Model = model;
  // The request borrows the reader, which lives on this stack frame until the reply is in.
  params.BodyReader = &body;
  params.ContentLength = body.size();
  params.ContentType = form.ContentType();
  params.OutputDir = entry_path;

  const auto started = std::chrono::steady_clock::now();
  reportDocumentParse(progress, "upload", 22, "Uploading document to MinerU");
  base::Result<runtime::DocumentParseResult> reply;
  if (progress && stream_servicer != nullptr) {
    runtime::DocumentParseStreamHandlers handlers;
    handlers.OnProgress = [&](const runtime::DocumentParseProgress& p) {
      DocumentParseProgress out;
      out.Phase = p.Phase;
      // The runtime reports percent within a phase, and this maps it onto the whole job, between
      // the upload at 22 and the cache write at 90 for the known phases: "render" at 40 becomes
      // 35.
      out.Percent = remapDocumentParsePercent(p.Phase, p.Percent);
      out.Current = p.Current;
      out.Total = p.Total;
      out.Message = p.Message;
      out.FileName = p.FileName;
      out.ElapsedMs = p.ElapsedMs;
      progress(out);
    };
    reply = stream_servicer->ParseDocumentStream(ctx, running->Port, params, handlers);
  } else {
    reply = servicer->ParseDocument(ctx, running->Port, params);
  }
  // Covers a request that got no reply; a reply with a bad status is handled separately below.
  if (!reply) return base::WrapErr(reply.error(), "document parse failed: {}");
  const std::int64_t parse_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  if (reply->StatusCode < 200 || reply->StatusCode > 299) {
    std::string shown = reply->Body.size() > kStatusBodyShown ? reply->Body.substr(0, kStatusBodyShown) + "..."
                                                               : reply->Body;
    return base::Err("document parse returned status {}: {}", reply->StatusCode, shown);
  }
  extractedMarkdown extracted = extractMarkdownFromBody(reply->ContentType, reply->Body);
  // Tested before anything is written, so a document without text leaves no Markdown in the cache.
  if (base::IsBlank(extracted.text)) return base::Err("{}", kNoExtractableTextMessage);
  // The kept text is a prefix, so shrinking the string in place is enough. The note goes on after
  // the cut, as the resize would otherwise drop it.
  if (auto [kept, cut] = boundDocumentText(extracted.text); cut) {
    extracted.text.resize(kept.size());
    appendTextLeftOutNote(extracted.text);
  }

  reportDocumentParse(progress, "write_cache", 90, "Writing document Markdown cache");
  const fs::path md_path = entry_dir / safeDocumentMarkdownName(file_name);
  // Stores the bounded text with its note, so what is cached equals what this call returns.
  if (base::Status written = base::WriteFileAtomic(md_path, extracted.text, 0644); !written) {
    return base::WrapErr(written.error(), "failed to write document markdown cache: {}");
  }
  reportDocumentParse(progress, "scan_assets", 95, "Scanning document assets");

  DocInfo doc;
  doc.FileName = std::string(file_name);
  // Assets and character count are read from the text before it is moved into doc.Markdown below.
  // The count is in runes, not bytes, and includes the note about text left out.
  doc.Assets = collectDocumentAssets(extracted.text, entry_dir);
  doc.CharCount = static_cast<int>(base::RuneCount(extracted.text));
  doc.OCRDone = isOCRContentType(reply->ContentType, reply->Body);
  doc.Markdown = std::move(extracted.text);
  doc.MDPath = documentSlashPath(md_path);
  doc.AssetDir = entry_path;
  doc.DocumentCacheID = id;
  doc.PageCount = extracted.page_count;
  // Spans the request to the runtime alone, without the model's start or the cache work.
  doc.ParseMs = parse_ms;
  // Still runs under entry_lock, so a waiting upload of the same document sees the entry after
  // this step.
  return finishDocumentCacheEntry(std::move(doc), entry_dir, source, progress);
}

}  // namespace brindell::service::summary
