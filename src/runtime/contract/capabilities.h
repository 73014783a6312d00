// Media capabilities a runtime kind may offer beside the Runtime contract:
// speech recognition and synthesis, streamed speech, live transcription,
// music, images with progress, documents, OCR and translation. Nothing lists
// what a kind supports: a caller holding a Runtime asks it with CapabilityOf
// at the moment of use and treats nullptr as "does not support". Every
// operation but the progress sink's gets the caller's context and the local
// port of the model's server; the caller looks the port up, so one runtime
// value serves every model of its kind. Operations are called concurrently.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/media_input.h"
#include "runtime/contract/runtime.h"
#include "runtime/contract/types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::runtime {

// The capability interface C of runtime, or nullptr when the kind has none.
// The result shares ownership of the runtime.
template <typename C>
std::shared_ptr<C> CapabilityOf(const std::shared_ptr<Runtime>& runtime) {
  return std::dynamic_pointer_cast<C>(runtime);
}
template <typename C>
C* CapabilityOf(Runtime* runtime) {
  return dynamic_cast<C*>(runtime);
}

// Byte streams of the streamed operations, kept free of the HTTP layer.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to n bytes into buf; 0 means the stream has ended.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data and flushes it on to the caller's client.
  virtual base::Status Write(std::string_view data) = 0;
};

// Media inputs below (Audio, RefAudio, Image, Mask, ExtraImages) are a data
// URI, an http or https URL, a local path or bare base64; resolve them with
// ResolveMediaInput and the request's Caller.

// Speech recognition: a whole file (Audio) or, for live transcription, raw PCM
// in the layout of SampleRate, Channels and SampleFormat.
struct ASRParams {
  int SampleRate = 0;        // raw PCM only; 0 for a whole file
  int Channels = 0;          // raw PCM only
  std::string SampleFormat;  // "s16le" or "f32le"; empty for a whole file
  std::string Model;
  std::string Audio;     // empty for live transcription
  std::string Language;  // empty leaves the choice to the engine
  std::string AudioFilename;
  std::string AudioMIME;
  MediaCaller Caller = MediaCaller::kNetworkClient;
};

struct ASRResult {
  std::string Text;
  std::string Language;
  double Duration = 0;  // "audio_duration", seconds of audio
  double InferenceTime = 0;
};

struct TTSParams {
  std::string Model;
  std::string Text;
  std::string Speaker;
  std::string VoiceDescription;  // a voice to design
  std::string RefAudio;          // voice cloning reference, a media input
  std::string RefText;
  std::string Language;
  double Speed = 0;  // 0: not given
  int Frames = 0;    // 0: not given
  MediaCaller Caller = MediaCaller::kNetworkClient;
};

struct TTSResult {
  std::string AudioURL;  // a data URI
  int SampleRate = 0;
  double Duration = 0;
  double InferenceTime = 0;
};

struct AudioInfo {
  std::vector<std::string> TTSLanguages;  // "tts_supported_languages"
  std::vector<std::string> ASRLanguages;  // "asr_supported_languages"
  std::vector<std::string> Speakers;      // "supported_speakers"
};

struct MusicGenerationParams {
  std::string Model;
  std::string Prompt;
  std::string Lyrics;
  std::string Audio;      // optional reference, a media input
  std::string TaskRoute;  // empty means "text2music"
  double DurationSeconds = 0;
  base::Json Options;  // entries added unchanged to the engine request
  MediaCaller Caller = MediaCaller::kNetworkClient;
};

struct MusicGenerationResult {
  std::string AudioURL;  // a data URI
  int SampleRate = 0;    // the numbers are left out of JSON when 0
  double Duration = 0;
  double InferenceTime = 0;
};

struct ImageLoraParam {
  std::string Path;
  double Multiplier = 0;       // left out of JSON when 0
  bool MultiplierSet = false;  // never serialised: 0 is meant as 0
};

struct ImageGenerationParams {
  // The model asked for; a kind that serves several models from one server
  // (ComfyUI) runs with that model's options. Empty: the one started last.
  std::string Model;
  std::string RequestID;  // progress events carry it
  std::string Prompt;
  std::string NegativePrompt;
  std::string Size;  // "<width>x<height>"
  int N = 0;
  std::string ResponseFormat;  // "url" or "b64_json"
  int Steps = 0;               // 0: the kind's default
  double CfgScale = 0;
  bool CfgScaleSet = false;
  std::int64_t Seed = 0;
  bool SeedSet = false;
  std::string SamplingMethod;
  std::string Scheduler;
  std::vector<ImageLoraParam> Loras;
};

struct ImageToImageParams {
  // The model asked for; a kind that serves several models from one server
  // (ComfyUI) runs with that model's options. Empty: the one started last.
  std::string Model;
  std::string Image;
  std::string Prompt;
  std::string Size;
  double DenoisingStrength = 0;
  int N = 0;
  std::string ResponseFormat;
  std::vector<std::string> ExtraImages;
  std::string Mask;  // empty when none
  int Steps = 0;
  double CfgScale = 0;
  std::string SamplingMethod;
  std::vector<ImageLoraParam> Loras;
  MediaCaller Caller = MediaCaller::kNetworkClient;
};

struct ImageEditParams {
  // The model asked for; a kind that serves several models from one server
  // (ComfyUI) runs with that model's options. Empty: the one started last.
  std::string Model;
  std::string Image;
  std::string Prompt;
  std::string Mask;
  std::string Size;
  int N = 0;
  std::string ResponseFormat;
  std::vector<std::string> ExtraImages;
  int Steps = 0;
  double CfgScale = 0;
  std::string SamplingMethod;
  MediaCaller Caller = MediaCaller::kNetworkClient;
};

// One image: B64JSON holds base64, or URL a data URI, an http(s) or "file:"
// URL or a local path, as the engine answers. Consumers accept either.
struct ImageResult {
  std::string URL;
  std::string B64JSON;
};

// Phases: "model_loading", "model_ready", "generation_start", "sampling",
// "generation_complete", "generation_error".
struct ImageGenerationProgressEvent {
  std::string ModelName;
  runtime::Name Runtime;
  std::string RequestID;
  std::string Phase;
  int Progress = 0;  // percent
  int Current = 0;
  int Total = 0;
  std::string Message;
};
// Called from whatever task observes progress; must not block.
using ImageGenerationProgressCallback = std::function<void(const ImageGenerationProgressEvent&)>;

struct DocumentParseParams {
  std::string Model;
  std::string Body;                  // used when BodyReader is absent
  ByteReader* BodyReader = nullptr;  // not owned
  std::int64_t ContentLength = 0;    // sent only when above 0
  std::string ContentType;           // e.g. a multipart form with its boundary
  std::string OutputDir;             // where the engine writes assets; may be empty
};

// Relayed to the client unchanged.
struct DocumentParseResult {
  int StatusCode = 0;
  std::string ContentType;  // empty means "application/json"
  std::string Body;
};

struct DocumentParseProgress {
  std::string Phase;
  int Percent = 0;
  std::optional<std::int64_t> Current;  // left out when unknown
  std::optional<std::int64_t> Total;
  std::string Message;
  std::string FileName;        // left out when empty
  std::int64_t ElapsedMs = 0;  // left out when 0
};

struct DocumentParseStreamHandlers {
  // Each progress event in order, on the caller's task; may be empty.
  std::function<void(const DocumentParseProgress&)> OnProgress;
};

struct OCRParams {
  std::string Model;
  std::string Image;  // base64, as the client sent it
};

struct OCRLine {
  std::string Text;
  double Score = 0;
  std::vector<std::array<double, 2>> Box;  // points x, y in pixels
};

struct OCRResult {
  std::string Text;
  std::vector<OCRLine> Lines;
  int ImageWidth = 0;
  int ImageHeight = 0;
  std::int64_t ElapsedMS = 0;
};

struct TranslationParams {
  std::string Model;
  std::string Text;
  std::string SourceLanguage;
  std::string TargetLanguage;
  int MaxTokens = 0;  // 0: not given
};

struct TranslationResult {
  std::string Text;
  std::string SourceLanguage;
  std::string TargetLanguage;
  double InferenceTime = 0;
};

// The WebSocket a caller opens itself for live recognition.
struct TranscriptionStreamEndpoint {
  std::string URL;  // on host 127.0.0.1
  std::vector<std::pair<std::string, std::string>> Headers;
};

// JSON forms of the records returned to HTTP clients. Lists that hold
// nothing are written as null.
void to_json(base::OrderedJson& j, const ASRResult& v);
void to_json(base::OrderedJson& j, const TTSResult& v);
void to_json(base::OrderedJson& j, const AudioInfo& v);
void to_json(base::OrderedJson& j, const MusicGenerationResult& v);
void to_json(base::OrderedJson& j, const ImageLoraParam& v);
void to_json(base::OrderedJson& j, const DocumentParseProgress& v);
void to_json(base::OrderedJson& j, const OCRLine& v);
void to_json(base::OrderedJson& j, const OCRResult& v);
void to_json(base::OrderedJson& j, const TranslationResult& v);

// A kind that serves an interface but not one operation for some model
// answers that operation with an error ("edge-tts does not support transcription").

class AudioServicer {
 public:
  virtual ~AudioServicer() = default;
  virtual base::Result<AudioInfo> GetAudioInfo(const base::Context& ctx, int port) = 0;
  virtual base::Result<TTSResult> Synthesize(const base::Context& ctx, int port, const TTSParams& params) = 0;
  virtual base::Result<ASRResult> Transcribe(const base::Context& ctx, int port, const ASRParams& params) = 0;
};

class StreamingAudioServicer {
 public:
  virtual ~StreamingAudioServicer() = default;
  // Writes the audio as it arrives; returns its content type ("audio/wav",
  // "audio/pcm", "audio/mpeg").
  virtual base::Result<std::string> StreamSynthesize(const base::Context& ctx, int port, const TTSParams& params,
                                                     ByteWriter& out) = 0;
  // Only names the endpoint; a kind whose live recognition is no WebSocket
  // answers with an error that says to use StreamTranscribe.
  virtual base::Result<TranscriptionStreamEndpoint> TranscriptionStreamURL(const base::Context& ctx, int port,
                                                                           const ASRParams& params) = 0;
};

class LiveTranscriptionServicer {
 public:
  virtual ~LiveTranscriptionServicer() = default;
  // Reads raw PCM until pcm ends and relays the engine's server-sent events
  // to out unchanged; returns their content type ("text/event-stream" when
  // the engine names none) once the engine ends the stream or ctx is done.
  virtual base::Result<std::string> StreamTranscribe(const base::Context& ctx, int port, const ASRParams& params,
                                                     ByteReader& pcm, ByteWriter& out) = 0;
};

class MusicGenerationServicer {
 public:
  virtual ~MusicGenerationServicer() = default;
  virtual base::Result<MusicGenerationResult> GenerateMusic(const base::Context& ctx, int port,
                                                            const MusicGenerationParams& params) = 0;
};

class ImageGenerator {
 public:
  virtual ~ImageGenerator() = default;
  virtual base::Result<std::vector<ImageResult>> EditImage(const base::Context& ctx, int port,
                                                           const ImageEditParams& params) = 0;
  // One result per image; an empty list means no image was produced.
  virtual base::Result<std::vector<ImageResult>> GenerateImage(const base::Context& ctx, int port,
                                                               const ImageGenerationParams& params) = 0;
  virtual base::Result<std::vector<ImageResult>> ImageToImage(const base::Context& ctx, int port,
                                                              const ImageToImageParams& params) = 0;
};

class ImageGenerationProgressSink {
 public:
  virtual ~ImageGenerationProgressSink() = default;
  // Replaces the previous callback, under the runtime's own lock, also while
  // generations run; an empty callback switches reporting off.
  virtual void SetImageGenerationProgressCallback(ImageGenerationProgressCallback callback) = 0;
};

class DocumentServicer {
 public:
  virtual ~DocumentServicer() = default;
  virtual base::Result<DocumentParseResult> ParseDocument(const base::Context& ctx, int port,
                                                          const DocumentParseParams& params) = 0;
};

class DocumentStreamServicer {
 public:
  virtual ~DocumentStreamServicer() = default;
  // The final result; a stream that ends without one is the error
  // "document parse stream ended without final result".
  virtual base::Result<DocumentParseResult> ParseDocumentStream(const base::Context& ctx, int port,
                                                                const DocumentParseParams& params,
                                                                const DocumentParseStreamHandlers& handlers) = 0;
};

class OCRServicer {
 public:
  virtual ~OCRServicer() = default;
  virtual base::Result<OCRResult> Recognize(const base::Context& ctx, int port, const OCRParams& params) = 0;
};

class TranslateServicer {
 public:
  virtual ~TranslateServicer() = default;
  virtual base::Result<TranslationResult> Translate(const base::Context& ctx, int port,
                                                    const TranslationParams& params) = 0;
};

class StreamingTranslateServicer {
 public:
  virtual ~StreamingTranslateServicer() = default;
  virtual base::Status StreamTranslate(const base::Context& ctx, int port, const TranslationParams& params,
                                       ByteWriter& out) = 0;
};

// The error text of a stream that ended without its final result.
inline constexpr std::string_view kDocumentParseStreamNoFinalResult =
    "document parse stream ended without final result";

}  // namespace brindell::runtime
