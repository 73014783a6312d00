// SummaryAPI: document summarisation on the local HTTP server. Five routes
// under "/api/summary" parse a document into Markdown, reload a cached
// parse and summarise Markdown, each either as one JSON answer or as a
// stream of server-sent events with the progress of the work; a sixth says
// which model a summary that names none would use. The web panel uses the
// streams; other local programs the whole answers.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "net/http/http.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "runtime/local_choice.h"
#include "service/summary/records/emitter.h"
#include "service/summary/records/records.h"
#include "service/summary/service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api {

// The largest file a parse route takes, uploaded or named by "path" (the
// MinerU-compatible route's file limit), and the largest form around it.
inline constexpr std::uint64_t kSummaryFileLimit = 200u << 20;
inline constexpr std::uint64_t kSummaryFormLimit = 256u << 20;
// The largest JSON body of the summary routes: the API's request limit.
inline constexpr std::size_t kSummaryJSONBodyLimit = 256u << 20;
// How often a quiet stream says it is still alive.
inline constexpr std::chrono::milliseconds kSummaryPingInterval{25000};

// What the routes need of the summary service.
class SummaryRouteService {
 public:
  virtual ~SummaryRouteService() = default;
  virtual base::Result<service::summary::DocInfo> ParseDocument(const base::Context& ctx, std::string_view file_name,
                                                                std::string_view data, std::string_view doc_model) = 0;
  virtual base::Result<service::summary::DocInfo> ParseDocumentStream(
      const base::Context& ctx, std::string_view file_name, std::string_view data,
      const service::summary::DocumentParseProgressFunc& progress, std::string_view doc_model) = 0;
  virtual base::Result<service::summary::DocInfo> LoadCachedDocument(std::string_view id, std::string_view md_path) = 0;
  virtual base::Result<service::summary::SummaryResponse> Summarize(const base::Context& ctx,
                                                                    const service::summary::SummaryRequest& req) = 0;
  // On success the service has written "final" and "done" through emitter itself.
  virtual base::Result<service::summary::SummaryResponse> SummarizeStream(
      const base::Context& ctx, service::summary::ProgressEmitter* emitter,
      const service::summary::SummaryRequest& req) = 0;
  // The model a summary that names none would use; starts nothing.
  virtual base::Result<runtime::LocalModelChoice> AutomaticModel(const base::Context& ctx) = 0;
};

// The program's SummaryService seen through SummaryRouteService.
std::shared_ptr<SummaryRouteService> SummaryRouteServiceOf(std::shared_ptr<service::summary::SummaryService> service);

// The event stream of one request. Every event is written whole under one
// lock (the service's section tasks and the ping task write at once),
// flushed at once, and never after the request's context has ended; a
// second "final" is dropped.
class sseEmitter final : public service::summary::ProgressEmitter {
 public:
  sseEmitter(const base::Context& ctx, net::ResponseWriter& w) : ctx_(ctx), writer_(w) {}

  void EmitStepStart(std::string_view step) override;
  void EmitStepData(std::string_view step, const base::OrderedJson& partial) override;
  void EmitStepDone(std::string_view step, const base::OrderedJson& result) override;
  void EmitStepError(std::string_view step, const base::Error& err, bool fallback) override;
  void EmitFinal(const service::summary::SummaryResponse& response) override;
  void EmitDone() override;
  void EmitDocumentProgress(const service::summary::DocumentParseProgress& progress);
  void EmitDocumentFinal(const service::summary::DocInfo& doc);
  void EmitPing();
  // The closing "error" event (see summarySSEError), under the same lock.
  void EmitError(std::string_view code, std::string_view message, const base::Json& extra = nullptr);

  // True once a "final" event has been written.
  bool finalSent() const;

 private:
  // Writes one event unless the request has ended; mu_ must be held.
  void writeLocked(std::string_view event, std::string_view json);
  // Writes the "final" event unless one was written or the request has ended.
  void writeFinal(std::string_view json);

  const base::Context ctx_;
  net::ResponseWriter& writer_;
  mutable std::mutex mu_;  // serialises every write to writer_ and guards finalSent_
  bool finalSent_ = false;
};

// "event: <event>\ndata: <json>\n\n" (json is one line), then a flush.
void writeSSE(net::ResponseWriter& w, std::string_view event, std::string_view json);
// The "error" event: {"code", "message"} with the keys of the object extra
// merged in (code and message always carry the given values), keys ascending.
void summarySSEError(net::ResponseWriter& w, std::string_view code, std::string_view message,
                     const base::Json& extra = nullptr);

// The header that carries the panel's secret on a parse request that names
// a local file by "path".
inline constexpr const char* kSummaryPathTokenHeader = "X-Brindell-Path-Token";

// Who may name a local file by "path": the shell's bridge (a request made in
// process, with no peer) and the panel, which alone holds token; never a
// page of another origin, nor a peer on the network.
struct SummaryPathAccess {
  std::string token;                 // empty: no HTTP client may
  std::vector<std::string> origins;  // the panel's origins, the only ones a request with the token may carry
};

// What a parse route reads: the document's name and bytes.
struct summaryParseInput {
  std::string fileName;
  std::string data;
};
// The document of a parse request, with its "doc_model" in *doc_model: the
// "file" part, else the local file named by "path" (only for those access
// admits). Bad input fails with its message; too much of it fails with
// net::kBodyTooLargeCode before anything is parsed.
base::Result<summaryParseInput> readSummaryParseInput(net::Request& r, std::string* doc_model,
                                                      const SummaryPathAccess& access = {});
// The first JSON value of the body as a SummaryRequest (keys matched in any
// case); fails with the decoder's message ("EOF" for an empty body).
base::Result<service::summary::SummaryRequest> decodeSummaryRequest(net::Request& r);

class SummaryAPI {
 public:
  explicit SummaryAPI(std::shared_ptr<SummaryRouteService> service);
  explicit SummaryAPI(std::shared_ptr<service::summary::SummaryService> service)
      : SummaryAPI(SummaryRouteServiceOf(std::move(service))) {}

  // Mounts the routes under "/api/summary"; they refer to this object, which
  // must outlive the engine. local_only, when given, stands first (the
  // management routes' rule: with LAN access on, loopback peers only, for
  // the parse routes start any installed model); guard, when given, next
  // (the API's cross-site guard: other sites' pages are refused).
  void SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard = {},
                   net::Middleware local_only = nullptr) const;

  // Who may name a local file by "path"; set before serving.
  void SetPathAccess(SummaryPathAccess access) { pathAccess_ = std::move(access); }

  // POST "/parse": the DocInfo, or the parse error body.
  void Parse(net::ResponseWriter& w, net::Request& r) const;
  // POST "/parse/stream": "progress"..., "final", "done", or one "error".
  void ParseStream(net::ResponseWriter& w, net::Request& r) const;
  // GET "/document-cache/:id?md_path=": the cached DocInfo, or 404.
  void GetDocumentCache(net::ResponseWriter& w, net::Request& r) const;
  // POST "/summarize": the SummaryResponse.
  void Summarize(net::ResponseWriter& w, net::Request& r) const;
  // POST "/stream": the steps, "final", "done", or one "error".
  void Stream(net::ResponseWriter& w, net::Request& r) const;
  // GET /model: {"model_name", "automatic": true, "local": true, "running"},
  // or 409 "no_local_model" when no local model could take the summary.
  void AutomaticModel(net::ResponseWriter& w, net::Request& r) const;

  // The ping interval of the streams (tests shorten it); set before serving.
  void SetPingInterval(std::chrono::milliseconds d) { pingInterval_ = d; }

 private:
  // Runs work with the ping task beside it; the task is stopped and joined
  // before this returns.
  void withPings(const net::Request& r, sseEmitter& emitter, const std::function<void()>& work) const;
  // The parse route's error body, or the stream's error event, for err.
  static base::Json parseErrorDetail(const base::Error& err, std::string* code);

  std::shared_ptr<SummaryRouteService> service_;
  std::chrono::milliseconds pingInterval_ = kSummaryPingInterval;
  SummaryPathAccess pathAccess_;
};

}  // namespace brindell::api
