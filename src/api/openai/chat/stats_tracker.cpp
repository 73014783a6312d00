/*
 * Turns a request into a single usage event. A tracker takes its id and start time when built, and
 * the first of its record calls builds the event, fills in counts and timings from the answer's
 * bytes and hands it to the recorder. Two wrappers supply those bytes: a response writer whose
 * status and body the middleware reads after the handler, and a stream reader that marks the first
 * token and records at the end, on an error or on an early close. The remaining functions read
 * error classes, counts and request parameters from JSON, event streams and forms, and turn
 * missing or malformed input into zero, empty or null values, so that statistics do not fail a
 * request.
 */
#include "api/openai/chat/stats_tracker.h"

#include "runtime/contract/chat_rewrite.h"
#include "api/openai/shared/body_limits.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "net/http/multipart.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstring>
#include <sstream>

namespace brindell::api::openai {

namespace {

// Truncates, so 1,999,999 ns is 1 ms.
std::int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A missing member reads as 0, the same as a real 0; applyTimingStats takes 0 to mean that a count
// is not known yet.
std::int64_t MemberInt(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  return v ? runtime::intFromAny(*v) : 0;
}

double FloatMember(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  return v ? floatFromAny(*v) : 0;
}

// The trimmed text of a member that is non-blank text, else "".
std::string NonBlankText(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

}  // namespace

std::string newStatsRequestID() {
  // The id names a usage event and guards nothing: a process-wide sequence
  // over a seed taken once from the system's source spares every request a
  // call into it. A per-thread seed would not: the server's threads come and
  // go with the load, and OpenSSL sets up its generator anew on each
  // thread's first call (tens of microseconds before the first token).
  static const std::uint64_t seed = [] {
    std::uint64_t v = 0;
    const std::string bytes = base::RandomBytes(sizeof v);
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }();
  static std::atomic<std::uint64_t> sequence{0};
  // splitmix64 of distinct states: distinct, well-spread outputs.
  auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  // Relaxed order is enough: each caller needs a different n, and no other data is passed between
  // threads through the counter.
  const std::uint64_t n = sequence.fetch_add(1, std::memory_order_relaxed);
  // The multiplier is odd, so seed plus its multiple differs for every n until n itself wraps at
  // 2^64. An even one would repeat sooner and break the uniqueness of the ids.
  const std::uint64_t a = mix(seed + n * 0x9E3779B97F4A7C15ull);
  const std::uint64_t b = mix(~seed - n * 0x9E3779B97F4A7C15ull);
  // All 8 bytes of a and 4 of b make 24 hexadecimal digits, so an id has 27 characters with its
  // prefix. Uniqueness within the process rests on a being kept whole.
  std::string raw(12, '\0');
  std::memcpy(raw.data(), &a, 8);
  std::memcpy(raw.data() + 8, &b, 4);
  return "ms-" + base::HexEncode(raw);
}

statsTracker::statsTracker(const StatsSource* api, net::ResponseWriter* w, std::string_view model,
                           std::string capability, bool stream, base::Json params)
    : api_(api),
      request_id_(newStatsRequestID()),
      started_at_(base::Time::Now()),
      model_(base::TrimSpace(model)),
      capability_(std::move(capability)),
      stream_(stream),
      params_(std::move(params)) {
  // Set at construction because a header can no longer be added once the response head is sent;
  // the tracker must therefore be built before the handler writes.
  if (w != nullptr) w->Headers().Set(kModelStatsIDHeader, request_id_);
  refreshModelMeta();
}

// Leaves meta_read_for_ alone, so the next refreshModelMeta sees another name there and reads the
// catalogue again.
void statsTracker::setModel(std::string_view model) { model_ = std::string(base::TrimSpace(model)); }

// Runs at construction and again in record. The catalogue entry is looked up once per model name,
// or not at all when the caller passes it in.
void statsTracker::refreshModelMeta(const runtime::ModelInfo* known) {
  if (api_ == nullptr || !api_->inferenceManager() || model_.empty()) return;
  manager::InferenceManager& mgr = *api_->inferenceManager();
  if (known != nullptr) {
    setCatalogMeta(*known);
  } else if (meta_read_for_ != model_) {
    if (auto info = mgr.GetModelInfo(model_)) setCatalogMeta(*info);
  }
  // Asked on every call, since the instance may have started after the tracker was built. What the
  // instance reports replaces the catalogue's values, but its empty fields leave them standing.
  if (auto rt = mgr.GetModelRuntimeInfo(model_)) {
    if (!rt->InferenceEngine.empty()) runtime_ = rt->InferenceEngine;
    if (!rt->LlamaCppVariant.empty()) variant_id_ = rt->LlamaCppVariant;
  }
}

void statsTracker::setCatalogMeta(const runtime::ModelInfo& known) {
  model_type_ = known.Type;
  // Fills gaps only, so that a value already taken from a live instance is not overwritten by the
  // catalogue.
  if (runtime_.empty()) runtime_ = known.RuntimeInfo.InferenceEngine;
  if (variant_id_.empty()) variant_id_ = known.RuntimeInfo.LlamaCppVariant;
  // Set only after a successful lookup; a model that was not found is looked up again at the next
  // refresh.
  meta_read_for_ = model_;
}

void statsTracker::markAutoStarted() { auto_start_ = true; }

// Only the first non-zero time counts, so callers may call this for every piece they read. The
// lock is the one record takes to read the value.
void statsTracker::markFirstToken(base::Time t) {
  if (t.IsZero()) return;
  std::lock_guard lock(mu_);
  if (first_token_.IsZero()) first_token_ = t;
}

// The first call wins and later ones return silently, so overlapping paths, such as a read error
// followed by a close, still give one event.
void statsTracker::record(const base::Context& ctx, std::string_view outcome, int status, std::string_view bytes,
                          std::string_view error_type, std::string_view error_stage) {
  base::Time first_token;
  {
    std::lock_guard lock(mu_);
    if (recorded_) return;
    // Claimed under the lock and before the slow work, so that two threads cannot both get past
    // the check; the recorder is then called without the lock held.
    recorded_ = true;
    first_token = first_token_;
  }
  // Without a recorder there is nobody to give the event to.
  if (api_ == nullptr || !api_->stats()) return;
  refreshModelMeta();
  Event e;
  e.RequestID = request_id_;
  e.StartedAt = started_at_;
  e.EndedAt = base::Time::Now();
  e.Model = model_;
  e.ModelType = model_type_;
  e.Runtime = runtime_;
  e.VariantID = variant_id_;
  e.Capability = capability_;
  e.Entrypoint = entrypoint_;
  e.Status = std::string(outcome);
  e.Stream = stream_;
  e.AutoStarted = auto_start_;
  e.HTTPStatus = status;
  e.ErrorType = std::string(error_type);
  e.ErrorStage = std::string(error_stage);
  e.Params = params_;
  e.DurationMS = WholeMillis(e.EndedAt.Sub(e.StartedAt));
  // The time to the first token is left at its default when no token was seen or the clock gives
  // no positive difference. A start at 10.000 s and a token at 10.250 s give 250.
  if (!first_token.IsZero() && first_token.Sub(started_at_).count() > 0) {
    e.TTFTMS = WholeMillis(first_token.Sub(started_at_));
  }
  enrichStatsFromOpenAIJSON(e, bytes);
  // Both readers run for a stream, because a streamed request may be answered with a plain JSON
  // object. On a real event stream the first one returns early, as the text does not begin with a
  // brace.
  if (stream_) enrichStatsFromOpenAIStream(e, bytes);
  // The client may be gone already; the event is still kept.
  (void)api_->stats()->Record(base::WithoutCancel(ctx), e);
}

void statsTracker::recordSuccess(const base::Context& ctx, int status, std::string_view bytes) {
  record(ctx, "succeeded", status, bytes);
}

// The class comes from the body's error object if it has one, else from the status: 503 without a
// usable body gives "http_503". With neither, the type stays empty.
void statsTracker::recordFailure(const base::Context& ctx, int status, std::string_view bytes,
                                 std::string_view stage) {
  std::string type = errorTypeFromBody(bytes);
  if (type.empty() && status > 0) type = "http_" + std::to_string(status);
  record(ctx, "failed", status, bytes, type, stage);
}

void statsTracker::recordError(const base::Context& ctx, const base::Error* err, std::string_view stage) {
  // Either sign is enough: a read that fails with some other code after the request's context was
  // cancelled still counts as cancelled, not failed.
  const bool canceled = (err != nullptr && base::Is(*err, base::kCanceledCode)) ||
                        (ctx.Done() && ctx.Err().error().code() == base::kCanceledCode);
  std::string outcome = canceled ? "canceled" : "failed";
  std::string type = canceled ? "context_canceled" : "error";
  // The message decides the type even for a cancelled request; "context_canceled" and "error"
  // remain only when no error was passed.
  if (err != nullptr) type = errorClass(err->message());
  // Status 0 and no bytes: an event recorded this way carries no HTTP status and no token counts.
  record(ctx, outcome, 0, {}, type, stage);
}

// ---- wrappers ----

void statsResponseWriter::WriteHeader(int status) {
  status_ = status;
  net::ResponseWriterWrapper::WriteHeader(status);
}

base::Status statsResponseWriter::Write(std::string_view data) {
  if (!data.empty()) {
    if (first_write_at_.IsZero()) first_write_at_ = base::Time::Now();
    // The size is checked before appending, so the copy can pass the limit by the rest of one
    // write. Only the copy stops growing; the client still gets all data.
    if (body_.size() < kStatsCaptureLimit) body_.append(data);
  }
  return net::ResponseWriterWrapper::Write(data);
}

// Passes data through while keeping a copy for the counts. A read of 0 bytes is the end of the
// stream and records success; a failed read records the error. done_ keeps a later Read or Close
// from recording again.
base::Result<std::size_t> statsStreamReadCloser::Read(char* buf, std::size_t n) {
  auto got = rc_->Read(buf, n);
  if (got && *got > 0) {
    if (tracker_ != nullptr) tracker_->markFirstToken(base::Time::Now());
    // Once the copy is past its limit, later chunks are not kept, so counts that arrive only there
    // do not reach the event.
    if (buf_.size() <= kStatsCaptureLimit) buf_.append(buf, *got);
    return got;
  }
  if (!done_) {
    done_ = true;
    if (tracker_ != nullptr) {
      if (got) {
        tracker_->record(ctx_, "succeeded", status_, buf_);
      } else {
        tracker_->recordError(ctx_, &got.error(), "stream_read");
      }
    }
  }
  return got;
}

// Closing before the end was read means that the reader gave up, which is recorded as cancelled by
// the client together with what had arrived. The inner stream is closed first, so its own failure
// can be recorded instead.
base::Status statsStreamReadCloser::Close() {
  base::Status st = rc_->Close();
  if (done_) return st;
  done_ = true;
  if (tracker_ != nullptr) {
    if (!st) {
      tracker_->recordError(ctx_, &st.error(), "stream_close");
    } else {
      tracker_->record(ctx_, "canceled", status_, buf_, "stream_closed", "client");
    }
  }
  return st;
}

// ---- reading answers ----

std::string errorClass(std::string_view text) {
  std::string s = base::ToLowerASCII(base::TrimSpace(text));
  for (char& c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  // Cutting at a byte is harmless here, as only ASCII is left after the loop.
  if (s.size() > 80) s.resize(80);
  return s.empty() ? "error" : s;
}

std::string errorTypeFromBody(std::string_view bytes) {
  auto j = base::ParseJSON(bytes);
  if (!j || !j->is_object()) return "";
  const base::Json* err = base::FindField(*j, "error");
  if (err == nullptr || !err->is_object()) return "";
  // "code" goes before "type", but only as non-blank text: a numeric code 404 beside the type
  // "not_found" gives "not_found".
  for (const char* key : {"code", "type"}) {
    const base::Json* v = base::FindField(*err, key);
    if (v != nullptr && v->is_string() && !base::IsBlank(v->get_ref<const std::string&>())) {
      return errorClass(v->get_ref<const std::string&>());
    }
  }
  return "";
}

double floatFromAny(const base::Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    double out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be a number: "1.5" is read, while "1.5s" and " 1.5" give 0.
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

// Durations and rates are overwritten, but counts are filled only where they are still 0, so
// figures from "usage" take precedence.
void applyTimingStats(Event& e, const base::Json& timings) {
  e.PromptMS = FloatMember(timings, "prompt_ms");
  e.PredictedMS = FloatMember(timings, "predicted_ms");
  e.PromptTPS = FloatMember(timings, "prompt_per_second");
  e.PredictedTPS = FloatMember(timings, "predicted_per_second");
  if (e.InputTokens == 0) e.InputTokens = MemberInt(timings, "prompt_n");
  if (e.OutputTokens == 0) e.OutputTokens = MemberInt(timings, "predicted_n");
  // Must follow the two counts above: with 10 prompt and 5 predicted tokens and no total reported,
  // it becomes 15.
  if (e.TotalTokens == 0) e.TotalTokens = e.InputTokens + e.OutputTokens;
  if (e.CachedTokens == 0) e.CachedTokens = MemberInt(timings, "cache_n");
}

namespace {

// "usage" is read before "timings", because the latter only fills gaps. In a stream this runs once
// for each chunk parsed, and a later "usage" object replaces the counts of an earlier one, with 0
// for members it lacks.
void EnrichFromObject(Event& e, const base::Json& j) {
  if (!j.is_object()) return;
  if (const base::Json* usage = base::FindField(j, "usage"); usage != nullptr && usage->is_object()) {
    e.InputTokens = MemberInt(*usage, "prompt_tokens");
    e.OutputTokens = MemberInt(*usage, "completion_tokens");
    e.TotalTokens = MemberInt(*usage, "total_tokens");
    if (const base::Json* d = base::FindField(*usage, "prompt_tokens_details"); d != nullptr && d->is_object()) {
      e.CachedTokens = MemberInt(*d, "cached_tokens");
    }
  }
  if (const base::Json* t = base::FindField(j, "timings"); t != nullptr && t->is_object()) applyTimingStats(e, *t);
}

}  // namespace

void enrichStatsFromOpenAIJSON(Event& e, std::string_view bytes) {
  // Only an object carries counts; an event stream is not handed to the
  // parser, whose failure costs an exception.
  const std::string_view text = base::TrimSpace(bytes);
  // Text that starts with a UTF-8 byte order mark is let through too, as its brace comes after the
  // mark.
  if (text.empty() || (text.front() != '{' && !base::HasPrefix(text, "\xEF\xBB\xBF"))) return;
  auto j = base::ParseJSON(bytes);
  if (j) EnrichFromObject(e, *j);
}

// Goes through the "data:" lines one by one; a line that does not parse, such as one cut off at
// the capture limit, is skipped and the counts found so far stay.
void enrichStatsFromOpenAIStream(Event& e, std::string_view bytes) {
  if (base::IsBlank(bytes)) return;
  constexpr std::size_t kMaxLine = 2u << 20;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Ends the scan at a line over 2 MiB instead of skipping it, so nothing after it is read.
    if (line.size() > kMaxLine) return;
    // The last line may lack a newline; moving to the end of the bytes still lets it be read and
    // ends the loop.
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    line = base::TrimSpace(line);
    if (!base::HasPrefix(line, "data:")) continue;
    std::string_view rest = base::TrimSpace(line.substr(5));
    if (rest.empty() || rest == "[DONE]") continue;
    // Only a chunk that names usage or timings has counts to give; the
    // others are not parsed (an escape could spell either name).
    if (rest.find("usage") == std::string_view::npos && rest.find("timings") == std::string_view::npos &&
        rest.find("\\u") == std::string_view::npos) {
      continue;
    }
    auto j = base::ParseJSON(rest);
    if (j) EnrichFromObject(e, *j);
  }
}

// ---- request parameters ----

base::Json chatStatsParams(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return nullptr;
  return parsedChatStatsParams(*j);
}

// Copies values as the client sent them, without checking type or range. An object with none of
// these members gives an empty object, not null.
base::Json parsedChatStatsParams(const base::Json& body) {
  if (!body.is_object()) return nullptr;
  base::Json out = base::Json::object();
  for (const char* key : {"reasoning_effort", "thinking_enabled", "thinking_tokens", "max_tokens",
                          "max_completion_tokens", "temperature", "top_p", "top_k"}) {
    if (const base::Json* v = base::FindField(body, key)) out[key] = *v;
  }
  return out;
}

namespace {

// Gives the handler the error that peeking ran into, so that a body too
// large or cut short is refused there as it would have been unpeeked.
class FailedBody : public net::BodyReader {
 public:
  explicit FailedBody(base::Error err) : err_(std::move(err)) {}
  // Fails on each read, so peeking twice at the same broken body gives the same error both times.
  base::Result<std::size_t> Read(char*, std::size_t) override { return base::Err(err_); }

 private:
  base::Error err_;
};

// The whole body, put back so that the handler reads the same bytes; empty
// when it cannot be read, and the handler then meets the same failure.
std::string PeekBody(net::Request& r) {
  auto body = r.ReadBody(kMaxRequestBodyBytes);
  if (!body) {
    r.SetBody(std::make_unique<FailedBody>(body.error()));
    return "";
  }
  std::string bytes = std::move(*body);
  // The handler gets its own copy, since reading has used up the original; this is also what lets
  // several peeks follow one another.
  r.SetBody(net::StringBody(bytes));
  return bytes;
}

// Gives the trimmed value of one field of a URL-encoded or multipart form, and "" for any other
// content type, which is how JSON bodies fall through to the caller's parser. Each call reads the
// form from its start.
std::string FormValue(const net::Request& r, std::string_view bytes, std::string_view name) {
  auto media = net::ParseMediaType(r.header.Get("Content-Type"));
  if (!media) return "";
  if (media->type == "application/x-www-form-urlencoded") {
    return std::string(base::TrimSpace(net::ValueOf(net::ParseQuery(bytes), name)));
  }
  if (media->type != "multipart/form-data" || !media->params.count("boundary")) return "";
  auto src = net::StringBody(std::string(bytes));
  net::MultipartReader reader(*src, media->params.at("boundary"));
  for (;;) {
    auto part = reader.NextPart();
    if (!part || *part == nullptr) return "";
    // Parts with a file name are uploads and are passed over, even when the field name matches.
    // The first plain match decides the result.
    if ((*part)->name != name || !(*part)->filename.empty()) continue;
    auto value = net::ReadAll(**part, 1u << 20);
    return value ? std::string(base::TrimSpace(*value)) : "";
  }
}

}  // namespace

// Tries the form fields first and JSON after that. "model" goes before "model_name" in both, and a
// blank value counts as absent.
std::string requestModelName(net::Request* r) {
  if (r == nullptr) return "";
  const std::string bytes = PeekBody(*r);
  for (const char* name : {"model", "model_name"}) {
    std::string v = FormValue(*r, bytes, name);
    if (!v.empty()) return v;
  }
  if (bytes.empty()) return "";
  auto j = base::ParseJSON(bytes);
  if (!j || !j->is_object()) return "";
  std::string model = NonBlankText(*j, "model");
  return model.empty() ? NonBlankText(*j, "model_name") : model;
}

base::Json endpointImageStatsParams(net::Request* r) {
  if (r == nullptr) return nullptr;
  const std::string bytes = PeekBody(*r);
  if (bytes.empty()) return nullptr;
  auto j = base::ParseJSON(bytes);
  if (!j || !j->is_object()) return nullptr;
  base::Json out = base::Json::object();
  for (const char* key : {"size", "width", "height", "steps", "mode"}) {
    if (const base::Json* v = base::FindField(*j, key)) out[key] = *v;
  }
  // "n" is recorded under another name and only when positive; 0 or an unreadable value leaves the
  // count out.
  if (const base::Json* n = base::FindField(*j, "n"); n != nullptr && runtime::intFromAny(*n) > 0) out["image_count"] = runtime::intFromAny(*n);
  if (const base::Json* l = base::FindField(*j, "loras"); l != nullptr && l->is_array()) out["lora_count"] = l->size();
  // Null, not an empty object, when the request named none of these members.
  return out.empty() ? base::Json(nullptr) : out;
}

std::function<base::Json(net::Request&)> endpointAudioStatsParams(std::string task) {
  return [task = std::move(task)](net::Request& r) {
    base::Json out = {{"task_type", task}};
    // A length that is not positive, as with a body of undeclared size, is left out instead of
    // being recorded as a size.
    if (r.content_length > 0) out["request_bytes"] = r.content_length;
    const std::string bytes = PeekBody(r);
    std::string format = FormValue(r, bytes, "response_format");
    if (!format.empty()) out["response_format"] = format;
    return out;
  };
}

// ---- the API's side ----

net::Middleware modelStatsMiddleware(const StatsSource* source, std::string capability,
                                     std::function<base::Json(net::Request&)> params) {
  return [source, capability = std::move(capability), params = std::move(params)](
             net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    // Checked on each request and before any peeking, so without a recorder the body is not
    // buffered here.
    if (!source->stats()) return next(w, r);
    const std::string model = requestModelName(&r);
    statsTracker tracker(source, &w, model, capability, false, nullptr);
    if (params) tracker.setParams(params(r));
    if (!model.empty()) {
      // Has to be read before the handler runs, because the handler may start the model and the
      // status would then no longer show that it had been stopped.
      const std::string status = source->modelStartStatus(model);
      if (!status.empty() && status != "running") tracker.markAutoStarted();
    }
    statsResponseWriter sw(w);
    next(sw, r);
    // Only 2xx counts as success, so a redirect is recorded as a failure too.
    if (sw.status() < 200 || sw.status() >= 300) {
      tracker.recordFailure(r.ctx, sw.status(), sw.body(), "endpoint");
    } else {
      tracker.recordSuccess(r.ctx, sw.status(), sw.body());
    }
  };
}

}  // namespace brindell::api::openai
