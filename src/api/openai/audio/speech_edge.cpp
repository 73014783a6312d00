// The speech request record and the Edge road that needs no runtime: the
// client for one synthesis and the one-shot synthesis into MP3 bytes.
#include "api/openai/audio/speech.h"

#include "api/openai/shared/errors.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "runtime/speech/edge_tts_client.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace brindell::api::openai {

namespace {

// Binds the JSON body of a speech request, answers what the handlers ask about model names, voice
// names and stream types, and sets up Edge syntheses. newEdgeTTSCommunicate is where the text,
// voice and timeouts of an Edge client are fixed; synthesizeEdgeTTS builds on it for a whole MP3,
// and the handlers call it directly to check settings or to stream. Nothing is kept between calls:
// the client factory and the context are passed in.
constexpr auto kEdgeSynthesisLimit = std::chrono::seconds(90);

}  // namespace

// Absent and null fields keep the defaults of SpeechRequest, and unknown keys are ignored. The
// first wrong type ends the binding, so one error is reported even if several fields are wrong.
base::Result<SpeechRequest> bindSpeechRequest(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Err(jsonFieldMismatch(j, "", "SpeechRequest"));
  SpeechRequest req;
  // Each key points at its member in req, so a new text field needs only a row here. The row order
  // decides which mismatch is reported first.
  const std::pair<const char*, std::string*> texts[] = {
      {"model", &req.Model},         {"input", &req.Input},
      {"voice", &req.Voice},         {"speaker", &req.Speaker},
      {"voice_description", &req.VoiceDescription},
      {"ref_audio", &req.RefAudio},  {"ref_text", &req.RefText},
      {"language", &req.Language},   {"instructions", &req.Instructions},
      {"response_format", &req.ResponseFormat}};
  for (const auto& [key, out] : texts) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Err(jsonFieldMismatch(*it, key, "string"));
    *out = it->get<std::string>();
  }
  // Whole numbers are accepted too, so 1 becomes 1.0. No range is checked here.
  if (auto it = j.find("speed"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return base::Err(jsonFieldMismatch(*it, "speed", "float64"));
    req.Speed = it->get<double>();
  }
  if (auto it = j.find("frames"); it != j.end() && !it->is_null()) {
    // Accepts 24 and 24.0 but not 24.5. The float test comes before get<double>(), which would
    // throw on a string or an object.
    const bool whole = it->is_number_integer() || it->is_number_unsigned() ||
                       (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>());
    if (!it->is_number() || !whole) return base::Err(jsonFieldMismatch(*it, "frames", "int"));
    // The range is compared as a double before the cast, because converting a double outside the
    // range of int is undefined. For example, 3000000000 exceeds 2147483647 and is refused.
    const double v = it->get<double>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return base::Err(jsonFieldMismatch(*it, "frames", "int"));
    }
    req.Frames = static_cast<int>(v);
  }
  if (auto it = j.find("stream"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Err(jsonFieldMismatch(*it, "stream", "bool"));
    req.Stream = it->get<bool>();
  }
  return req;
}

// Compares the whole name without trimming, so surrounding spaces prevent a match.
bool isEdgeTTSModel(std::string_view name) {
  return base::EqualFoldASCII(name, "edge-tts") || base::EqualFoldASCII(name, "edge_tts");
}

// " Alloy " matches "alloy". An empty name matches nothing, so the handler leaves an unset voice
// as it is.
bool isOpenAIStandardVoice(std::string_view name) {
  static constexpr std::string_view kVoices[] = {"alloy", "ash",  "ballad", "cedar", "coral",   "echo", "fable",
                                                 "marin", "nova", "onyx",   "sage",  "shimmer", "verse"};
  const std::string v = base::ToLowerASCII(base::TrimSpace(name));
  for (std::string_view known : kVoices) {
    if (v == known) return true;
  }
  return false;
}

std::string streamSpeechContentType(const runtime::ModelInfo& model) {
  std::string format;
  if (model.Parameters.is_object()) {
    if (auto it = model.Parameters.find("audio_format"); it != model.Parameters.end() && !it->is_null()) {
      // A value that is not a string is compared by its JSON text: 5 becomes "5", matches no known
      // format and ends as "application/octet-stream".
      format = it->is_string() ? it->get<std::string>() : it->dump();
    }
  }
  format = base::ToLowerASCII(base::TrimSpace(format));
  if (format == "mp3" || format == "mpeg") return "audio/mpeg";
  if (format == "wav" || format == "wave") return "audio/wav";
  return "application/octet-stream";
}

base::Result<std::unique_ptr<runtime::edge_tts::EdgeTTSCommunicate>> newEdgeTTSCommunicate(
    runtime::edge_tts::EdgeTTSClientFactory& clients, const std::string& text, const std::string& voice,
    const std::string& language) {
  const std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) {
    // Carries the refused-setting code, so that the handlers answer it as the client's mistake and
    // not as a failed synthesis.
    return tl::unexpected(base::Error("input (text) is required", std::string(runtime::edge_tts::kSettingRefusedCode)));
  }
  runtime::edge_tts::EdgeTTSClientSettings s;
  s.text = trimmed;
  // A voice of spaces counts as none, but any other voice is passed on untrimmed.
  s.voice = base::TrimSpace(voice).empty() ? runtime::edge_tts::EdgeTTSVoiceFor(language, trimmed) : voice;
  s.rate = "+0%";
  s.volume = "+0%";
  s.pitch = "+0Hz";
  s.connect_timeout = std::chrono::seconds(10);
  // Limits only the wait between answers. A synthesis that keeps answering is bounded by the
  // deadline its caller puts on the context.
  s.receive_timeout = std::chrono::seconds(60);
  auto client = clients.NewCommunicate(std::move(s));
  if (!client) return base::WrapErr(client.error(), "create edge tts client: {}");
  return client;
}

base::Result<std::string> synthesizeEdgeTTS(runtime::edge_tts::EdgeTTSClientFactory& clients,
                                            const base::Context& ctx, const std::string& text,
                                            const std::string& voice, const std::string& language) {
  // The 90 seconds run from here, and an earlier end of ctx still applies. Only the save below
  // observes sctx, since creating the client takes no context.
  auto [sctx, cancel] = base::WithTimeout(ctx, kEdgeSynthesisLimit);
  auto client = newEdgeTTSCommunicate(clients, text, voice, language);
  if (!client) return tl::unexpected(client.error());
  return runtime::edge_tts::SaveEdgeTTSMP3(sctx, **client);
}

}  // namespace brindell::api::openai
