// Speech synthesis of the OpenAI-compatible API: the request record of POST
// "/v1/audio/speech", the voice rules, and the in-process road through the
// online Edge voices that the speech endpoints and the skill media bridge
// share. The handlers themselves are methods of OpenAICompatibleAPI (api.h).
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"
#include "runtime/speech/edge_tts_client.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::api::openai {

// The JSON body of POST "/v1/audio/speech".
struct SpeechRequest {
  std::string Model;
  std::string Input;
  std::string Voice;
  std::string Speaker;  // wins over Voice
  std::string VoiceDescription;
  std::string RefAudio;
  std::string RefText;
  double Speed = 0;
  std::string Language;
  bool Stream = false;
  int Frames = 0;
  std::string Instructions;  // the voice description when that is empty
  std::string ResponseFormat;
};

// How long a stream URL or a speech job that nobody fetches is kept, and
// how many are kept at most (the oldest goes first), so that clients that
// never come back cannot grow the tables without bound.
struct SpeechEntryLimits {
  std::chrono::steady_clock::duration ttl = std::chrono::minutes(10);
  std::size_t cap = 1024;
  // The clock the ages are read from; tests step it instead of sleeping.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The body bound into a request record; a wrong value type fails with the
// binder's text ("json: cannot unmarshal ...").
base::Result<SpeechRequest> bindSpeechRequest(std::string_view body);

// True iff name is "edge-tts" or "edge_tts" in any letter case.
bool isEdgeTTSModel(std::string_view name);

// True iff name, trimmed and lower-cased, is one of the thirteen OpenAI voices.
bool isOpenAIStandardVoice(std::string_view name);

// The content type of a runtime's streamed speech, from the model's
// "audio_format" parameter: "audio/mpeg", "audio/wav" or "application/octet-stream".
std::string streamSpeechContentType(const runtime::ModelInfo& model);

// The start options that give a speech model its voice (and its speed when
// one is asked); none when no voice is.
std::optional<runtime::ModelStartOptions> speechStartOptions(const std::string& voice, double speed);

// What a speech runtime is asked to say for req, in the given voice.
runtime::TTSParams speechTTSParams(const SpeechRequest& req, const std::string& model, const std::string& voice,
                                   runtime::MediaCaller caller);

// A client for one Edge synthesis of the trimmed text: the voice as given,
// or the language's voice when blank; neutral rate, volume and pitch; 10 s
// to connect, 60 s between answers. A blank text fails with "input (text) is
// required"; a refused client with "create edge tts client: ...".
base::Result<std::unique_ptr<runtime::edge_tts::EdgeTTSCommunicate>> newEdgeTTSCommunicate(
    runtime::edge_tts::EdgeTTSClientFactory& clients, const std::string& text, const std::string& voice,
    const std::string& language);

// The MP3 bytes of one Edge synthesis, within 90 s of ctx. The audio passes
// through a temporary "brindell-edge-tts-*.mp3" that is removed on every road.
base::Result<std::string> synthesizeEdgeTTS(runtime::edge_tts::EdgeTTSClientFactory& clients,
                                            const base::Context& ctx, const std::string& text,
                                            const std::string& voice, const std::string& language);

}  // namespace brindell::api::openai
