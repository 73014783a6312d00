/*
 * Binds the audio paths to the handlers of AudioRoutes, choosing for each the route group it goes
 * through. Uploads, raw bodies and media JSON have groups of their own, while GET requests go
 * straight on the engine. Transcription and speech creation are also wrapped in a usage recorder,
 * which is handed the real handler as a callback.
 */
#include "api/openai/audio/routes.h"

namespace brindell::api::openai {

// The handlers capture this, so the AudioRoutes object must outlive the router.
void AudioRoutes::SetupRoutes(const RouteTable& routes) {
  net::Router& engine = routes.engine;
  net::RouteGroup uploads = routes.uploads;
  net::RouteGroup raw = routes.raw;
  net::RouteGroup media_json = routes.media_json;
  // Speech to text.
  {
    auto asr_stats = routes.media_usage("asr");
    uploads.POST("/v1/audio/transcriptions", [this, asr_stats](net::ResponseWriter& w, net::Request& r) {
      asr_stats(w, r, [this](net::ResponseWriter& w2, net::Request& r2) { CreateTranscription(w2, r2); });
    });
    engine.GET("/v1/audio/info", [this](net::ResponseWriter& w, net::Request& r) { GetAudioInfo(w, r); });
  }
  // Live speech to text.
  {
    // Both methods share one handler, which tells posted PCM from a WebSocket request itself.
    auto stream = [this](net::ResponseWriter& w, net::Request& r) { StreamTranscription(w, r); };
    engine.GET("/v1/audio/transcriptions/stream", stream);
    raw.POST("/v1/audio/transcriptions/stream", stream);
    engine.GET("/v1/realtime", [this](net::ResponseWriter& w, net::Request& r) { RealtimeTranscription(w, r); });
  }
  // Speech synthesis, its stream URLs and jobs.
  {
    auto tts_stats = routes.media_usage("tts");
    media_json.POST("/v1/audio/speech", [this, tts_stats](net::ResponseWriter& w, net::Request& r) {
      tts_stats(w, r, [this](net::ResponseWriter& w2, net::Request& r2) { CreateSpeech(w2, r2); });
    });
    engine.GET("/v1/audio/speech/stream/:token", [this](net::ResponseWriter& w, net::Request& r) { StreamSpeech(w, r); });
    engine.GET("/v1/audio/speech/jobs/:job_id", [this](net::ResponseWriter& w, net::Request& r) { GetSpeechJob(w, r); });
    engine.GET("/v1/audio/speech/jobs/:job_id/audio",
               [this](net::ResponseWriter& w, net::Request& r) { GetSpeechJobAudio(w, r); });
  }
}

}  // namespace brindell::api::openai
