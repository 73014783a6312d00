// OpenAICompatibleAPI: the one object behind the OpenAI-compatible routes of
// the local server. It holds the inference manager that every request asks
// where a model is and how it runs, the usage recorder, the folders of the
// stored responses and conversations, and where chat images may come from.
// It is a façade over its route groups (chat/, responses/, images/, audio/,
// documents/, each with its own routes.h), which it owns, hands the shared
// context and mounts; its methods forward to them. Start-up builds it once
// and mounts its routes on the application's engine; the handlers share it
// from many request threads and never change it.
#pragma once

#include "api/openai/chat/forward.h"
#include "api/openai/documents/targets.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/context.h"
#include "api/openai/shared/payload_log.h"
#include "api/openai/shared/usage.h"
#include "base/sync/task_group.h"
#include "base/text/time.h"
#include "net/http/http.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"
#include "skillcontrol/media_artifact.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::manager {
class InferenceManager;
}
namespace brindell::runtime {
class ByteReader;
class ByteWriter;
}
namespace brindell::service::audio {
class Service;
class Format;
}  // namespace brindell::service::audio
namespace brindell::runtime::edge_tts {
class EdgeTTSClientFactory;
}

namespace brindell::api::openai {

class ResponseStore;
class ConversationStore;
struct SpeechEntryLimits;
struct CreateResponseResponse;
using skillcontrol::SkillMediaArtifact;
struct SkillAudioTranscriptionRequest;
struct SkillAudioTranscriptionResult;
struct SkillAudioMusicRequest;
struct SkillAudioSpeechRequest;
struct SpeechRequest;
struct ImageGenerationRequest;
struct ImageGenerationResponse;
struct ImageHistoryMetadata;
class ChatRoutes;
class ImageRoutes;
class AudioRoutes;
class DocumentRoutes;
class ResponsesRoutes;
struct audioTarget;
struct speechStreamRequest;
struct speechState;

class OpenAICompatibleAPI final : public StatsSource {
 public:
  // manager and stats may be null: without a manager the store folders lie
  // under the system's temporary folder, without stats no usage is recorded.
  OpenAICompatibleAPI(std::shared_ptr<manager::InferenceManager> manager, std::shared_ptr<Recorder> stats,
                      APIOptions options = {});
  ~OpenAICompatibleAPI();

  // Registers this object's routes on engine. It keeps nothing of the engine.
  // The routes that change state stand behind guard when one is given (start-up
  // gives the one that refuses other sites' pages), each with the bodies it
  // takes; its refusals come in the OpenAI error shape.
  void SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard = {});

  // Removes what a kill in the middle of a write left in the folders of the
  // conversation and response stores and of the image cache. Start-up calls
  // it once, as the one running instance, before the routes serve.
  void RemoveStoreWriteLeftovers();

  // GET "/v1/models": the installed models as OpenAI model objects.
  void ListModels(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/models/:id": one installed model, else 404 "model_not_found".
  void GetModel(net::ResponseWriter& w, net::Request& r);
  // GET "/api/v1/models": every catalogue record, installed or not.
  void ListModelsLegacy(net::ResponseWriter& w, net::Request& r);
  // POST "/v1/completions": accepted, not served; 200 with an empty body.
  void CreateCompletion(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/model-stats/summary": the statistics store's summary; all zero without a store.
  void GetModelStatsSummary(net::ResponseWriter& w, net::Request& r);

  // ---- The chat road: chat completions, the in-process chat contract, embeddings, reranking and
  // usage events, each answered by the chat routes (chat/routes.h has their contracts) ----
  void CreateChatCompletion(net::ResponseWriter& w, net::Request& r);
  ChatForwardResult ForwardOpenAIChatCompletion(const base::Context& ctx, std::string body,
                                                runtime::MediaCaller caller = runtime::MediaCaller::kNetworkClient);
  ChatStreamResult OpenAIChatStream(const base::Context& ctx, std::string body,
                                    runtime::MediaCaller caller = runtime::MediaCaller::kNetworkClient);
  void CreateEmbedding(net::ResponseWriter& w, net::Request& r);
  ChatForwardResult ForwardOpenAIEmbedding(const base::Context& ctx, std::string body);
  base::Status ensureModelReadyForEmbedding(const base::Context& ctx, const std::string& model);
  void Rerank(net::ResponseWriter& w, net::Request& r);
  base::Result<std::string> resolveOpenAICompatibleAPIKey(const base::Json& params) const;
  std::string modelStartStatus(const std::string& model) const override;
  net::Middleware modelStatsMiddleware(std::string capability,
                                       std::function<base::Json(net::Request&)> params = nullptr) const;

  // Whether final request payloads are logged: the caller then spares the
  // work of the log line when they are not.
  bool logsRequestPayloads() const;
  // Writes the "final request payload" record when the configuration asks for it.
  void logFinalRequestPayload(std::string_view endpoint, std::string_view model, std::string_view target,
                              bool stream, const Payload& payload) const;
  // Where chat images of a request from this caller may be read from.
  ImageSourcePolicy imageSourcePolicy(runtime::MediaCaller caller) const;

  // The Responses dialect, the response store and conversations.
  // POST "/v1/responses": a Responses request answered whole or as named events.
  void CreateResponse(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/responses", GET and DELETE "/v1/responses/:id": the stored chat completions.
  void ListResponses(net::ResponseWriter& w, net::Request& r);
  void GetResponse(net::ResponseWriter& w, net::Request& r);
  void DeleteResponse(net::ResponseWriter& w, net::Request& r);
  // POST "/v1/conversations", GET and DELETE "/v1/conversations/:id".
  void CreateConversation(net::ResponseWriter& w, net::Request& r);
  void GetConversation(net::ResponseWriter& w, net::Request& r);
  void DeleteConversation(net::ResponseWriter& w, net::Request& r);
  // Keeps a whole chat answer (its body) in the response store, metadata
  // replacing the body's own when given; failures are only logged.
  void storeCompletionResponse(const std::string& body,
                               const std::optional<std::map<std::string, std::string>>& metadata);
  // Appends this turn (its user text messages, then the answer's items) to
  // the conversation, one item at a time; failures are only logged.
  void saveToConversation(const std::string& conversation_id, const std::vector<base::Json>& user_messages,
                          const CreateResponseResponse& answer);
  // Runs fn as a task this object owns and joins before it goes away.
  void runInBackground(std::function<void()> fn);
  const std::shared_ptr<ResponseStore>& responseStore() const { return response_store_; }
  const std::shared_ptr<ConversationStore>& conversationStore() const { return conversation_store_; }
  // ---- Speech, document and OCR endpoints (audio/routes.h and documents/targets.h have the records) ----
  using audioTarget = openai::audioTarget;
  using documentTarget = openai::documentTarget;
  using ocrTarget = openai::ocrTarget;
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
  // POST "/v1/documents/parse": the request streamed to the model's MinerU runtime, its answer relayed.
  void CreateDocumentParse(net::ResponseWriter& w, net::Request& r);
  base::Result<documentTarget> documentTargetForModel(net::Request& r, const std::string& model);
  base::Result<documentTarget> documentTargetForModelContext(const base::Context& ctx, const std::string& model);
  // The model's runtime record when engine lists it running; nullopt otherwise.
  std::optional<runtime::ModelRuntimeInfo> runningModelInfoForEngine(const base::Context& ctx,
                                                                     const std::string& model,
                                                                     const std::string& engine);
  // POST "/v1/ocr": the text of one image.
  void CreateOCR(net::ResponseWriter& w, net::Request& r);
  base::Result<ocrTarget> ocrTargetForModel(net::Request& r, const std::string& model);
  // ---- Live speech to text ----
  // GET and POST "/v1/audio/transcriptions/stream?model=&language=": raw PCM
  // POSTed in, transcript events out (SSE), or a WebSocket joined to the runtime's.
  void StreamTranscription(net::ResponseWriter& w, net::Request& r);
  void handleStreamTranscription(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/realtime?intent=transcription&model=": the realtime transcription WebSocket.
  void RealtimeTranscription(net::ResponseWriter& w, net::Request& r);

  // ---- MinerU-compatible file parse at the root (documents/mineru_compat.h) ----
  // POST "/file_parse": uploads parsed by an installed MinerU model, answered as JSON or a zip.
  void CreateMinerUFileParse(net::ResponseWriter& w, net::Request& r);
  // The MinerU model to parse with, launched under ctx when stopped.
  base::Result<documentTarget> resolveMinerUCompatTarget(const base::Context& ctx);

 private:
  // Where the four fields below keep their values; declared before them, and
  // read by the document routes on every request.
  MinerUCompatSettings mineru_compat_;

 public:
  // Left at zero by the constructor, which means: the model chosen from the
  // catalogue, the system's temporary folder, 1 GiB a request, 200 MiB a
  // file. Set only before the routes serve.
  std::function<base::Result<documentTarget>(const base::Context&)>& mineruCompatResolveTarget =
      mineru_compat_.resolve_target;
  std::string& mineruCompatTempDir = mineru_compat_.temp_dir;
  std::int64_t& mineruCompatRequestLimit = mineru_compat_.request_limit;
  std::int64_t& mineruCompatFileLimit = mineru_compat_.file_limit;

  // ---- Translation (translation.h has the records) ----
  struct translationTarget;
  // POST "/v1/translations": a text translated whole or streamed as plain text.
  void CreateTranslation(net::ResponseWriter& w, net::Request& r);
  void handleCreateTranslation(net::ResponseWriter& w, net::Request& r);
  // The trimmed model and, for a local model (started under ctx when
  // stopped), its port and its runtime's translation capability, if any.
  base::Result<translationTarget> translationTargetForModel(const base::Context& ctx, const std::string& model);
  // The chat-backed translation, whole (a TranslationResult) or streamed.
  void createChatBackedTranslation(net::ResponseWriter& w, net::Request& r, const std::string& model,
                                   const std::string& text, const std::string& source, const std::string& target,
                                   int max_tokens);
  void streamChatBackedTranslation(net::ResponseWriter& w, net::Request& r, const std::string& model,
                                   const std::string& text, const std::string& source, const std::string& target,
                                   int max_tokens);

  // ---- LoRA and custom image-model files of sd-cpp models ----
  // Mounts the ten routes under "/v1/images/loras" and
  // "/v1/images/custom-models" behind guard, the rule that keeps management
  // routes to loopback peers while LAN access is on and refuses other sites'
  // pages; its refusals come in the OpenAI error shape.
  void SetupImageWeightRoutes(net::Router& engine, const net::RouteGuard& guard);
  // GET, POST ".../import", DELETE and POST ".../open-folder" of "/v1/images/loras".
  void ListImageLoras(net::ResponseWriter& w, net::Request& r);
  void ImportImageLora(net::ResponseWriter& w, net::Request& r);
  void DeleteImageLora(net::ResponseWriter& w, net::Request& r);
  void OpenImageLoraFolder(net::ResponseWriter& w, net::Request& r);
  // The same four of "/v1/images/custom-models", with GET and PUT ".../selection".
  void ListImageCustomModels(net::ResponseWriter& w, net::Request& r);
  void ImportImageCustomModel(net::ResponseWriter& w, net::Request& r);
  void DeleteImageCustomModel(net::ResponseWriter& w, net::Request& r);
  void OpenImageCustomModelFolder(net::ResponseWriter& w, net::Request& r);
  void GetImageCustomModelSelection(net::ResponseWriter& w, net::Request& r);
  void SetImageCustomModelSelection(net::ResponseWriter& w, net::Request& r);
  // Starts the file manager on folder without waiting for it.
  base::Status openPathInFileManager(const std::string& folder) const;

  // ---- Skill media bridge (skill_media.h has the records) ----
  // In-process media for agent skills; each names its model and starts it
  // when it is not running. Files go into output_dir.
  struct audioSkillTarget;
  // A running audio model of that type with one of capabilities (any, when
  // empty) and its runtime's AudioServicer.
  base::Result<audioSkillTarget> audioSkillRuntime(const base::Context& ctx, const std::string& model,
                                                   const std::string& type,
                                                   const std::vector<std::string>& capabilities);
  base::Result<SkillAudioTranscriptionResult> TranscribeSkillAudio(const base::Context& ctx,
                                                                   const SkillAudioTranscriptionRequest& req);
  // Raw PCM from audio to a live transcription; the runtime's event lines go
  // to out unchanged and each partial text to on_delta. Gives the final text.
  base::Result<std::string> StreamTranscribeSkillAudio(const base::Context& ctx,
                                                       const SkillAudioTranscriptionRequest& req,
                                                       runtime::ByteReader& audio, runtime::ByteWriter& out,
                                                       std::function<void(const std::string&)> on_delta);
  base::Result<SkillMediaArtifact> GenerateSkillMusic(const base::Context& ctx, const std::string& output_dir,
                                                      const SkillAudioMusicRequest& req);
  // Speech from a local runtime, or from the online Edge voices for "edge-tts".
  base::Result<SkillMediaArtifact> SynthesizeSkillSpeech(const base::Context& ctx, const std::string& output_dir,
                                                         const SpeechRequest& req);
  // Streamed synthesis buffered whole; raw PCM is saved as WAV, other audio as it came.
  base::Result<SkillMediaArtifact> SynthesizeSkillSpeechStream(const base::Context& ctx,
                                                               const std::string& output_dir,
                                                               const SkillAudioSpeechRequest& req);
  // One artifact per generated image, in the runtime's order ("image-<request id>-NN").
  base::Result<std::vector<SkillMediaArtifact>> GenerateSkillImage(const base::Context& ctx,
                                                                   const std::string& output_dir,
                                                                   const ImageGenerationRequest& req);
  // ---- Speech synthesis, its one-time stream URLs and jobs (audio/speech.h, audio/speech_store.h) ----
  using speechStreamRequest = openai::speechStreamRequest;
  using speechState = openai::speechState;
  // Each answered by the audio routes (audio/routes.h has their contracts).
  void CreateSpeech(net::ResponseWriter& w, net::Request& r);
  void handleCreateSpeech(net::ResponseWriter& w, net::Request& r);
  void StreamSpeech(net::ResponseWriter& w, net::Request& r);
  void handleStreamSpeech(net::ResponseWriter& w, net::Request& r);
  void GetSpeechJob(net::ResponseWriter& w, net::Request& r);
  void GetSpeechJobAudio(net::ResponseWriter& w, net::Request& r);
  void SetAudioToolResolver(std::function<base::Result<std::string>(std::string_view)> resolve);
  std::shared_ptr<const service::audio::Service> audioService() const;
  void SetEdgeTTSClients(std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> clients);
  std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> edgeTTSClients() const;
  void setSpeechEntryLimits(const SpeechEntryLimits& limits);
  void writeSpeechAudio(net::ResponseWriter& w, net::Request& r, const std::string& source,
                        const std::string& content_type, const service::audio::Format& format);
  base::Status streamEdgeTTS(net::ResponseWriter& w, net::Request& r, const std::string& text,
                             const std::string& voice, const std::string& language);
  base::Status streamRuntimeTTS(net::ResponseWriter& w, net::Request& r, const speechStreamRequest& req);
  static std::shared_ptr<speechState> newSpeechState();

  // ---- Image generation, the image cache and pasted images (images.h has the records) ----
  // POST "/v1/images/generations", "/v1/images/img2img"; "/v1/images/edits" refuses every body.
  void CreateImage(net::ResponseWriter& w, net::Request& r);
  void Img2Img(net::ResponseWriter& w, net::Request& r);
  void EditImage(net::ResponseWriter& w, net::Request& r);
  // GET and DELETE "/v1/images/cache/:filename", GET "/v1/images/history", GET "/v1/images/local-preview".
  void GetImageCache(net::ResponseWriter& w, net::Request& r);
  void DeleteImageCache(net::ResponseWriter& w, net::Request& r);
  void ListImageHistory(net::ResponseWriter& w, net::Request& r);
  void GetLocalImagePreview(net::ResponseWriter& w, net::Request& r);
  // POST "/v1/images/paste-temp": a pasted image stored in the paste folder.
  void CreatePastedImageTemp(net::ResponseWriter& w, net::Request& r);
  // "<cache_dir>/images" of the current configuration.
  std::string imageCacheDir() const;
  // The cache URL of name for a client of r (null: an in-process caller).
  std::string buildImageCacheURL(const net::Request* r, std::string_view name) const;
  // Stores every result in the image cache with its sidecar and answers with
  // cache URLs, or base64 for "b64_json"; the first failure ends the call.
  base::Result<ImageGenerationResponse> imageResultsToOpenAIResponse(const net::Request* r,
                                                                     const std::vector<runtime::ImageResult>& results,
                                                                     std::string_view response_format,
                                                                     int runtime_port, ImageHistoryMetadata metadata);
  // Whether the local preview may show this link-resolved path.
  bool isPreviewablePath(const std::string& resolved) const;
  const std::string& pasteImageDir() const { return options_.paste_dir; }

  const std::shared_ptr<manager::InferenceManager>& inferenceManager() const override { return inference_manager_; }
  const std::shared_ptr<Recorder>& stats() const override { return stats_; }
  const std::string& responseStoreDir() const { return response_store_dir_; }
  const std::string& conversationStoreDir() const { return conversation_store_dir_; }

 private:
  // What the route groups share: the manager and the options.
  APIContext ctx_;
  // The context's manager and options under the names this library's handlers use.
  const std::shared_ptr<manager::InferenceManager>& inference_manager_ = ctx_.inference_manager;
  APIOptions& options_ = ctx_.options;
  std::shared_ptr<Recorder> stats_;
  std::string response_store_dir_;
  std::string conversation_store_dir_;
  std::shared_ptr<ResponseStore> response_store_;
  std::shared_ptr<ConversationStore> conversation_store_;
  std::unique_ptr<ChatRoutes> chat_;
  std::unique_ptr<ResponsesRoutes> responses_;
  std::unique_ptr<ImageRoutes> images_;
  std::unique_ptr<AudioRoutes> audio_;
  std::unique_ptr<DocumentRoutes> documents_;
  // Last, so that background saves are joined while everything they use still exists.
  base::TaskGroup background_;
};

std::shared_ptr<OpenAICompatibleAPI> NewOpenAICompatibleAPI(std::shared_ptr<manager::InferenceManager> manager,
                                                            std::shared_ptr<Recorder> stats = nullptr,
                                                            APIOptions options = {});

// The OpenAI model object of a catalogue record.
struct Model {
  std::string ID;
  std::string Object = "model";
  std::int64_t Created = 0;
  std::string OwnedBy = "Brindell";
  std::string Status;
};
void to_json(base::OrderedJson& j, const Model& v);
Model modelObject(const runtime::ModelInfo& info);

// The record's "created_at" (RFC 3339, fractional seconds or not) in Unix seconds; 0 when empty or unreadable.
std::int64_t openAIModelCreatedAt(const runtime::ModelInfo& info);

}  // namespace brindell::api::openai
