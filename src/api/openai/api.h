// OpenAICompatibleAPI: the one object behind the OpenAI-compatible routes of
// the local server. It holds the inference manager that every request asks
// where a model is and how it runs, the usage recorder, the stores of the
// responses and conversations, and where chat images may come from.
// It is a façade over its route groups (chat/, responses/, images/, audio/,
// documents/, each with its own routes.h, and translation), which it owns,
// hands the shared context and mounts; a caller that needs one group's
// method reaches the group through its accessor. Start-up builds it once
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

namespace brindell::api::openai {

using skillcontrol::SkillMediaArtifact;
struct SkillAudioTranscriptionRequest;
struct SkillAudioTranscriptionResult;
struct SkillAudioMusicRequest;
struct SkillAudioSpeechRequest;
struct SpeechRequest;
struct ImageGenerationRequest;
class ChatRoutes;
class ImageRoutes;
class AudioRoutes;
class DocumentRoutes;
class ResponsesRoutes;
class TranslationRoutes;
class ChatRoad;

class OpenAICompatibleAPI final {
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
  // Any other method and path under "/v1": 404 in the OpenAI error shape,
  // with "param" as the official clients read it, saying what is not offered.
  void AnswerUnservedRoute(net::ResponseWriter& w, net::Request& r);
  void AnswerWrongMethod(net::ResponseWriter& w, net::Request& r, const std::vector<std::string>& methods);
  // GET "/v1/model-stats/summary": the statistics store's summary; all zero without a store.
  void GetModelStatsSummary(net::ResponseWriter& w, net::Request& r);

  // The route groups, for the callers that reach one of them directly: the
  // chat road (chat/routes.h), Responses and conversations
  // (responses/routes.h), images (images/routes.h), speech (audio/routes.h)
  // and documents (documents/routes.h), each with its contracts.
  ChatRoutes& chat() const { return *chat_; }
  ResponsesRoutes& responses() const { return *responses_; }
  ImageRoutes& images() const { return *images_; }
  AudioRoutes& audio() const { return *audio_; }
  DocumentRoutes& documents() const { return *documents_; }
  // What the groups share: the manager, the options, the engine clients, the
  // recorder (null: no usage is recorded) and the request payload log.
  const APIContext& context() const { return ctx_; }

  // Where the MinerU-compatible file parse at the root (documents/mineru_compat.h)
  // resolves its model and keeps its files, and how large a request and a file
  // may be. Left at zero by the constructor, which means: the model chosen from
  // the catalogue, the system's temporary folder, 1 GiB a request, 200 MiB a
  // file. Set only before the routes serve.
  MinerUCompatSettings& mineruCompat() { return mineru_compat_; }

  // ---- LoRA and custom image-model files of sd-cpp models ----
  // Mounts the ten routes under "/v1/images/loras" and
  // "/v1/images/custom-models" behind guard, the rule that keeps management
  // routes to loopback peers while LAN access is on and refuses other sites'
  // pages; its refusals come in the OpenAI error shape.
  void SetupImageWeightRoutes(net::Router& engine, const net::RouteGuard& guard);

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
 private:
  // Runs fn as a task this object owns and joins before it goes away.
  void runInBackground(std::function<void()> fn);

  APIContext ctx_;
  // Read by the document routes on every request.
  MinerUCompatSettings mineru_compat_;
  std::unique_ptr<ChatRoutes> chat_;
  std::unique_ptr<ResponsesRoutes> responses_;
  std::unique_ptr<ImageRoutes> images_;
  std::unique_ptr<AudioRoutes> audio_;
  std::unique_ptr<DocumentRoutes> documents_;
  std::unique_ptr<TranslationRoutes> translation_;
  // Last, so that background saves are joined while everything they use still exists.
  base::TaskGroup background_;
};

std::shared_ptr<OpenAICompatibleAPI> NewOpenAICompatibleAPI(std::shared_ptr<manager::InferenceManager> manager,
                                                            std::shared_ptr<Recorder> stats = nullptr,
                                                            APIOptions options = {});

// The chat road of api, for the dialects and in-process callers that use
// it; it keeps api alive.
std::shared_ptr<ChatRoad> ChatRoadOf(std::shared_ptr<OpenAICompatibleAPI> api);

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
