// The media operations: how each reads and checks its input, the at-once
// path under the request's context, and the stored jobs with their stages.
// The media bridge renders; this file only orders the steps, records them on
// the operation and hands finished images to the work thread.
#include "skillcontrol/service/media.h"

#include "base/text/record_json.h"
#include "base/text/text.h"
#include "skillcontrol/audio_input.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/contract/input.h"
#include "skillcontrol/service/sandbox_caller.h"
#include "skillcontrol/service/service.h"
#include "skillcontrol/wallpaper.h"

#include <nlohmann/json.hpp>

namespace brindell::skillcontrol {
namespace {

using mediaRawInput = std::optional<base::OrderedJson>;

// The keys every media input may carry besides its request.
struct mediaModeInput {
  // False runs the request under the caller's context and answers with the result; true answers at
  // once with a stored operation. Streaming transcription does not read it, as it has no at-once
  // form.
  bool Async = false;
  // Image generation publishes to this thread, and a blank id turns publishing off. Streaming
  // transcription merely returns it in its answer.
  std::string WorkThreadID;
};
// The quoted names are the JSON keys. A member not listed in its record's Fields is neither read
// from the input nor, for request records, passed to the bridge.
template <class V>
void Fields(V& v, mediaModeInput& r) {
  v("async", r.Async);
  v("work_thread_id", r.WorkThreadID);
}

struct mediaLoraInput {
  std::string Path;
  // Optional, so that a multiplier left out stays different from an explicit 0.
  std::optional<double> Multiplier;
};
template <class V>
void Fields(V& v, mediaLoraInput& r) {
  v("path", r.Path);
  v("multiplier", r.Multiplier);
}

struct mediaImageRequest {
  // A stored job overwrites this with its operation id; the at-once path forwards the caller's
  // value.
  std::string RequestID;
  std::string Prompt;
  std::string NegativePrompt;
  std::string Model;
  std::string WorkspaceID;
  // Plain numbers such as this and Steps are 0 when the caller leaves them out, so an explicit 0
  // cannot be told apart. CfgScale and Seed are optional because there the difference is kept.
  int N = 0;
  std::string Quality;
  std::string ResponseFormat;
  std::string Size;
  std::string Style;
  int Steps = 0;
  std::optional<double> CfgScale;
  std::optional<std::int64_t> Seed;
  std::string SamplingMethod;
  std::string Scheduler;
  // For a sandboxed caller each path in here must pass checkLoraName before the request goes on.
  std::optional<std::vector<mediaLoraInput>> Loras;
  std::string User;
};
template <class V>
void Fields(V& v, mediaImageRequest& r) {
  v("request_id", r.RequestID);
  v("prompt", r.Prompt);
  v("negative_prompt", r.NegativePrompt);
  v("model", r.Model);
  v("workspace_id", r.WorkspaceID);
  v("n", r.N);
  v("quality", r.Quality);
  v("response_format", r.ResponseFormat);
  v("size", r.Size);
  v("style", r.Style);
  v("steps", r.Steps);
  v("cfg_scale", r.CfgScale);
  v("seed", r.Seed);
  v("sampling_method", r.SamplingMethod);
  v("scheduler", r.Scheduler);
  v("loras", r.Loras);
  v("user", r.User);
}

// Shared by speech.synthesize and audio.speech, which differ in what they check and in whether
// they honour Stream.
struct mediaSpeechRequest {
  std::string Model;
  std::string Input;
  std::string Voice;
  std::string Speaker;
  std::string VoiceDescription;
  // Names a file. For a sandboxed caller it is replaced by the path of a copy before the bridge
  // sees it.
  std::string RefAudio;
  std::string RefText;
  double Speed = 0;
  std::string Language;
  // Acted on by audio.speech alone; speech.synthesize makes the same plain call whatever it says.
  bool Stream = false;
  int Frames = 0;
  std::string Instructions;
  std::string ResponseFormat;
};
template <class V>
void Fields(V& v, mediaSpeechRequest& r) {
  v("model", r.Model);
  v("input", r.Input);
  v("voice", r.Voice);
  v("speaker", r.Speaker);
  v("voice_description", r.VoiceDescription);
  v("ref_audio", r.RefAudio);
  v("ref_text", r.RefText);
  v("speed", r.Speed);
  v("language", r.Language);
  v("stream", r.Stream);
  v("frames", r.Frames);
  v("instructions", r.Instructions);
  v("response_format", r.ResponseFormat);
}

struct mediaTranscriptionRequest {
  std::string Model;
  // Names the audio file. It is required, and it is also the file that CleanupInput removes.
  std::string Audio;
  std::string Language;
  std::string AudioFilename;
  std::string AudioMIME;
  int SampleRate = 0;
  int Channels = 0;
  std::string SampleFormat;
  // Honoured by the stored jobs, ignored by the at-once call, and forced to false for a sandboxed
  // caller.
  bool CleanupInput = false;
};
template <class V>
void Fields(V& v, mediaTranscriptionRequest& r) {
  v("model", r.Model);
  v("audio", r.Audio);
  v("language", r.Language);
  v("audio_filename", r.AudioFilename);
  v("audio_mime", r.AudioMIME);
  v("sample_rate", r.SampleRate);
  v("channels", r.Channels);
  v("sample_format", r.SampleFormat);
  v("cleanup_input", r.CleanupInput);
}

struct mediaMusicRequest {
  std::string Model;
  std::string Prompt;
  std::string Lyrics;
  // An optional input file: music needs a model and a prompt, but may go without this.
  std::string Audio;
  double Duration = 0;
  std::optional<std::int64_t> Seed;
  // Optional here, unlike the image request's Steps, so a missing value reaches the bridge as
  // missing and not as 0.
  std::optional<int> Steps;
  std::optional<double> GuidanceScale;
};
template <class V>
void Fields(V& v, mediaMusicRequest& r) {
  v("model", r.Model);
  v("prompt", r.Prompt);
  v("lyrics", r.Lyrics);
  v("audio", r.Audio);
  v("duration", r.Duration);
  v("seed", r.Seed);
  v("steps", r.Steps);
  v("guidance_scale", r.GuidanceScale);
}

struct wallpaperInput {
  std::string Path;
};
template <class V>
void Fields(V& v, wallpaperInput& r) {
  v("path", r.Path);
}

// An input read whole: its mode keys and its request record, both from the
// same object; any failure is the operation's decoding message.
template <class Req>
struct mediaInput {
  mediaModeInput mode;
  Req request;
};

template <class Req>
base::Result<mediaInput<Req>> DecodeMediaInput(const mediaRawInput& input, std::string_view what) {
  mediaInput<Req> in;
  // The same object is read twice, each pass taking its own keys, so a decoder that refused
  // unknown keys would reject every mixed input. The mode goes first: a wrongly typed "async" is
  // reported before any fault in the request, under the same prefix.
  if (auto st = DecodeInput(input, in.mode); !st) return base::WrapErr(st.error(), "invalid {} input: {}", what);
  if (auto st = DecodeInput(input, in.request); !st) return base::WrapErr(st.error(), "invalid {} input: {}", what);
  return in;
}

template <class Req>
base::OrderedJson BridgeRecord(const Req& request) {
  // Holds the request's own keys alone. The mode keys live in a separate record and so do not
  // reach the bridge.
  return base::RecordToJSON(request);
}

base::OrderedJson ArtifactJSON(const SkillMediaArtifact& a) {
  base::OrderedJson j = a;
  return j;
}

base::OrderedJson ArtifactsJSON(const std::vector<SkillMediaArtifact>& artifacts) {
  // Created as an array, so that no artifacts answer as [] and not as null.
  base::OrderedJson j = base::OrderedJson::array();
  for (const SkillMediaArtifact& a : artifacts) j.push_back(ArtifactJSON(a));
  return j;
}

// A missing key and a value of another type both read as empty text, so a job can look up its
// model or path without failing.
std::string TextOf(const base::OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: a missing key, the number 1 or the text "true" all read as false.
bool FlagOf(const base::OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Lifts the bridge's single artifact into the answer type of the rows and keeps an error
// unchanged.
base::Result<std::optional<base::OrderedJson>> AnsweredArtifact(base::Result<SkillMediaArtifact> r) {
  if (!r) return tl::unexpected(r.error());
  return std::optional<base::OrderedJson>(ArtifactJSON(*r));
}

// Removes a temporary audio input when the job ends, whichever way it ends.
class audioInputCleanup {
 public:
  // Takes the flag as well as the path, so a job can declare the guard in every case and a request
  // without clean-up simply makes it do nothing.
  audioInputCleanup(bool enabled, std::string path) : enabled_(enabled), path_(std::move(path)) {}
  ~audioInputCleanup() {
    if (enabled_) removeAudioInput(path_);
  }
  // A copy would remove the same file a second time, possibly while the first guard's scope is
  // still using it.
  audioInputCleanup(const audioInputCleanup&) = delete;
  audioInputCleanup& operator=(const audioInputCleanup&) = delete;

 private:
  bool enabled_;
  std::string path_;
};

}  // namespace

// True when the whole value, apart from outer blanks, quotes and letter case, is one of the
// placeholders. These must be given in upper case, since only the value is converted: "Prompt" in
// quotes becomes PROMPT and matches, while "prompt for a cat" does not.
bool isSkillPlaceholderValue(std::string_view value, std::initializer_list<std::string_view> placeholders) {
  std::string_view v = base::TrimSpace(value);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  std::string upper(v);
  for (char& c : upper) {
    // Just a to z are changed, independent of the locale, so the bytes of UTF-8 text stay as they
    // are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view p : placeholders) {
    if (upper == p) return true;
  }
  return false;
}

// Checks the model before the prompt and stops at the first failure. It runs before any job or
// bridge call, so a refusal leaves no operation behind.
base::Status validateImageGenerationInput(std::string_view model, std::string_view prompt) {
  if (base::IsBlank(model)) {
    return tl::unexpected(invalidRequestError(
        "image model is required; run `brindell skill models list` and use the selected model name"));
  }
  // A command copied from the instructions with its sample name still in place would otherwise get
  // as far as starting a model of that name.
  if (isSkillPlaceholderValue(model, {"IMAGE_MODEL", "MODEL_NAME", "MODEL_NAME_FROM_MODELS_LIST"})) {
    return tl::unexpected(invalidRequestError(
        "image model must be selected from `brindell skill models list`; placeholder model names are not valid"));
  }
  if (base::IsBlank(prompt)) return tl::unexpected(invalidRequestError("image prompt is required"));
  if (isSkillPlaceholderValue(prompt, {"PROMPT", "USER_PROMPT"})) {
    return tl::unexpected(
        invalidRequestError("image prompt must be the user's actual request; placeholder prompts are not valid"));
  }
  return base::Ok();
}

base::Status Service::publishMediaArtifacts(const base::Context& ctx, const std::string& work_thread_id,
                                            const std::string& operation_id, std::string_view kind,
                                            const std::vector<SkillMediaArtifact>& artifacts) {
  // Nothing to publish, nobody to publish to and no thread named all count as success, so callers
  // can call this without checking first.
  if (mediaPublisher_ == nullptr || artifacts.empty() || base::IsBlank(work_thread_id)) return base::Ok();
  MediaArtifactPublishRequest req{.WorkThreadID = base::TrimmedCopy(work_thread_id),
                                  .OperationID = base::TrimmedCopy(operation_id),
                                  .Kind = std::string(kind),
                                  .Artifacts = artifacts};
  return mediaPublisher_->PublishSkillMediaArtifacts(ctx, req);
}

// Records the operation, runs the job on its own task and returns without waiting. A job must
// record its own success through completeMediaWithResult, since only a failed status is handled
// here.
base::OrderedJson Service::startMediaJob(std::string_view kind, std::string_view model,
                                         std::function<base::Status(const base::Context&, const std::string&)> job) {
  operationStore::Started started = operations_->startMedia(kind, model);
  // Copied out because the task outlives this call, and with it the local started.
  const std::string id = started.op.ID;
  // The job does not run under the request's context, which may end as soon as the answer is sent.
  base::Context job_ctx = started.ctx.value_or(base::Context());
  auto spawned = jobs_.Spawn([this, id, job_ctx = std::move(job_ctx), job = std::move(job)] {
    // A child context with its own cancel gives the job two ways to be stopped: through the
    // operation's context or through the service's life ending.
    auto [ctx, cancel] = base::WithCancel(job_ctx);
    const std::uint64_t hook = life_.OnDone([cancel] { cancel(); });
    base::Status st = job(ctx, id);
    // Unregistered as soon as the job returns, so that a long-lived service does not collect one
    // callback for each finished job. An id of 0 means there is nothing to remove.
    if (hook != 0) life_.RemoveCallback(hook);
    // The single place where a job's error reaches its operation, which lets the jobs below simply
    // return their errors.
    if (!st) operations_->failMedia(id, st.error());
    cancel();
  });
  // Without this the operation would stay unfinished, as no task will ever end it. The caller
  // still gets the operation in the answer and finds the failure there.
  if (!spawned) operations_->failMedia(id, spawned.error());
  return base::OrderedJson{{"operation", OperationToJSON(started.op)}};
}

base::OrderedJson Service::startImageOperation(const std::string& work_thread_id, base::OrderedJson request,
                                               bool may_update_runtime) {
  // Read before request is moved into the job. The job uses the name again to start the model.
  const std::string model = TextOf(request, "model");
  return startMediaJob(
      kOperationImageGenerate, model,
      [this, work_thread_id, model, request = std::move(request), may_update_runtime](
          const base::Context& ctx, const std::string& id) mutable -> base::Status {
        // The runtime's progress events and the saved files then name the operation.
        request["request_id"] = id;
        // Encoded as JSON, not pasted together, so that a quote or backslash in the model name
        // cannot break the body.
        const std::string body = base::EncodeJSON(base::OrderedJson{{"model", model}});
        // Tested inside the job, so a missing model service fails the operation and not the
        // request. The at-once path does not use models_ itself.
        if (models_ == nullptr) return base::Err("model service is not ready");
        // False for a sandboxed caller's image. The callback holds its own copies of the store and
        // the id, so it depends on no local of this job.
        StartModelPolicy policy{.AutoUpdateRuntime = may_update_runtime,
                                .Progress = [store = operations_, id](const ModelStartProgress& p) {
                                  // Progress of any other stage is dropped, because this job sets
                                  // the remaining stages itself.
                                  if (p.Stage == "updating_runtime") store->updateImageRuntimeProgress(id, p);
                                }};
        // The start must succeed before anything is rendered. Its error ends the job and is
        // recorded by startMediaJob.
        if (auto started = models_->StartModelWithPolicy(ctx, body, policy); !started) {
          return tl::unexpected(started.error());
        }
        operations_->updateMediaStage(id, "preparing_model");
        operations_->updateMediaStage(id, "generating");
        auto artifacts = media_->GenerateSkillImage(ctx, artifactDir_.string(), request);
        if (!artifacts) return tl::unexpected(artifacts.error());
        operations_->updateMediaStage(id, "saving");
        // Published before completion, so an operation that reads as completed has already handed
        // over its images. If publishing fails the operation fails too, though the bridge has
        // already produced its artifacts.
        if (auto st = publishMediaArtifacts(ctx, work_thread_id, id, kPublishKindImageGenerate, *artifacts); !st) {
          return st;
        }
        // Images have no text result, hence the empty last argument.
        operations_->completeMediaWithResult(id, *artifacts, std::nullopt);
        return base::Ok();
      });
}

// The job captures inputs without reading it: holding it keeps a sandboxed caller's copied files
// in being until the job is gone. Without the capture they could vanish before the bridge opens
// them.
base::OrderedJson Service::startSpeechOperation(const base::OrderedJson& request, heldInputs inputs) {
  return startMediaJob(kOperationSpeechSynthesize, TextOf(request, "model"),
                       [this, request, inputs](const base::Context& ctx, const std::string& id) -> base::Status {
                         // Model preparation and rendering are one bridge call to this job, so
                         // both stages have to be recorded ahead of it.
                         operations_->updateMediaStage(id, "preparing_model");
                         operations_->updateMediaStage(id, "generating");
                         auto artifact = media_->SynthesizeSkillSpeech(ctx, artifactDir_.string(), request);
                         if (!artifact) return tl::unexpected(artifact.error());
                         operations_->updateMediaStage(id, "saving");
                         operations_->completeMediaWithResult(id, {*artifact}, std::nullopt);
                         return base::Ok();
                       });
}

// Differs from startSpeechOperation in honouring "stream" and in recording preparing_model as its
// one stage.
base::OrderedJson Service::startAudioSpeechOperation(const base::OrderedJson& request, heldInputs inputs) {
  return startMediaJob(kOperationAudioSpeech, TextOf(request, "model"),
                       [this, request, inputs](const base::Context& ctx, const std::string& id) -> base::Status {
                         operations_->updateMediaStage(id, "preparing_model");
                         // Both calls give a single artifact, so the stream flag changes how the
                         // speech is produced and not what the operation holds at its end.
                         auto artifact = FlagOf(request, "stream")
                                             ? media_->SynthesizeSkillSpeechStream(ctx, artifactDir_.string(), request)
                                             : media_->SynthesizeSkillSpeech(ctx, artifactDir_.string(), request);
                         if (!artifact) return tl::unexpected(artifact.error());
                         operations_->completeMediaWithResult(id, {*artifact}, std::nullopt);
                         return base::Ok();
                       });
}

base::OrderedJson Service::startAudioTranscriptionOperation(const base::OrderedJson& request, heldInputs inputs) {
  return startMediaJob(kOperationAudioTranscribe, TextOf(request, "model"),
                       [this, request, inputs](const base::Context& ctx, const std::string& id) -> base::Status {
                         // The input is gone by the time the operation reports its end.
                         auto result = [&] {
                           // The guard lives in the inner lambda, so its destructor runs when that
                           // returns, on success and on error alike. Declared in the outer job it
                           // would remove the file only after completion had been reported.
                           audioInputCleanup cleanup(FlagOf(request, "cleanup_input"), TextOf(request, "audio"));
                           operations_->updateMediaStage(id, "preparing_model");
                           return media_->TranscribeSkillAudio(ctx, request);
                         }();
                         if (!result) return tl::unexpected(result.error());
                         // A transcription has no files to list, so the artifacts are empty and
                         // the text, language and duration travel as the audio result.
                         operations_->completeMediaWithResult(
                             id, {},
                             AudioOperationResult{
                                 .Text = result->Text, .Language = result->Language, .Duration = result->Duration});
                         return base::Ok();
                       });
}

base::OrderedJson Service::startAudioTranscriptionStreamOperation(const std::string& work_thread_id,
                                                                  const base::OrderedJson& request,
                                                                  heldInputs inputs) {
  // Kept apart from the request because each delta event names the model too.
  const std::string model = TextOf(request, "model");
  base::OrderedJson answer = startMediaJob(
      kOperationAudioTranscribeStream, model,
      [this, request, model, inputs](const base::Context& ctx, const std::string& id) -> base::Status {
        auto text = [&]() -> base::Result<std::string> {
          // Declared first, so that it runs after the reader has closed the
          // file and before the operation reports its end.
          audioInputCleanup cleanup(FlagOf(request, "cleanup_input"), TextOf(request, "audio"));
          operations_->updateMediaStage(id, "preparing_model");
          // Opened inside the job, so a file that cannot be read fails the operation, and the
          // caller already has its id by then.
          auto reader = openAudioInput(TextOf(request, "audio"));
          if (!reader) return tl::unexpected(reader.error());
          // The bridge reads the event stream itself and gives the final
          // text (the last done event's, else the pieces joined), so the
          // stream is not kept.
          auto discard = [](std::string_view) { return base::Ok(); };
          // Captures by value, so a delta needs nothing from the frame that made the callback. The
          // operation id in each event tells listeners which transcription the piece belongs to.
          auto on_delta = [events = events_, id, model](const std::string& delta) {
            // Without an event bus the pieces are dropped, and the transcription still ends with
            // its full text.
            if (!events) return;
            event::Event ev;
            ev.Type = std::string(kEventAudioTranscriptDelta);
            ev.Data = event::EventData{{"operation_id", id}, {"model", model}, {"delta", delta}};
            events->Publish(std::move(ev));
          };
          return media_->StreamTranscribeSkillAudio(ctx, **reader, discard, on_delta, request);
        }();
        if (!text) return tl::unexpected(text.error());
        // The stream yields text alone, so language and duration keep their defaults, unlike in
        // the plain transcription job.
        operations_->completeMediaWithResult(id, {}, AudioOperationResult{.Text = *text});
        return base::Ok();
      });
  // Placed beside "operation" at the top of the answer. It is handed back as given, and nothing is
  // published to the thread by this operation.
  answer["work_thread_id"] = work_thread_id;
  return answer;
}

// Follows the plain speech jobs: one stage, one bridge call, one artifact, with inputs again
// captured just to keep copied files in being.
base::OrderedJson Service::startAudioMusicOperation(const base::OrderedJson& request, heldInputs inputs) {
  return startMediaJob(kOperationAudioMusic, TextOf(request, "model"),
                       [this, request, inputs](const base::Context& ctx, const std::string& id) -> base::Status {
                         operations_->updateMediaStage(id, "preparing_model");
                         auto artifact = media_->GenerateSkillMusic(ctx, artifactDir_.string(), request);
                         if (!artifact) return tl::unexpected(artifact.error());
                         operations_->completeMediaWithResult(id, {*artifact}, std::nullopt);
                         return base::Ok();
                       });
}

// The rows, with the service's private collaborators at hand.
struct mediaRows {
  using Answer = base::Result<std::optional<base::OrderedJson>>;

  // Called first by each row that needs the bridge, so a missing one is reported before the input
  // is even read and media_ can be used freely afterwards.
  static std::optional<base::Error> missingMedia(const Service& s) {
    if (s.media_ == nullptr) return base::Error("media service is not ready");
    return std::nullopt;
  }

  // A sandboxed caller's request with the files its fields name replaced by
  // copies that the returned holder keeps; it never has a file of ours
  // removed. The person's request stays as it is (and no holder).
  static base::Result<Service::heldInputs> sandboxedFiles(Service& s, const base::Context& ctx,
                                                          base::OrderedJson& request,
                                                          std::initializer_list<const char*> fields) {
    // The empty holder is a success, not an error: callers test the result and then pass the
    // pointer on, null or not.
    if (callerOf(ctx) != CallerKind::kSandboxed) return Service::heldInputs();
    // Shared, so a stored job can take a reference and outlive this request. On the at-once path
    // the row's own local keeps the copies until the bridge call returns.
    auto held = std::make_shared<sandboxInputCopies>();
    for (const char* field : fields) {
      auto it = request.find(field);
      // An optional file that was left out needs no copy. For "ref_audio" absent, the request goes
      // on unchanged.
      if (it == request.end() || !it->is_string()) continue;
      auto mapped = sandboxCaller::mapInput(s, it->get<std::string>(), field, *held);
      // Returning here drops the holder, and with it the hold on copies made for earlier fields.
      if (!mapped) return tl::unexpected(mapped.error());
      *it = *mapped;
    }
    // Set only where the key exists, so speech and music requests do not gain a key they do not
    // have.
    if (request.contains("cleanup_input")) request["cleanup_input"] = false;
    return held;
  }

  // A sandboxed caller's media request starts only an installed model on an
  // installed engine (the bridge would fetch what is missing).
  static base::Status sandboxedStart(Service& s, const base::Context& ctx, const std::string& model) {
    if (callerOf(ctx) != CallerKind::kSandboxed) return base::Ok();
    return sandboxCaller::checkInstalledStart(s, ctx, model);
  }

  // Runs every check before the split into stored and at-once, so both refuse the same requests.
  // The answer's shape differs: an object holding the operation for a job, a plain array of
  // artifacts otherwise.
  static Answer image(Service& s, const base::Context& ctx, const mediaRawInput& raw) {
    if (auto missing = missingMedia(s)) return tl::unexpected(*missing);
    auto in = DecodeMediaInput<mediaImageRequest>(raw, "image");
    if (!in) return tl::unexpected(in.error());
    if (auto st = validateImageGenerationInput(in->request.Model, in->request.Prompt); !st) {
      return tl::unexpected(st.error());
    }
    if (auto st = sandboxedStart(s, ctx, in->request.Model); !st) return tl::unexpected(st.error());
    // Used twice below: to check the lora names and, negated, as permission to update the runtime.
    const bool sandboxed = callerOf(ctx) == CallerKind::kSandboxed;
    if (sandboxed && in->request.Loras) {
      // One bad name refuses the whole request; the loras are not filtered.
      for (const mediaLoraInput& lora : *in->request.Loras) {
        if (auto st = sandboxCaller::checkLoraName(lora.Path); !st) return tl::unexpected(st.error());
      }
    }
    base::OrderedJson request = BridgeRecord(in->request);
    // A sandboxed command's image starts its model as installed: no engine is fetched for it.
    if (in->mode.Async) {
      return std::optional<base::OrderedJson>(s.startImageOperation(in->mode.WorkThreadID, request, !sandboxed));
    }
    // Here the bridge starts the model itself under the caller's context, with no stages recorded.
    auto artifacts = s.media_->GenerateSkillImage(ctx, s.artifactDir_.string(), request);
    if (!artifacts) return tl::unexpected(artifacts.error());
    // A failed hand-over fails the request; the saved files stay.
    if (auto st = s.publishMediaArtifacts(ctx, in->mode.WorkThreadID, "", kPublishKindImageGenerate, *artifacts); !st) {
      return tl::unexpected(st.error());
    }
    return std::optional<base::OrderedJson>(ArtifactsJSON(*artifacts));
  }

  // A blank model or text is not refused in this row, as it is in audioSpeech, but goes on to the
  // later steps.
  static Answer speech(Service& s, const base::Context& ctx, const mediaRawInput& raw) {
    if (auto missing = missingMedia(s)) return tl::unexpected(*missing);
    auto in = DecodeMediaInput<mediaSpeechRequest>(raw, "speech");
    if (!in) return tl::unexpected(in.error());
    if (auto st = sandboxedStart(s, ctx, in->request.Model); !st) return tl::unexpected(st.error());
    base::OrderedJson request = BridgeRecord(in->request);
    auto held = sandboxedFiles(s, ctx, request, {"ref_audio"});
    if (!held) return tl::unexpected(held.error());
    // The job receives the holder and so keeps the copies after this function has returned.
    if (in->mode.Async) return std::optional<base::OrderedJson>(s.startSpeechOperation(request, *held));
    return AnsweredArtifact(s.media_->SynthesizeSkillSpeech(ctx, s.artifactDir_.string(), request));
  }

  static Answer audioSpeech(Service& s, const base::Context& ctx, const mediaRawInput& raw) {
    if (auto missing = missingMedia(s)) return tl::unexpected(*missing);
    auto in = DecodeMediaInput<mediaSpeechRequest>(raw, "audio speech");
    if (!in) return tl::unexpected(in.error());
    // The message names the command's flags, --text standing for the "input" key.
    if (base::IsBlank(in->request.Model) || base::IsBlank(in->request.Input)) {
      return tl::unexpected(invalidRequestError("--model and --text are required"));
    }
    if (auto st = sandboxedStart(s, ctx, in->request.Model); !st) return tl::unexpected(st.error());
    base::OrderedJson request = BridgeRecord(in->request);
    auto held = sandboxedFiles(s, ctx, request, {"ref_audio"});
    if (!held) return tl::unexpected(held.error());
    // Decided before the stream flag, because the stored job reads that flag again from its own
    // request.
    if (in->mode.Async) return std::optional<base::OrderedJson>(s.startAudioSpeechOperation(request, *held));
    if (in->request.Stream) {
      return AnsweredArtifact(s.media_->SynthesizeSkillSpeechStream(ctx, s.artifactDir_.string(), request));
    }
    return AnsweredArtifact(s.media_->SynthesizeSkillSpeech(ctx, s.artifactDir_.string(), request));
  }

  // Shared by the plain and the streaming row, so both refuse the same blank fields with the same
  // words.
  static base::Status checkTranscription(const mediaTranscriptionRequest& r) {
    if (base::IsBlank(r.Model) || base::IsBlank(r.Audio)) {
      return tl::unexpected(invalidRequestError("--model and --input-file are required"));
    }
    return base::Ok();
  }

  static Answer transcribe(Service& s, const base::Context& ctx, const mediaRawInput& raw) {
    if (auto missing = missingMedia(s)) return tl::unexpected(*missing);
    auto in = DecodeMediaInput<mediaTranscriptionRequest>(raw, "audio transcription");
    if (!in) return tl::unexpected(in.error());
    // Checked ahead of sandboxedFiles, so a request refused for a blank model or path makes no
    // file copies.
    if (auto st = checkTranscription(in->request); !st) return tl::unexpected(st.error());
    if (auto st = sandboxedStart(s, ctx, in->request.Model); !st) return tl::unexpected(st.error());
    base::OrderedJson request = BridgeRecord(in->request);
    auto held = sandboxedFiles(s, ctx, request, {"audio"});
    if (!held) return tl::unexpected(held.error());
    if (in->mode.Async) return std::optional<base::OrderedJson>(s.startAudioTranscriptionOperation(request, *held));
    // The file stays whatever cleanup_input says: the skill command removes its own after an at-once call.
    auto result = s.media_->TranscribeSkillAudio(ctx, request);
    if (!result) return tl::unexpected(result.error());
    // Answers with the bare text, language and duration, whereas the stored form puts the same
    // three values on its operation.
    return std::optional<base::OrderedJson>(
        base::OrderedJson{{"text", result->Text}, {"language", result->Language}, {"duration", result->Duration}});
  }

  static Answer transcribeStream(Service& s, const base::Context& ctx, const mediaRawInput& raw) {
    if (auto missing = missingMedia(s)) return tl::unexpected(*missing);
    auto in = DecodeMediaInput<mediaTranscriptionRequest>(raw, "streaming transcription");
    if (!in) return tl::unexpected(in.error());
    if (auto st = checkTranscription(in->request); !st) return tl::unexpected(st.error());
    if (auto st = sandboxedStart(s, ctx, in->request.Model); !st) return tl::unexpected(st.error());
    base::OrderedJson request = BridgeRecord(in->request);
    auto held = sandboxedFiles(s, ctx, request, {"audio"});
    if (!held) return tl::unexpected(held.error());
    // There is no at-once branch: the pieces go out as events that name an operation, so one has
    // to exist.
    return std::optional<base::OrderedJson>(
        s.startAudioTranscriptionStreamOperation(in->mode.WorkThreadID, request, *held));
  }

  static Answer music(Service& s, const base::Context& ctx, const mediaRawInput& raw) {
    if (auto missing = missingMedia(s)) return tl::unexpected(*missing);
    auto in = DecodeMediaInput<mediaMusicRequest>(raw, "audio music");
    if (!in) return tl::unexpected(in.error());
    // The optional audio and lyrics are not checked; only what every piece of music needs is.
    if (base::IsBlank(in->request.Model) || base::IsBlank(in->request.Prompt)) {
      return tl::unexpected(invalidRequestError("--model and --prompt are required"));
    }
    if (auto st = sandboxedStart(s, ctx, in->request.Model); !st) return tl::unexpected(st.error());
    base::OrderedJson request = BridgeRecord(in->request);
    // Does nothing when the request has no "audio" text, and otherwise swaps the path for a copy.
    auto held = sandboxedFiles(s, ctx, request, {"audio"});
    if (!held) return tl::unexpected(held.error());
    if (in->mode.Async) return std::optional<base::OrderedJson>(s.startAudioMusicOperation(request, *held));
    return AnsweredArtifact(s.media_->GenerateSkillMusic(ctx, s.artifactDir_.string(), request));
  }

  // Needs neither the service nor the bridge, so it works while the media service is missing. It
  // has no stored form.
  static Answer wallpaper(Service&, const base::Context& ctx, const mediaRawInput& raw) {
    wallpaperInput in;
    if (auto st = DecodeInput(raw, in); !st) return base::WrapErr(st.error(), "invalid wallpaper input: {}");
    auto path = setDesktopWallpaper(ctx, in.Path);
    if (!path) return tl::unexpected(path.error());
    // Reports the path the setter returned, not the one the caller sent.
    return std::optional<base::OrderedJson>(base::OrderedJson{{"status", "completed"}, {"path", *path}});
  }
};

std::vector<operationRow> mediaOperationRows() {
  constexpr auto kEvery = operationCallers::kEvery;
  // Ties each operation name to its row. Those open to every caller deal with sandboxed ones
  // themselves, through sandboxedStart and, where files are named, sandboxedFiles; a new row open
  // to all has to do the same.
  return {
      {"image.generate", kEvery, &mediaRows::image},
      {"speech.synthesize", kEvery, &mediaRows::speech},
      {"audio.speech", kEvery, &mediaRows::audioSpeech},
      {"audio.transcribe", kEvery, &mediaRows::transcribe},
      {"audio.transcribe_stream", kEvery, &mediaRows::transcribeStream},
      {"audio.music", kEvery, &mediaRows::music},
      // The desktop is the person's; its setter would also tell which files exist.
      {"image.set_wallpaper", operationCallers::kPersonOnly, &mediaRows::wallpaper},
  };
}

}  // namespace brindell::skillcontrol
