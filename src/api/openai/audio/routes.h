// AudioRoutes: the audio group of the OpenAI-compatible routes — speech to
// text (whole, live over a stream or a WebSocket, and the realtime
// transcription WebSocket), the languages of a speech model, and speech
// synthesis with its one-time stream URLs and jobs. It holds the speech
// state kept between requests: the pending stream URLs, the jobs, the audio
// conversion service and the Edge voices' client factory. The API object
// (api/openai/api.h) owns one and forwards its speech methods to it; the
// skill media bridge reaches the same runtimes and the same Edge clients.
#pragma once

#include "api/openai/shared/context.h"
#include "base/error/error.h"
#include "net/http/http.h"
#include "runtime/contract/capabilities.h"
#include "runtime/options/options.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::service::audio {
class Service;
class Format;
}  // namespace brindell::service::audio
namespace brindell::runtime::edge_tts {
class EdgeTTSClientFactory;
}

namespace brindell::api::openai {

struct SpeechEntryLimits;
struct speechStreamRequest;
struct speechState;

// A running speech model.
struct audioTarget {
  std::shared_ptr<runtime::AudioServicer> Servicer;
  int Port = 0;
};

class AudioRoutes {
 public:
  // ctx outlives this group.
  explicit AudioRoutes(const APIContext& ctx) : ctx_(ctx) {}

  // Mounts transcription, the model languages, the live transcription
  // stream, the realtime WebSocket and speech synthesis with its stream URLs
  // and jobs.
  void SetupRoutes(const RouteTable& routes);

  // POST "/v1/audio/transcriptions" (JSON or multipart; JSON, text or two events).
  void CreateTranscription(net::ResponseWriter& w, net::Request& r);
  void handleCreateTranscription(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/audio/info?model=": the languages (and speakers) of a speech model.
  void GetAudioInfo(net::ResponseWriter& w, net::Request& r);
  void handleGetAudioInfo(net::ResponseWriter& w, net::Request& r);
  // The running speech runtime of a model, started under ctx (with options,
  // when given) when it is stopped; a failed start carries kModelStartFailedCode.
  base::Result<audioTarget> audioServicerForModel(const base::Context& ctx, const std::string& model,
                                                  const runtime::ModelStartOptions* options = nullptr);
  // GET and POST "/v1/audio/transcriptions/stream?model=&language=": raw PCM
  // POSTed in, transcript events out (SSE), or a WebSocket joined to the runtime's.
  void StreamTranscription(net::ResponseWriter& w, net::Request& r);
  void handleStreamTranscription(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/realtime?intent=transcription&model=": the realtime transcription WebSocket.
  void RealtimeTranscription(net::ResponseWriter& w, net::Request& r);

  // POST "/v1/audio/speech": the whole audio in the asked format, or {"stream_url"} to fetch once.
  void CreateSpeech(net::ResponseWriter& w, net::Request& r);
  void handleCreateSpeech(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/audio/speech/stream/:token": the pending stream, synthesised while it is sent; once.
  void StreamSpeech(net::ResponseWriter& w, net::Request& r);
  void handleStreamSpeech(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/audio/speech/jobs/:job_id" and ".../audio".
  void GetSpeechJob(net::ResponseWriter& w, net::Request& r);
  void GetSpeechJobAudio(net::ResponseWriter& w, net::Request& r);
  // Replaces the audio conversion service with one over resolve (a tool name
  // to its path) and the 256 MiB limit; resolve is taken as it is.
  void SetAudioToolResolver(std::function<base::Result<std::string>(std::string_view)> resolve);
  std::shared_ptr<const service::audio::Service> audioService() const;
  // Where the Edge voices are reached; the online service unless replaced.
  void SetEdgeTTSClients(std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> clients);
  std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> edgeTTSClients() const;
  // How long unfetched stream URLs and jobs live and how many are kept.
  void setSpeechEntryLimits(const SpeechEntryLimits& limits);
  // Answers with source delivered in format; a failure before the first
  // audio byte is a 500 error body, a later one only ends the body.
  void writeSpeechAudio(net::ResponseWriter& w, net::Request& r, const std::string& source,
                        const std::string& content_type, const service::audio::Format& format);
  base::Status streamEdgeTTS(net::ResponseWriter& w, net::Request& r, const std::string& text,
                             const std::string& voice, const std::string& language);
  base::Status streamRuntimeTTS(net::ResponseWriter& w, net::Request& r, const speechStreamRequest& req);
  static std::shared_ptr<speechState> newSpeechState();

 private:
  const APIContext& ctx_;
  std::shared_ptr<speechState> speech_ = newSpeechState();
};

}  // namespace brindell::api::openai
