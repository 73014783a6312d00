/*
 * Turns HTTP requests into calls on a summary service and writes its answers back, either as one
 * JSON body or as server-sent events. A handler first reads its input under size limits, then
 * calls the service through the SummaryRouteService interface, then encodes the result or maps the
 * error to a status and code. In the streaming handlers an sseEmitter stands between the service
 * and the response: the service's progress and a background ping thread both write through it, so
 * its mutex orders them. The ping thread is joined before a handler returns, which keeps the
 * borrowed emitter, writer and request valid for as long as the thread uses them.
 */
#include "api/summary_api.h"

#include "base/file.h"
#include "base/text/text.h"
#include "net/http/middleware.h"
#include "net/http/multipart.h"
#include "service/summary/export.h"
#include "service/summary/records/parse_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace brindell::api {

namespace sm = service::summary;

namespace {

// Goes out as the "code" of a refused request, while kInvalidRequestError below is its broader
// "type"; clients see both in one error body.
constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kInvalidRequestError = "invalid_request_error";
// The numbers repeat kSummaryFileLimit and kSummaryFormLimit as text, so a change to either
// constant must be made here too.
constexpr std::string_view kUploadTooLarge =
    "upload too large: a document may have at most 200 MiB and its form at most 256 MiB";
constexpr std::string_view kPathOnlyFromThePanel =
    "reading a file by its path is allowed only from the panel; upload the file instead";

// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // The loop below indexes both texts by a's length, so unequal lengths have to leave here.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR, which never clears a bit: 'a' ^ 'c' is 0x61 ^ 0x63 = 0x02,
  // and diff stays nonzero however many equal bytes follow. Leaving the loop at the first
  // difference would make the time depend on its position.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Whether r may name a local file: a request made in process (the shell's
// bridge) carries no peer; an HTTP request must come from this machine,
// carry the panel's secret and no origin but the panel's. A page on any
// other origin (a local dev server or notebook included) never may, nor may
// another local user, who does not know the secret.
bool PathAllowed(const net::Request& r, const SummaryPathAccess& access) {
  if (r.remote_ip.empty()) return true;
  // An empty token must be refused before the comparison, since SameSecret("", "") is true and a
  // request with an empty header value would otherwise pass.
  if (!net::IsLoopbackIP(r.remote_ip) || access.token.empty()) return false;
  if (!SameSecret(r.header.Get(kSummaryPathTokenHeader), access.token)) return false;
  const std::string origin = r.header.Get("Origin");
  // A request without an Origin passes once the secret has matched. One that has an Origin must
  // equal a listed entry character for character, so scheme and port count as well.
  return origin.empty() || std::find(access.origins.begin(), access.origins.end(), origin) != access.origins.end();
}

// Lets the handlers depend on the interface rather than on the concrete service. Calls are
// forwarded unchanged, and the shared pointer keeps the service alive as long as the adapter.
class ServiceAdapter final : public SummaryRouteService {
 public:
  explicit ServiceAdapter(std::shared_ptr<sm::SummaryService> s) : s_(std::move(s)) {}
  base::Result<sm::DocInfo> ParseDocument(const base::Context& ctx, std::string_view file_name, std::string_view data,
                                          std::string_view doc_model) override {
    return s_->ParseDocument(ctx, file_name, data, doc_model);
  }
  base::Result<sm::DocInfo> ParseDocumentStream(const base::Context& ctx, std::string_view file_name,
                                                std::string_view data, const sm::DocumentParseProgressFunc& progress,
                                                std::string_view doc_model) override {
    return s_->ParseDocumentStream(ctx, file_name, data, progress, doc_model);
  }
  base::Result<sm::DocInfo> LoadCachedDocument(std::string_view id, std::string_view md_path) override {
    return s_->LoadCachedDocument(id, md_path);
  }
  base::Result<sm::SummaryResponse> Summarize(const base::Context& ctx, const sm::SummaryRequest& req) override {
    return s_->Summarize(ctx, req);
  }
  base::Result<sm::SummaryResponse> SummarizeStream(const base::Context& ctx, sm::ProgressEmitter* emitter,
                                                    const sm::SummaryRequest& req) override {
    return s_->SummarizeStream(ctx, emitter, req);
  }
  base::Result<runtime::LocalModelChoice> AutomaticModel(const base::Context& ctx) override {
    return s_->automaticSummaryModel(ctx);
  }

 private:
  std::shared_ptr<sm::SummaryService> s_;
};

void writeJSONBody(net::ResponseWriter& w, int status, std::string_view json) {
  net::WriteBody(w, status, "application/json; charset=utf-8", json);
}

// The body is {"error": {"message", "type", "code"}}. The parse route builds its own variant in
// parseErrorDetail, with extra fields.
void writeAPIError(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                   std::string_view code) {
  const base::Json body = {{"error", {{"message", message}, {"type", type}, {"code", code}}}};
  writeJSONBody(w, status, base::EncodeJSON(body));
}

// A reader's or decoder's failure: 413 for too much input, 400 otherwise.
void writeBadInput(net::ResponseWriter& w, const base::Error& err, std::string_view prefix = {}) {
  // The decision rests on the error's code, not on its text, so a size failure keeps its 413 even
  // when a prefix is put before the message.
  const bool too_large = base::Is(err, net::kBodyTooLargeCode);
  writeAPIError(w, too_large ? 413 : 400, fmt::format("{}{}", prefix, err.message()), kInvalidRequestError,
                kInvalidRequest);
}

// Call this before the first event is written, because headers cannot change once the response has
// begun. "X-Accel-Buffering: no" asks an nginx proxy to pass events on at once instead of
// collecting them.
void setStreamHeaders(net::ResponseWriter& w) {
  net::Header& h = w.Headers();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

// Carries net::kBodyTooLargeCode whatever the message says; that code is what writeBadInput turns
// into a 413.
base::Error tooLarge(std::string_view message = kUploadTooLarge) {
  return base::Error(std::string(message), std::string(net::kBodyTooLargeCode));
}

// The last element of a "/"-separated name; the name itself when it has none.
std::string lastPathElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Trailing slashes are gone by now, so "docs/a.pdf/" gives "a.pdf". A bare "/" is kept as it is
  // by the size check below, where cutting after the slash would leave an empty name.
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos || name.size() == 1) return std::string(name);
  return std::string(name.substr(slash + 1));
}

// The request's form fields and its "file" part, read under the upload limits.
struct parseForm {
  net::MultipartForm multipart;
  net::Values values;
  // Borrowed from multipart, so it must not be used after the form is gone. Null when there is no
  // "file" part or the body is not multipart.
  const net::FormFile* file = nullptr;
};

base::Result<parseForm> readParseForm(net::Request& r) {
  parseForm out;
  // A declared length over the limit is refused before any of the body is read. A negative length
  // passes this test and is left to the capped reader below.
  if (r.content_length > static_cast<std::int64_t>(kSummaryFormLimit)) return tl::unexpected(tooLarge());
  auto media = net::ParseMediaType(r.header.Get("Content-Type"));
  const std::string type = media ? media->type : "";
  // The body is read through a cap for bodies sent without a length; the
  // server's own reader is put back afterwards, whatever was read.
  std::unique_ptr<net::BodyReader> original = r.TakeBody();
  // LimitBody below needs a reader to refer to, so a request without a body gets an empty one.
  if (!original) original = net::StringBody("");
  // The cap wraps *original by reference, so original has to stay alive until the request gets it
  // back below.
  r.SetBody(net::LimitBody(*original, kSummaryFormLimit));
  base::Status read = base::Ok();
  if (type == "multipart/form-data") {
    net::FormLimits limits;
    limits.max_file_bytes = kSummaryFileLimit;
    if (auto form = net::ParseMultipartForm(r, limits)) {
      out.multipart = std::move(*form);
      // Copied rather than moved, so multipart stays whole; callers look in values whichever
      // encoding the form had.
      out.values = out.multipart.values;
      out.file = out.multipart.File("file");
    } else {
      read = tl::unexpected(form.error());
    }
  } else if (type == "application/x-www-form-urlencoded") {
    // This encoding carries no file part, so file stays null and the caller goes on to "path".
    if (auto values = net::ParseURLEncodedForm(r, 1u << 20)) {
      out.values = std::move(*values);
    } else {
      read = tl::unexpected(values.error());
    }
  }
  // Runs before the error check so that a refused form gives the reader back too; returning
  // earlier would leave the request holding a cap over a reader that is about to be destroyed.
  r.SetBody(std::move(original));
  // A form that cannot be read leaves only an empty "path"; one too large is refused.
  if (!read && base::Is(read.error(), net::kBodyTooLargeCode)) return tl::unexpected(tooLarge());
  return out;
}

// The value of key in obj, matched exactly first and then in any case.
const base::Json* fieldAnyCase(const base::Json& obj, std::string_view key) {
  // With both "Style" and "style" present, "style" wins wherever it stands. If just other
  // spellings are present, the first one in the object's iteration order is taken.
  if (const base::Json* exact = base::FindField(obj, key)) return exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<SummaryRouteService> SummaryRouteServiceOf(std::shared_ptr<sm::SummaryService> service) {
  return std::make_shared<ServiceAdapter>(std::move(service));
}

// ---- The event stream ----

void writeSSE(net::ResponseWriter& w, std::string_view event, std::string_view json) {
  // The blank line ends the event, as in "event: ping\ndata: {}\n\n". A raw line break inside json
  // would cut the data field short, so callers pass encoded JSON on one line. After a failed write
  // there is nothing to flush.
  if (!w.Write(fmt::format("event: {}\ndata: {}\n\n", event, json))) return;
  (void)w.Flush();
}

namespace {

// The error event's payload: extra's keys, then code and message as given.
std::string errorEventJSON(std::string_view code, std::string_view message, const base::Json& extra) {
  base::Json data = base::Json::object();
  // With the default null extra the object starts empty. The two assignments below come after the
  // copy so that they override keys of the same name in extra.
  if (extra.is_object()) data = extra;
  data["code"] = code;
  data["message"] = message;
  return base::EncodeJSON(data);
}

}  // namespace

// Takes no lock itself: handlers call it directly before an emitter exists, and EmitError calls it
// with the mutex held. It sets the content type so that it also works where setStreamHeaders has
// not run.
void summarySSEError(net::ResponseWriter& w, std::string_view code, std::string_view message,
                     const base::Json& extra) {
  w.Headers().Set("Content-Type", "text/event-stream");
  writeSSE(w, "error", errorEventJSON(code, message, extra));
}

void sseEmitter::writeLocked(std::string_view event, std::string_view json) {
  // An event for an ended request is dropped silently, and the caller is not told.
  if (ctx_.Done()) return;
  writeSSE(writer_, event, json);
}

// Payloads are written with their keys ascending; the records inside keep their own order.
void sseEmitter::EmitStepStart(std::string_view step) {
  // OrderedJson keeps insertion order, so the ascending order comes from how this literal is
  // written: "status" sorts before "step". A new key must be put in its sorted place. Encoding
  // happens before the lock is taken, so a large payload does not hold up other writers.
  const base::OrderedJson data = {{"status", "running"}, {"step", step}};
  std::lock_guard lock(mu_);
  writeLocked("step_start", base::EncodeJSON(data));
}

void sseEmitter::EmitStepData(std::string_view step, const base::OrderedJson& partial) {
  // The partial data is a plain map ({"error", "index"}), so its keys are sorted too.
  const base::OrderedJson data = {{"partial", base::OrderedJson(base::Json(partial))}, {"step", step}};
  std::lock_guard lock(mu_);
  writeLocked("step_data", base::EncodeJSON(data));
}

void sseEmitter::EmitStepDone(std::string_view step, const base::OrderedJson& result) {
  // Unlike the partial data above, result is passed through without a detour over base::Json,
  // which would sort its keys and lose the record's own order.
  const base::OrderedJson data = {{"result", result}, {"step", step}};
  std::lock_guard lock(mu_);
  writeLocked("step_done", base::EncodeJSON(data));
}

void sseEmitter::EmitStepError(std::string_view step, const base::Error& err, bool fallback) {
  const base::OrderedJson data = {{"error", err.message()}, {"fallback", fallback}, {"step", step}};
  std::lock_guard lock(mu_);
  writeLocked("step_error", base::EncodeJSON(data));
}

// Shared by the summary and the document result, so one stream carries one "final" of either kind.
void sseEmitter::writeFinal(std::string_view json) {
  std::lock_guard lock(mu_);
  // The context is tested here as well as in writeLocked; without it, finalSent_ would be set for
  // an event that an already ended request had dropped.
  if (finalSent_ || ctx_.Done()) return;
  writeLocked("final", json);
  finalSent_ = true;
}

void sseEmitter::EmitFinal(const sm::SummaryResponse& response) {
  writeFinal(base::EncodeJSON(base::OrderedJson(response)));
}

// Nothing here checks that "final" went out first or that "done" was not sent before; the order is
// up to the caller.
void sseEmitter::EmitDone() {
  std::lock_guard lock(mu_);
  writeLocked("done", "{}");
}

void sseEmitter::EmitDocumentProgress(const sm::DocumentParseProgress& progress) {
  const std::string json = base::EncodeJSON(base::OrderedJson(progress));
  std::lock_guard lock(mu_);
  writeLocked("progress", json);
}

void sseEmitter::EmitDocumentFinal(const sm::DocInfo& doc) { writeFinal(base::EncodeJSON(base::OrderedJson(doc))); }

void sseEmitter::EmitPing() {
  std::lock_guard lock(mu_);
  writeLocked("ping", "{}");
}

// Tests the context itself because summarySSEError bypasses writeLocked. The mutex is not
// recursive, so no method that locks it may be called from inside another one that holds it.
void sseEmitter::EmitError(std::string_view code, std::string_view message, const base::Json& extra) {
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return;
  summarySSEError(writer_, code, message, extra);
}

bool sseEmitter::finalSent() const {
  std::lock_guard lock(mu_);
  return finalSent_;
}

// ---- Reading the requests ----

base::Result<summaryParseInput> readSummaryParseInput(net::Request& r, std::string* doc_model,
                                                      const SummaryPathAccess& access) {
  auto form = readParseForm(r);
  if (!form) return tl::unexpected(form.error());
  *doc_model = net::ValueOf(form->values, "doc_model");
  // An uploaded file wins over "path"; the path field is then not looked at, and no path
  // permission is needed.
  if (const net::FormFile* file = form->file) {
    auto data = file->Content();
    if (!data) return base::WrapErr(data.error(), "read file failed: {}");
    // A client may send a name with directories, such as "reports/may.pdf"; the service gets
    // "may.pdf".
    return summaryParseInput{lastPathElement(file->filename), std::move(*data)};
  }

  const std::string path(base::TrimSpace(net::ValueOf(form->values, "path")));
  if (path.empty()) return base::Err("file or path is required");
  // Comes before stat, so a caller who is refused gets the same answer whether or not the file
  // exists.
  if (!PathAllowed(r, access)) return base::Err("{}", kPathOnlyFromThePanel);
  const std::string cleaned = sm::cleanLocalPath(path);
  // A relative path would be resolved against the server's working directory, which the client
  // does not know.
  if (cleaned.front() != '/') return base::Err("path must be absolute");
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) != 0) {
    return base::WrapErr(base::ErrnoError("stat " + cleaned, errno), "stat path failed: {}");
  }
  // stat follows symbolic links, so a link to a regular file passes. Directories, pipes and
  // devices fail here, before a read that could block or never end.
  if (!S_ISREG(st.st_mode)) return base::Err("path must be a file");
  // Refuses a large file before it is loaded into memory: 200u << 20 is 209,715,200 bytes, and a
  // file of exactly that size is still taken.
  if (static_cast<std::uint64_t>(st.st_size) > kSummaryFileLimit) return tl::unexpected(tooLarge());
  auto data = base::ReadFile(cleaned);
  if (!data) return base::WrapErr(data.error(), "read path failed: {}");
  // The file may have grown between stat and the read, so the bytes actually read are measured
  // again.
  if (data->size() > kSummaryFileLimit) return tl::unexpected(tooLarge());
  return summaryParseInput{lastPathElement(cleaned), std::move(*data)};
}

base::Result<sm::SummaryRequest> decodeSummaryRequest(net::Request& r) {
  // A declared length over the limit fails without reading; the limit passed to ReadBody covers
  // bodies that declare none. Both ways end in the same message and code.
  if (r.content_length > static_cast<std::int64_t>(kSummaryJSONBodyLimit)) {
    return tl::unexpected(tooLarge("request body too large"));
  }
  auto body = r.ReadBody(kSummaryJSONBodyLimit);
  if (!body) {
    if (base::Is(body.error(), net::kBodyTooLargeCode)) return tl::unexpected(tooLarge("request body too large"));
    return tl::unexpected(body.error());
  }
  // Text after the first value is ignored: a body of {"style":"a"} {"style":"b"} is read as style
  // "a".
  const std::string_view first = base::FirstJSONValue(*body);
  if (first.empty()) return base::Err("EOF");
  auto j = base::ParseJSON(first);
  if (!j) return tl::unexpected(j.error());
  sm::SummaryRequest req;
  // A body of null counts as an object without fields and gives a request with its defaults.
  if (j->is_null()) return req;
  if (!j->is_object()) return base::Err("json: cannot read a {} as a summary request", j->type_name());
  // Pairs each JSON key with the member it fills; the pointers lead into req, which therefore has
  // to be declared first. A new text field needs one more row here, and keys without a row are
  // ignored.
  const std::pair<std::string_view, std::string*> fields[] = {{"markdown", &req.Markdown},
                                                              {"style", &req.Style},
                                                              {"length", &req.Length},
                                                              {"focus", &req.Focus},
                                                              {"model_name", &req.ModelName},
                                                              {"language", &req.Language}};
  for (const auto& [key, field] : fields) {
    const base::Json* v = fieldAnyCase(*j, key);
    // A missing or null field keeps its default. Another type is an error, not converted:
    // {"length": 3} fails with "field "length" must be a string, not a number".
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return base::Err("json: field \"{}\" must be a string, not a {}", key, v->type_name());
    *field = v->get<std::string>();
  }
  return req;
}

// ---- The routes ----

SummaryAPI::SummaryAPI(std::shared_ptr<SummaryRouteService> service) : service_(std::move(service)) {}

void SummaryAPI::SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard, net::Middleware local_only) const {
  // The order of the pushes is the order of the chain. An empty local_only or guard is left out,
  // as calling an empty function would throw.
  std::vector<net::Middleware> mw;
  if (local_only) mw.push_back(std::move(local_only));
  if (guard) {
    // The parse routes read a local file by its path and start parser
    // models: another site's page, whose form posts need no preflight, must
    // not make them do either.
    mw.push_back(guard(
        [](net::ResponseWriter& w, int status, std::string_view message) {
          // The guard supplies status and message; this adds the code, "forbidden" for 403 and
          // "unsupported_media_type" for any other status.
          writeAPIError(w, status, message, kInvalidRequestError,
                        status == 403 ? "forbidden" : "unsupported_media_type");
        },
        {"application/json", "multipart/form-data", "application/x-www-form-urlencoded"}));
  }
  net::RouteGroup g = engine.Group("/api/summary", std::move(mw));
  // Makes a route handler from a member function. It captures the raw this pointer and does not
  // extend the object's life.
  auto bind = [this](void (SummaryAPI::*fn)(net::ResponseWriter&, net::Request&) const) {
    return [this, fn](net::ResponseWriter& w, net::Request& r) { (this->*fn)(w, r); };
  };
  g.POST("/parse", bind(&SummaryAPI::Parse));
  g.POST("/parse/stream", bind(&SummaryAPI::ParseStream));
  g.GET("/document-cache/:id", bind(&SummaryAPI::GetDocumentCache));
  g.POST("/summarize", bind(&SummaryAPI::Summarize));
  g.POST("/stream", bind(&SummaryAPI::Stream));
  g.GET("/model", bind(&SummaryAPI::AutomaticModel));
}

namespace {

// The ping task of one stream: ticks until the handler stops it (or the
// request ends), and is joined before the handler returns, whatever way it leaves.
class pingTask {
 public:
  // The derived context ends when the request does or when cancel_ is called, so the thread has
  // two ways to stop.
  pingTask(const base::Context& request, std::chrono::milliseconds interval, sseEmitter& emitter) {
    auto [ctx, cancel] = base::WithCancel(request);
    cancel_ = std::move(cancel);
    // The thread owns its copy of the context but borrows the emitter. WaitFor comes first in the
    // loop, so a stream shorter than one interval, 25 seconds by default, sends no ping at all.
    thread_ = std::thread([ctx = ctx, interval, &emitter] {
      while (!ctx.WaitFor(interval)) emitter.EmitPing();
    });
  }
  ~pingTask() {
    // Cancelling must precede the join; otherwise the join would wait until the request itself
    // ended. Cancelling also wakes the thread from its wait instead of letting the interval run
    // out.
    cancel_();
    thread_.join();
  }
  pingTask(const pingTask&) = delete;
  pingTask& operator=(const pingTask&) = delete;

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

void SummaryAPI::withPings(const net::Request& r, sseEmitter& emitter, const std::function<void()>& work) const {
  // A local object, so its destructor stops the thread after work returns and also when work
  // throws. The emitter must be declared before the call to this method.
  pingTask pings(r.ctx, pingInterval_, emitter);
  work();
}

// Gives the code twice, through *code for the caller's status or event and inside the returned
// object for the client.
base::Json SummaryAPI::parseErrorDetail(const base::Error& err, std::string* code) {
  *code = sm::DocumentParseCodeForError(err);
  base::Json detail = {{"message", err.message()}, {"type", kInvalidRequestError}, {"code", *code}};
  // Errors of this kind know more about the parse. Empty names and null details are left out, so
  // clients must treat these three keys as optional.
  if (const sm::DocumentParseError* parse = sm::AsDocumentParseError(err)) {
    if (!parse->ModelName.empty()) detail["model_name"] = parse->ModelName;
    if (!parse->EngineName.empty()) detail["engine_name"] = parse->EngineName;
    if (!parse->Details.is_null()) detail["details"] = parse->Details;
  }
  return detail;
}

void SummaryAPI::Parse(net::ResponseWriter& w, net::Request& r) const {
  std::string doc_model;
  auto input = readSummaryParseInput(r, &doc_model, pathAccess_);
  if (!input) return writeBadInput(w, input.error());
  auto doc = service_->ParseDocument(r.ctx, input->fileName, input->data, doc_model);
  if (!doc) {
    std::string code;
    base::Json detail = parseErrorDetail(doc.error(), &code);
    // Every conversion slot stayed taken while this one waited: a moment later it may go.
    const bool busy = code == sm::kDocumentParseBusy;
    // Set before writeJSONBody, since headers go out with the body. The value is in seconds.
    if (busy) w.Headers().Set("Retry-After", "5");
    // The code stands at the top level as well as inside "error", giving {"error": {..., "code":
    // X}, "code": X}.
    return writeJSONBody(w, busy ? 503 : 400,
                         base::EncodeJSON(base::Json{{"error", std::move(detail)}, {"code", code}}));
  }
  writeJSONBody(w, 200, base::EncodeJSON(base::OrderedJson(*doc)));
}

void SummaryAPI::ParseStream(net::ResponseWriter& w, net::Request& r) const {
  // Set before the input is read, so bad input is answered with an "error" event and not with the
  // 400 or 413 of the plain route.
  setStreamHeaders(w);
  std::string doc_model;
  auto input = readSummaryParseInput(r, &doc_model, pathAccess_);
  // No ping thread runs yet, so writing without the emitter's lock cannot interleave with another
  // event.
  if (!input) return summarySSEError(w, kInvalidRequest, input.error().message());
  sseEmitter emitter(r.ctx, w);
  // Capturing everything by reference works because withPings runs the function before it returns.
  // A return inside leaves the lambda, after which the pings are still stopped.
  withPings(r, emitter, [&] {
    auto doc = service_->ParseDocumentStream(
        r.ctx, input->fileName, input->data,
        [&emitter](const sm::DocumentParseProgress& p) { emitter.EmitDocumentProgress(p); }, doc_model);
    if (!doc) {
      std::string code;
      const base::Json detail = parseErrorDetail(doc.error(), &code);
      // An error closes the stream in place of "final" and "done"; the return keeps those two from
      // following it.
      return emitter.EmitError(code, doc.error().message(), detail);
    }
    emitter.EmitDocumentFinal(*doc);
    emitter.EmitDone();
  });
}

void SummaryAPI::GetDocumentCache(net::ResponseWriter& w, net::Request& r) const {
  auto doc = service_->LoadCachedDocument(r.Param("id"), r.Query("md_path"));
  // Whatever the reason a cached document could not be loaded, the client gets a 404 with the
  // service's message.
  if (!doc) return writeAPIError(w, 404, doc.error().message(), kInvalidRequestError, "document_cache_not_found");
  writeJSONBody(w, 200, base::EncodeJSON(base::OrderedJson(*doc)));
}

void SummaryAPI::Summarize(net::ResponseWriter& w, net::Request& r) const {
  auto req = decodeSummaryRequest(r);
  if (!req) return writeBadInput(w, req.error(), "invalid request body: ");
  auto got = service_->Summarize(r.ctx, *req);
  // Must be tested before the general failure below, which would turn it into a 500. The 409 tells
  // a client that no local model was available, as opposed to a summary that failed.
  if (!got && base::Is(got.error(), runtime::kNoLocalModelCode)) {
    return writeAPIError(w, 409, got.error().message(), kInvalidRequestError, runtime::kNoLocalModelCode);
  }
  if (!got) return writeAPIError(w, 500, got.error().message(), "server_error", "summary_failed");
  writeJSONBody(w, 200, base::EncodeJSON(base::OrderedJson(*got)));
}

void SummaryAPI::Stream(net::ResponseWriter& w, net::Request& r) const {
  setStreamHeaders(w);
  auto req = decodeSummaryRequest(r);
  if (!req) return summarySSEError(w, kInvalidRequest, "invalid request body: " + req.error().message());
  sseEmitter emitter(r.ctx, w);
  withPings(r, emitter, [&] {
    // The service sends the step events through the emitter while it works; the value it returns
    // is needed here for the fallback below.
    auto got = service_->SummarizeStream(r.ctx, &emitter, *req);
    if (!got) {
      // The status line can no longer tell the two failures apart in a stream, so the distinction
      // that Summarize makes with 409 and 500 is carried by the event's code.
      const bool no_local = base::Is(got.error(), runtime::kNoLocalModelCode);
      return emitter.EmitError(no_local ? runtime::kNoLocalModelCode : "summary_failed", got.error().message());
    }
    // The service has closed the stream itself unless nothing could be written.
    if (!emitter.finalSent()) {
      emitter.EmitFinal(*got);
      emitter.EmitDone();
    }
  });
}

void SummaryAPI::AutomaticModel(net::ResponseWriter& w, net::Request& r) const {
  auto chosen = service_->AutomaticModel(r.ctx);
  if (!chosen && base::Is(chosen.error(), runtime::kNoLocalModelCode)) {
    return writeAPIError(w, 409, chosen.error().message(), kInvalidRequestError, runtime::kNoLocalModelCode);
  }
  if (!chosen) return writeAPIError(w, 500, chosen.error().message(), "server_error", "model_choice_failed");
  // "automatic" and "local" are constants, because this route reports a local model chosen
  // automatically; the name and the running state come from the choice.
  const base::Json body = {
      {"model_name", chosen->Name}, {"automatic", true}, {"local", true}, {"running", chosen->Running}};
  writeJSONBody(w, 200, base::EncodeJSON(body));
}

}  // namespace brindell::api
