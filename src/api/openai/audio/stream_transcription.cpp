// GET and POST "/v1/audio/transcriptions/stream": live speech to text. A
// runtime with a live-transcription stream gets the POSTed raw PCM body and
// its transcript events go back as server-sent events while the body still
// arrives; a runtime with a WebSocket of its own gets the client's upgraded
// connection joined to it, message for message.
#include "api/openai/audio/routes.h"
#include "api/openai/audio/websocket.h"
#include "api/openai/shared/errors.h"
#include "api/openai/audio/transcription.h"
#include "base/sync/channel.h"
#include "base/sync/task_group.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "net/http/websocket.h"
#include "runtime/contract/capabilities.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

// Announced in the "Trailer" header before the body and set after it; both places must use the
// same name, or the client is not told which trailer to expect.
constexpr std::string_view kAudioErrorTrailer = "X-Brindell-Audio-Error";

// The request body as the runtime's PCM input.
class BodyPCM : public runtime::ByteReader {
 public:
  // Keeps a reference, so the request must outlive this object; it is used just for the length of
  // one StreamTranscribe call.
  explicit BodyPCM(net::BodyReader& body) : body_(body) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return body_.Read(buf, n); }

 private:
  net::BodyReader& body_;
};

// Every write reaches the client at once.
class FlushingWriter : public runtime::ByteWriter {
 public:
  explicit FlushingWriter(net::ResponseWriter& w) : w_(w) {}
  // A failed write or flush goes back to the runtime as an error, which tells it that the client
  // can no longer be reached.
  base::Status Write(std::string_view data) override {
    if (auto st = w_.Write(data); !st) return st;
    return w_.Flush();
  }

 private:
  net::ResponseWriter& w_;
};

// The 200 goes out before the runtime has been asked anything, so the client sees the stream open
// at once. The price is that a later failure cannot change the status and travels in the trailer.
base::Status streamLiveASR(net::ResponseWriter& w, net::Request& r, runtime::LiveTranscriptionServicer& live,
                           int port, const runtime::ASRParams& params) {
  net::Header& h = w.Headers();
  h.Set("Content-Type", "text/event-stream");
  // In HTTP/1.1 trailers exist only with the chunked encoding, and the length of the stream is not
  // known in advance anyway.
  h.Set("Transfer-Encoding", "chunked");
  h.Set("Cache-Control", "no-cache, no-store, must-revalidate, no-transform");
  h.Set("Pragma", "no-cache");
  h.Set("X-Content-Type-Options", "nosniff");
  // Asks a proxy in between not to collect the events before passing them on.
  h.Set("X-Accel-Buffering", "no");
  h.Add("Trailer", kAudioErrorTrailer);
  w.WriteHeader(200);
  (void)w.Flush();
  BodyPCM pcm(r.Body());
  FlushingWriter out(w);
  // Blocks for the whole session: the runtime pulls audio through pcm and writes its events
  // through out during this one call.
  auto done = live.StreamTranscribe(r.ctx, port, params, pcm, out);
  (void)w.Flush();
  if (!done) {
    w.Trailers().Set(kAudioErrorTrailer, done.error().message());
    return tl::unexpected(done.error());
  }
  return base::Ok();
}

// Joins the client's WebSocket to the runtime's until either side ends.
base::Status streamSherpaASR(net::ResponseWriter& w, net::Request& r, runtime::StreamingAudioServicer& servicer,
                             int port, const runtime::ASRParams& params, bool lan_accessible, bool* answered) {
  // Asked before the upgrade, while a failure can still be answered as plain HTTP; *answered is
  // still false then, and the caller writes the error.
  auto endpoint = servicer.TranscriptionStreamURL(r.ctx, port, params);
  if (!endpoint) return tl::unexpected(endpoint.error());
  auto client = upgradeMediaWebSocket(w, r, lan_accessible);
  // Refused, the WebSocket layer has answered; upgraded, the connection is no HTTP any more.
  *answered = true;
  if (!client) return tl::unexpected(client.error());
  net::DialOptions dial;
  for (const auto& [k, v] : endpoint->Headers) dial.header.Add(k, v);
  // The runtime's side lives until the relay closes it, not with the request.
  auto engine = net::DialWebSocket(base::Context(), endpoint->URL, dial);
  // The client is already on a WebSocket here, so a failed dial can no longer become an HTTP
  // error, and its connection is just cut.
  if (!engine) {
    (*client)->Abort();
    return tl::unexpected(engine.error());
  }
  // Room for one result from each relay, so the one that ends second finds space too, although
  // nobody receives its result.
  base::Channel<base::Status> ended(2);
  // Copies one direction, message by message and with the type kept, until a read or a write
  // fails; it then reports once and returns. Two of these run at a time, so each connection has
  // one reader and one writer.
  auto relay = [&ended](net::WebSocket& from, net::WebSocket& to) {
    while (true) {
      auto m = from.Read();
      if (!m) {
        ended.TrySend(tl::unexpected(m.error()));
        return;
      }
      if (auto st = to.Write(m->type, m->data); !st) {
        ended.TrySend(st);
        return;
      }
    }
  };
  net::WebSocket& c = **client;
  net::WebSocket& e = **engine;
  {
    base::TaskGroup relays;
    (void)relays.Spawn([&] { relay(c, e); });
    (void)relays.Spawn([&] { relay(e, c); });
    (void)ended.Recv();
    // The first relay to end wakes this thread, but the other may still be waiting in Read on a
    // side that has nothing to say. Cutting both connections ends that wait, whichever side
    // stopped first.
    e.Abort();
    c.Abort();
  }
  return base::Ok();
}

}  // namespace

void AudioRoutes::StreamTranscription(net::ResponseWriter& w, net::Request& r) {
  handleStreamTranscription(w, r);
}

void AudioRoutes::handleStreamTranscription(net::ResponseWriter& w, net::Request& r) {
  const std::string model = normalizeAudioModelName(r.Query("model"));
  if (model.empty()) {
    return WriteError(w, 400, "model query parameter is required", kInvalidRequestError, "invalid_request");
  }
  // Starts out as an error, so a missing manager takes the same 404 path as an unknown model. Past
  // that check the manager is known to exist, and it is dereferenced below without another test.
  base::Result<runtime::ModelInfo> info = base::Err("no inference manager");
  if (ctx_.inference_manager) info = ctx_.inference_manager->GetModelInfo(model);
  if (!info) return WriteError(w, 404, "Model not found: " + model, kInvalidRequestError, "model_not_found");
  if (info->Type != "asr") {
    return WriteError(w, 400, fmt::format("Model {} is not an audio model (type: {})", model, info->Type),
                      kInvalidRequestError, "invalid_request");
  }
  if (info->InferenceEngines.empty()) {
    return WriteError(w, 400, "Model has no inference engines", kInvalidRequestError, "invalid_request");
  }
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  // The first engine in the model's list is the one that is used; the others are not tried.
  const std::string engine = info->InferenceEngines.front();
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return WriteError(w, 400, "Runtime not found: " + engine, kInvalidRequestError, "runtime_not_found");
  auto streaming = runtime::CapabilityOf<runtime::StreamingAudioServicer>(*rt);
  auto live = runtime::CapabilityOf<runtime::LiveTranscriptionServicer>(*rt);
  // Checked before the model is started, so a runtime that can do neither costs no start.
  if (!streaming && !live) {
    return WriteError(w, 400, "Runtime does not support streaming audio services", kInvalidRequestError,
                      "unsupported_runtime");
  }
  // On failure the response has already been written, so there is nothing left to do but return.
  auto runtime_info = startedAudioModel(w, r.ctx, mgr, model);
  if (!runtime_info) return;
  const int port = runtime_info->Port;
  runtime::ASRParams params;
  params.Model = model;
  params.Language = r.Query("language");
  // Audio is empty in this record, since the sound arrives over the connection and not in the
  // parameters.
  ctx_.logFinalRequestPayload("/v1/audio/transcriptions/stream", model, fmt::format("{}:{}", engine, port), true,
                         base::Json{{"SampleRate", params.SampleRate},
                                    {"Channels", params.Channels},
                                    {"SampleFormat", params.SampleFormat},
                                    {"Model", params.Model},
                                    {"Audio", params.Audio},
                                    {"Language", params.Language},
                                    {"AudioFilename", params.AudioFilename},
                                    {"AudioMIME", params.AudioMIME}});

  // A runtime with both abilities serves a POST here and any other method through the WebSocket
  // below.
  if (live && r.method == "POST") {
    (void)streamLiveASR(w, r, *live, port, params);
    return;
  }
  if (streaming) {
    auto cfg = mgr.GetConfig();
    bool answered = false;
    auto relayed = streamSherpaASR(w, r, *streaming, port, params, cfg && cfg->API.LanAccessible, &answered);
    // Writes an error just when streamSherpaASR failed before it touched the response. After an
    // upgrade, or a refusal that was already answered, a second response must not follow.
    if (!relayed && !answered) {
      WriteError(w, 500, "Streaming transcription failed: " + relayed.error().message(), kServerError,
                 "transcription_stream_failed");
    }
    return;
  }
  // Reached by a runtime that has the live stream but no WebSocket, when the method is not POST.
  WriteError(w, 400, "Runtime live ASR requires POST raw PCM body", kInvalidRequestError, "unsupported_transport");
}

}  // namespace brindell::api::openai
