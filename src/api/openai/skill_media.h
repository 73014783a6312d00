// The skill media bridge: agent skills transcribe, synthesise and generate
// media in process, through the same models and runtimes as the HTTP API,
// and get back the files written into the output folder that skill control
// passes. SkillMediaArtifact is the record skill control stores with the
// operation and hands to the work agent. The operations are methods of
// OpenAICompatibleAPI (api.h); the helpers here are their pure steps.
#pragma once

#include "api/openai/audio/speech.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/capabilities.h"
#include "skillcontrol/media_artifact.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::api::openai {

// One media file the bridge wrote; the record belongs to skill control.
using skillcontrol::SkillMediaArtifact;

struct SkillAudioTranscriptionRequest {
  std::string Model;  // "edge_tts" in any letter case stands for "edge-tts"
  std::string Audio;  // as the runtime accepts it; passed on unchanged
  std::string Language;
  std::string AudioFilename;
  std::string AudioMIME;
  int SampleRate = 0;  // raw PCM only
  int Channels = 0;
  std::string SampleFormat;
  bool CleanupInput = false;  // for skill control; the bridge ignores it
};
void to_json(base::OrderedJson& j, const SkillAudioTranscriptionRequest& v);
void from_json(const base::Json& j, SkillAudioTranscriptionRequest& v);

struct SkillAudioTranscriptionResult {
  std::string Text;
  std::string Language;
  double Duration = 0;  // seconds of audio
};
void to_json(base::OrderedJson& j, const SkillAudioTranscriptionResult& v);

struct SkillAudioMusicRequest {
  std::string Model;
  std::string Prompt;
  std::string Lyrics;
  std::string Audio;    // a reference audio input
  double Duration = 0;  // seconds; 0: the engine's choice
  std::optional<std::int64_t> Seed;
  std::optional<int> Steps;
  std::optional<double> GuidanceScale;
};
void to_json(base::OrderedJson& j, const SkillAudioMusicRequest& v);
void from_json(const base::Json& j, SkillAudioMusicRequest& v);

// A speech request of a skill: the speech endpoint's record; "stream" is
// read by skill control, which then calls SynthesizeSkillSpeechStream.
struct SkillAudioSpeechRequest : SpeechRequest {};

// The wrapped writer of a live transcription: every chunk goes on to out
// unchanged, and the text of each complete "transcript.text.delta" event
// line goes to OnDelta (when set). Written by one task at a time.
class transcriptDeltaWriter : public runtime::ByteWriter {
 public:
  transcriptDeltaWriter(runtime::ByteWriter& out, std::function<void(const std::string&)> on_delta)
      : out_(out), on_delta_(std::move(on_delta)) {}
  base::Status Write(std::string_view data) override;
  // The final text of the transcription: the last "transcript.text.done"
  // event's text, else the deltas joined.
  std::string FinalText() const;

 private:
  runtime::ByteWriter& out_;
  std::function<void(const std::string&)> on_delta_;
  std::string pending_;  // an unfinished line
  std::string deltas_;
  std::optional<std::string> done_;
};

using skillcontrol::kSkillMediaLimit;

// The first of texts that is not blank, untrimmed; "" when none is.
std::string firstNonEmptyAudio(std::initializer_list<std::string_view> texts);

// A 44-byte WAV header before the PCM; values below 1 become 24000 Hz, one
// channel and 16 bits.
std::string pcmToWAV(std::string_view pcm, int sample_rate, int channels, int bits_per_sample);

// The bytes of a data URL: base64 when its head holds ";base64" in any
// letter case, else the raw text after the first comma.
base::Result<std::string> decodeDataURLBytes(std::string_view url);

// The MIME type of data by its leading bytes; "application/octet-stream"
// when nothing matches.
std::string sniffMediaType(std::string_view data);

// The file extension for a MIME type (parameters ignored); ".bin" when the
// table has none.
std::string skillMediaExtension(std::string_view mime);

// Media bytes and their MIME type.
struct SkillMedia {
  std::string Bytes;
  std::string MIMEType;
};

// A media result: base64 text when given, else a data URL, an http(s) URL
// (fetched under ctx), a "file:" URL or a local path.
base::Result<SkillMedia> readSkillMedia(const base::Context& ctx, std::string_view b64, std::string_view ref);

// Ok iff id may stand in a file name: not blank, no "/", "\\" or "..".
base::Status checkSkillRequestID(std::string_view id);

// Writes bytes as "<kind>-<request id>-<index, two digits><ext>" (0640) in
// dir (made 0750) and describes it. A request id that is not a plain name
// is refused.
base::Result<SkillMediaArtifact> saveSkillMedia(const std::string& dir, std::string_view kind,
                                                const std::string& request_id, int index, const std::string& model,
                                                const std::string& mime, std::string_view bytes);

}  // namespace brindell::api::openai
