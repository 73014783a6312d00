// Per-request usage tracking: a statsTracker follows one model request from
// its first byte to its outcome and writes one usage Event through the API
// object's Recorder. It stamps the answer with the event's request id,
// learns the model's type and engine, notes an automatic start and the time
// to the first byte, and reads token counts and llama.cpp timings out of
// the answer, whole or streamed. statsResponseWriter and
// statsStreamReadCloser carry the measurement through the answer.
#pragma once

#include "api/openai/shared/chat_road.h"
#include "api/openai/shared/usage.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "net/http/http.h"
#include "net/http/router.h"
#include "runtime/contract/types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brindell::manager {
class InferenceManager;
}

namespace brindell::api::openai {

// What a measurement reads of the API: the manager, the recorder and
// whether a model runs. The API object and its chat road are both one.
class StatsSource {
 public:
  virtual const std::shared_ptr<manager::InferenceManager>& inferenceManager() const = 0;
  virtual const std::shared_ptr<Recorder>& stats() const = 0;
  // "running", "stopped", or "" without a manager or a model name.
  virtual std::string modelStartStatus(const std::string& model) const = 0;

 protected:
  ~StatsSource() = default;
};

// The answer header that carries the request id of the usage event.
inline constexpr const char* kModelStatsIDHeader = "X-Brindell-Model-Stats-ID";
// How much of an answer the wrappers keep for the event.
inline constexpr std::size_t kStatsCaptureLimit = 1u << 20;

// A fresh request id: "ms-" and 24 lower-case hex digits.
std::string newStatsRequestID();

class statsTracker {
 public:
  // Takes a new request id, stamps w (when given) with it and reads the
  // model's metadata. api may be null: nothing is then looked up or written.
  statsTracker(const StatsSource* api, net::ResponseWriter* w, std::string_view model,
               std::string capability, bool stream, base::Json params);

  // Re-reads the model's type, engine and llama.cpp variant: the catalogue
  // entry once per model (known, when given, is that entry just looked up by
  // the caller), the running instance every time.
  void refreshModelMeta(const runtime::ModelInfo* known = nullptr);
  // Takes the model's type, engine and llama.cpp variant from its catalogue
  // entry, just looked up by the caller, without asking the manager; the
  // running instance is read when the event is written.
  void setCatalogMeta(const runtime::ModelInfo& known);
  void markAutoStarted();
  // Keeps the first non-zero time given.
  void markFirstToken(base::Time t);
  // Writes the event once; every later outcome is ignored.
  void record(const base::Context& ctx, std::string_view outcome, int status, std::string_view bytes,
              std::string_view error_type = {}, std::string_view error_stage = {});
  void recordSuccess(const base::Context& ctx, int status, std::string_view bytes);
  void recordFailure(const base::Context& ctx, int status, std::string_view bytes, std::string_view stage);
  // err may be null (an outcome without a cause).
  void recordError(const base::Context& ctx, const base::Error* err, std::string_view stage);

  void setModel(std::string_view model);
  void setParams(base::Json params) { params_ = std::move(params); }
  const std::string& requestID() const { return request_id_; }
  const std::string& model() const { return model_; }

 private:
  const StatsSource* api_;
  std::string request_id_;
  base::Time started_at_;
  std::string model_;
  std::string model_type_;
  std::string runtime_;
  std::string variant_id_;
  // The model whose catalogue entry gave the three above; read once.
  std::string meta_read_for_;
  std::string capability_;
  std::string entrypoint_ = "openai-compatible-api";
  bool stream_ = false;
  bool auto_start_ = false;
  base::Json params_;
  std::mutex mu_;  // guards first_token_ and recorded_
  base::Time first_token_;
  bool recorded_ = false;
};

// Passes everything on to the client's writer and keeps the status, the
// first MiB of the body and the time of the first non-empty write.
class statsResponseWriter : public net::ResponseWriterWrapper {
 public:
  explicit statsResponseWriter(net::ResponseWriter& inner) : net::ResponseWriterWrapper(inner) {}
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  base::Time firstWriteAt() const { return first_write_at_; }

 private:
  int status_ = 200;
  std::string body_;
  base::Time first_write_at_;
};

// Wraps an upstream answer stream: the first byte is the first token, the
// first MiB is kept, and the outcome is recorded when the stream ends, fails
// or is closed before its end (a client that went away).
class statsStreamReadCloser : public ReadCloser {
 public:
  statsStreamReadCloser(std::unique_ptr<ReadCloser> rc, statsTracker* tracker, base::Context ctx, int status)
      : rc_(std::move(rc)), tracker_(tracker), ctx_(std::move(ctx)), status_(status) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  base::Status Close() override;

 private:
  std::unique_ptr<ReadCloser> rc_;
  statsTracker* tracker_;
  base::Context ctx_;
  int status_;
  std::string buf_;
  bool done_ = false;
};

// The error class of an error body: its "error"."code", else "type"; "" otherwise.
std::string errorTypeFromBody(std::string_view bytes);
// text trimmed, lower-cased, every other character than [a-z0-9_-] made
// "_", at most 80 bytes; "error" when nothing is left.
std::string errorClass(std::string_view text);
// Token counts and timings of an OpenAI answer (and llama.cpp's "timings").
void enrichStatsFromOpenAIJSON(Event& event, std::string_view bytes);
// The same over an event stream; later chunks overwrite earlier ones.
void enrichStatsFromOpenAIStream(Event& event, std::string_view bytes);
void applyTimingStats(Event& event, const base::Json& timings);
double floatFromAny(const base::Json& v);

// The request parameters a chat usage event keeps; null when the body is no object.
base::Json chatStatsParams(std::string_view body);
// The same over a parsed body.
base::Json parsedChatStatsParams(const base::Json& body);
// The model a media request names ("model", else "model_name"), from its
// form fields or JSON body; the body is put back for the handler.
std::string requestModelName(net::Request* r);
// The image generation parameters of a JSON body; null when none.
base::Json endpointImageStatsParams(net::Request* r);
// Records one usage event per request of a media route of that capability,
// with the model the request names and the parameters params reads (none
// when null); source outlives it. Passes through when source records nothing.
net::Middleware modelStatsMiddleware(const StatsSource* source, std::string capability,
                                     std::function<base::Json(net::Request&)> params = nullptr);
// The parameters of an audio route of that task.
std::function<base::Json(net::Request&)> endpointAudioStatsParams(std::string task);

}  // namespace brindell::api::openai
