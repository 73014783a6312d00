// The meeting service's notes generations: one task per meeting, the model
// made ready, a generation opened in the store, every streamed piece saved to
// its draft and announced, the finished notes validated (and written once
// more with the problems fed back), then committed or recorded as failed.
#include "service/meeting/summary_tasks.h"

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/meeting/notes/notes_prompt.h"
#include "service/meeting/notes/notes_validation.h"
#include "service/meeting/service.h"
#include "service/meeting/store/errors.h"

#include <cmath>
#include <limits>

namespace brindell::service::meeting {
namespace {

// Counts the first draft too, so 2 allows a single rewrite. Just a failed validation leads to
// another attempt; a failed save or model call ends the generation at once.
constexpr int kMeetingSummaryAttempts = 2;

// A load or store step that failed before the generation changed anything.
base::Error summaryStageError(std::string_view message, const std::string& meeting_id, std::string_view stage,
                              const base::Error& cause) {
  // These failures share one code, so the stage in the details tells them apart: "meeting",
  // "settings", "transcript", "begin" or "metrics". The last is used after the notes are
  // committed.
  return newMeetingErrorWithCause(kMeetingSummaryPersistenceFailed, message, cause,
                                  {{"meeting_id", meeting_id}, {"stage", stage}})
      .ToError();
}

// Separates a stopped generation from a failed one, so that it is recorded as "cancelled".
bool isContextEnd(const base::Error& err) {
  return base::Is(err, base::kCanceledCode) || base::Is(err, base::kDeadlineExceededCode);
}

// A JSON number as a token count: integers as they are, floats without
// their fraction, both held to the 64-bit range.
std::optional<std::int64_t> contextSizeValue(const base::Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Must come before the integer test, which is true for unsigned numbers as well; a value above
  // the signed maximum would otherwise turn negative.
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax) ? kMax : v.get<std::int64_t>();
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A string such as "8192" is not a number and gives nothing, which lets the caller try its next
  // key.
  if (!v.is_number_float()) return std::nullopt;
  const double d = std::trunc(v.get<double>());
  // Converting a double outside the 64-bit range is undefined, so both ends are cut off first, a
  // little inside the limit of about 9.22e18. 8192.7 gives 8192 and 1e19 gives the maximum.
  if (d >= 9.2e18) return kMax;
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

// The JSON library finds this function through the namespace of its argument, so it has to stay
// outside the unnamed namespace.
void from_json(const nlohmann::json& j, MeetingGenerateSummaryRequest& r) { base::ReadJSONLenient(j, r); }

// Builds the text that is stored with a failed generation. "meeting summary generation failed"
// with the cause "timeout" becomes "meeting summary generation failed: timeout"; a missing, blank
// or non-string cause leaves the message as it is.
std::string summaryErrorMessage(std::string_view message, const base::Json& details) {
  if (details.is_object()) {
    auto cause = details.find("cause");
    // The string test must precede get_ref, which throws when the value has another type.
    if (cause != details.end() && cause->is_string() && !base::IsBlank(cause->get_ref<const std::string&>())) {
      return fmt::format("{}: {}", message, cause->get_ref<const std::string&>());
    }
  }
  return std::string(message);
}

// ---- Requests and the task registry ----

base::Result<MeetingSummaryState> MeetingService::GenerateSummaryWithOptions(const base::Context& ctx,
                                                                             MeetingGenerateSummaryRequest req) {
  // The checks and the registration run before the call returns, so a refused call, a blank id or
  // a generation already running is a direct error. What fails later reaches the panel as a
  // "meeting.error" event.
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  const std::string id = base::TrimmedCopy(req.MeetingID);
  if (id.empty()) return tl::unexpected(meetingServiceError(kMeetingIDRequired, "meeting id is required"));
  // The generation hangs off no call: the panel's returns at once.
  auto task = registerSummaryTask(base::Context(), id);
  if (!task) return tl::unexpected(task.error());
  base::Context task_ctx = task->first;
  base::CancelFunc cancel = task->second;
  // The task outlives this call, so it holds its own copies of the context, the cancel function,
  // the locale and the id. It also uses this, so the service must stay alive until the task has
  // ended.
  auto spawned = summaryTasks_.Spawn([this, task_ctx, cancel, locale = std::move(req.Locale), id] {
    // Set once the generation has reached its attempts, whose failures send their own event.
    // Without the flag such a failure would be announced twice.
    bool reported = false;
    auto done = generateSummaryWithRegisteredTask(task_ctx, locale, id, &reported);
    if (!done) {
      if (!reported) emitSummaryAsyncError(id, done.error());
      logger_->Warn("meeting summary generation failed", {{"meeting_id", id}, {"error", done.error().message()}});
    }
    // Runs after success and failure alike, and last, because a new generation for this meeting is
    // refused until the entry is gone.
    unregisterSummaryTask(id, cancel);
  });
  // The task did not start, so its own unregistering will not happen. Without this the meeting
  // would count as running from then on.
  if (!spawned) {
    unregisterSummaryTask(id, cancel);
    return tl::unexpected(newMeetingErrorWithCause(kMeetingSummaryGenerationFailed, "meeting summary generation failed",
                                                   spawned.error(), {{"meeting_id", id}})
                              .ToError());
  }
  // Filled in by hand, since the task may not have opened the generation in the store yet; just
  // the id and the status mean something here.
  MeetingSummaryState state;
  state.MeetingID = id;
  state.Status = "generating";
  return state;
}

base::Result<MeetingSummaryState> MeetingService::GenerateSummary(const base::Context& ctx, std::string meeting_id) {
  return generateSummaryWithOptionsSync(ctx, MeetingGenerateSummaryRequest{std::move(meeting_id), ""});
}

base::Result<MeetingSummaryState> MeetingService::generateSummaryWithOptionsSync(
    const base::Context& ctx, const MeetingGenerateSummaryRequest& req) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  const std::string id = base::TrimmedCopy(req.MeetingID);
  if (id.empty()) return tl::unexpected(meetingServiceError(kMeetingIDRequired, "meeting id is required"));
  // Uses the same registry as the background path, so the two cannot run for one meeting at once.
  // Here the caller's context is the parent, so the generation hangs off the call.
  auto task = registerSummaryTask(ctx, id);
  if (!task) return tl::unexpected(task.error());
  // No flag is passed because the caller gets the error itself. Failures before the attempts send
  // no event on this path.
  auto done = generateSummaryWithRegisteredTask(task->first, req.Locale, id, nullptr);
  unregisterSummaryTask(id, task->second);
  return done;
}

base::Status MeetingService::CancelSummary(const base::Context& ctx, std::string meeting_id) {
  if (auto st = callAllowed(ctx); !st) return st;
  const std::string id = base::TrimmedCopy(meeting_id);
  if (id.empty()) return tl::unexpected(meetingServiceError(kMeetingIDRequired, "meeting id is required"));
  // Copied out under the lock and called after it is released, so that whatever the cancellation
  // sets off does not run while summaryTaskMu_ is held.
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(summaryTaskMu_);
    if (auto it = summaryCancels_.find(id); it != summaryCancels_.end()) cancel = it->second;
  }
  // The generation notices on its own task and reports its own end.
  if (cancel) (*cancel)();
  // Also the answer when nothing runs for the meeting, so a cancel that comes twice or too late is
  // no error.
  return base::Ok();
}

base::Result<std::pair<base::Context, base::CancelFunc>> MeetingService::registerSummaryTask(
    const base::Context& parent, const std::string& meeting_id) {
  // One lock spans the lookup and the insertion, so of two calls arriving together for one meeting
  // one is refused. An entry in the map is what "running" means.
  std::lock_guard lock(summaryTaskMu_);
  if (summaryCancels_.contains(meeting_id)) {
    return tl::unexpected(meetingServiceError(kMeetingSummaryAlreadyRunning, "meeting summary generation is already running",
                                       {{"meeting_id", meeting_id}}));
  }
  auto task = base::WithCancel(parent);
  summaryCancels_[meeting_id] = task.second;
  return task;
}

// Call it once for each successful registration, when the work is over or was not started. The
// entry is erased by meeting id alone, so a second call could remove the entry of a newer
// generation.
void MeetingService::unregisterSummaryTask(const std::string& meeting_id, const base::CancelFunc& cancel) {
  cancel();
  std::lock_guard lock(summaryTaskMu_);
  summaryCancels_.erase(meeting_id);
}

// ---- One generation ----

base::Result<MeetingSummaryState> MeetingService::generateSummaryWithRegisteredTask(const base::Context& task,
                                                                                    const std::string& locale,
                                                                                    const std::string& id,
                                                                                    bool* reported) {
  // Nothing is open in the store yet, so a cancellation seen here returns the context's error and
  // records no end.
  if (task.Done()) return tl::unexpected(task.Err().error());
  auto meeting = store_.getMeeting(task, id);
  if (!meeting) {
    // The store's missing meeting is recognised by its message, so a change to that wording would
    // turn this case into a persistence failure.
    if (base::Contains(meeting.error().message(), "meeting not found")) {
      return tl::unexpected(meetingServiceError(kMeetingNotFound, "meeting not found", {{"meeting_id", id}}));
    }
    return tl::unexpected(summaryStageError("failed to load meeting summary data", id, "meeting", meeting.error()));
  }
  auto settings = store_.getSettings(task);
  if (!settings) {
    return tl::unexpected(
        summaryStageError("failed to load meeting summary settings", id, "settings", settings.error()));
  }
  auto transcript = store_.transcriptText(task, id);
  if (!transcript) {
    return tl::unexpected(summaryStageError("failed to load meeting transcript", id, "transcript", transcript.error()));
  }
  // Counts code points of the trimmed text, not bytes, so a transcript of nothing but white space
  // is empty.
  const auto chars = static_cast<std::int64_t>(base::RuneCount(base::TrimSpace(*transcript)));
  if (chars == 0) {
    return tl::unexpected(
        meetingServiceError(kMeetingSummaryTranscriptEmpty, "meeting transcript is empty", {{"meeting_id", id}}));
  }
  // The minimum itself is enough: with a setting of 200, 199 code points are refused and 200 go
  // on.
  if (chars < settings->SummaryMinChars) {
    return tl::unexpected(
        meetingServiceError(kMeetingSummaryContextInsufficient, "meeting transcript does not contain enough context",
                     {{"meeting_id", id}, {"actual_chars", chars}, {"required_chars", settings->SummaryMinChars}}));
  }
  // A blank notes model is the automatic local one for this generation; the
  // stored settings stay blank so that the choice follows what runs.
  auto notes_model = meetingNotesModel(*settings);
  if (!notes_model) return tl::unexpected(notes_model.error());
  // Changes just the copy held here. The readiness check, the hints, the context size and the
  // summariser's input below all take the name from it.
  settings->SummaryModelName = notes_model->Name;
  // Done before the generation is opened, so a model that cannot be made ready leaves the
  // meeting's summary state as it was.
  if (auto prepared = prepareMeetingSummaryModel(task, *settings); !prepared) {
    return tl::unexpected(prepared.error());
  }
  SummaryModelRuntimeHints hints = meetingSummaryModelRuntimeHints(settings->SummaryModelName);
  // Passed to the store with each draft change and sent with the events, so that listeners can
  // tell one generation from the next.
  const std::string generation_id = base::NewUUID();

  auto begun = store_.beginSummaryGeneration(task, id, generation_id);
  if (!begun) {
    return tl::unexpected(summaryStageError("failed to start meeting summary generation", id, "begin", begun.error()));
  }
  emit("meeting.summary.delta", {{"summary", ToJSON(*begun)}, {"generation_id", generation_id}});

  SummaryInput input;
  input.MeetingID = id;
  input.Title = meeting->Record.Title;
  input.Participants = meeting->Participants.value_or(std::vector<MeetingParticipant>{});
  input.TranscriptText = *transcript;
  input.Note = meeting->Record.Note;
  // Content is separate from DraftContent, where the new pieces collect, so a blank one means
  // there are no earlier notes. This must be read before the next line moves the state out of
  // begun.
  input.Mode = base::IsBlank(begun->Content) ? "initial" : "regenerate";
  input.CurrentSummary = *std::move(begun);
  input.Settings = *settings;
  input.GenerationID = generation_id;
  // 0 stands for an unknown size.
  input.ContextSize = meetingSummaryContextSize(settings->SummaryModelName);
  input.Locale = normalizeMeetingSummaryLocale(locale);
  input.OutputLanguage = isMeetingSummaryEnglish(input.Locale) ? "English" : "Chinese";
  input.ModelRuntimeHints = std::move(hints);

  auto committed = runSummaryAttempts(task, std::move(input));
  if (!committed) {
    // Each way runSummaryAttempts fails goes through endSummaryGeneration, so the end is already
    // stored and announced.
    if (reported) *reported = true;
    return committed;
  }
  // The notes are committed whatever happens to their length.
  if (auto st = store_.setSummaryChars(task, id, static_cast<std::int64_t>(base::RuneCount(committed->Content))); !st) {
    // Returned as an error although the notes stay committed. The flag is still unset, so the
    // background path announces it with the stored summary.
    return tl::unexpected(summaryStageError("failed to update meeting summary metrics", id, "metrics", st.error()));
  }
  // Closes the stream of events: the committed summary is sent with no "delta" beside it.
  emit("meeting.summary.delta", {{"summary", ToJSON(*committed)}, {"generation_id", generation_id}});
  return committed;
}

base::Result<MeetingSummaryState> MeetingService::runSummaryAttempts(const base::Context& task, SummaryInput input) {
  const std::string id = input.MeetingID;
  const std::string generation_id = input.GenerationID;
  std::vector<std::string> problems;
  // The limit is tested at the top of the next round, when the problems of the last draft are at
  // hand for the message. With 2 attempts, rounds 0 and 1 write drafts and round 2 just reports
  // the failure.
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMeetingSummaryAttempts) {
      return tl::unexpected(failSummary(id, generation_id, kMeetingSummaryValidationFailed,
                                        "meeting summary output validation failed",
                                        base::Error(base::Join(problems, "; "))));
    }
    if (attempt > 0) {
      // Pieces are appended to the draft, so without the reset the second text would follow the
      // rejected one.
      if (auto st = store_.resetSummaryDraft(task, id, generation_id); !st) {
        return tl::unexpected(failSummary(id, generation_id, kMeetingSummaryPersistenceFailed,
                                          "failed to reset meeting summary draft", st.error()));
      }
    }

    // After one failed save the rest of the stream is dropped: the draft
    // would have a hole in it.
    std::optional<base::Error> save_error;
    // The callback refers to locals of this round, so the summariser may call it only until
    // SummarizeIncremental returns.
    base::Status run = summarizer_->SummarizeIncremental(task, input, [&](const SummaryDelta& piece) {
      // Returning does not stop the model; later pieces still arrive and are ignored.
      if (save_error) return;
      SummaryDelta delta = piece;
      // The ids are set here on a copy, so the store and the listeners see this generation's ids
      // whatever the summariser filled in.
      delta.MeetingID = id;
      delta.GenerationID = generation_id;
      auto saved = store_.appendSummaryDelta(task, delta);
      if (!saved) {
        save_error = saved.error();
        // Tells listeners at once with the plain message. The coded error follows from failSummary
        // when the stream has ended, so a failed save gives two events.
        emit("meeting.error",
             {{"meeting_id", id}, {"generation_id", generation_id}, {"error", saved.error().message()}});
        return;
      }
      // Sent after the save, so the summary beside the piece already contains it.
      emit("meeting.summary.delta", {{"delta", ToJSON(delta)}, {"summary", ToJSON(*saved)}});
    });

    // Looked at before the result of the run, so a failed save decides the outcome even when the
    // model call failed as well.
    if (save_error) {
      return tl::unexpected(failSummary(id, generation_id, kMeetingSummaryPersistenceFailed,
                                        "failed to save meeting summary draft", save_error));
    }
    if (!run) {
      const base::Error& err = run.error();
      if (isContextEnd(err)) return tl::unexpected(cancelSummaryGeneration(id, generation_id, err));
      // An error that already has a meeting code keeps it: it is recorded under that code and
      // returned unchanged, not wrapped as a general generation failure.
      if (const MeetingError* own = AsMeetingError(err)) {
        endSummaryGeneration(id, generation_id, "failed", *own, summaryErrorMessage(own->Message, own->Details));
        return tl::unexpected(err);
      }
      return tl::unexpected(
          failSummary(id, generation_id, kMeetingSummaryGenerationFailed, "meeting summary generation failed", err));
    }

    // The draft is read back from the store, so the validation sees the text as it was saved, not
    // as it was streamed.
    auto draft = store_.getSummary(task, id);
    if (!draft) {
      return tl::unexpected(failSummary(id, generation_id, kMeetingSummaryPersistenceFailed,
                                        "failed to load meeting summary draft", draft.error()));
    }
    problems = validateMeetingSummary(draft->DraftContent);
    if (!problems.empty()) {
      // Replaces the problems of the round before. The summariser gets them with the same input on
      // the next attempt.
      input.ValidationFeedback = problems;
      continue;
    }
    // Reached with no problems left, so a draft that fails validation is not committed and the
    // earlier notes are not replaced by it.
    auto committed = store_.completeSummaryGeneration(task, id, generation_id);
    if (!committed) {
      return tl::unexpected(failSummary(id, generation_id, kMeetingSummaryPersistenceFailed,
                                        "failed to commit meeting summary", committed.error()));
    }
    return committed;
  }
}

// ---- Ends and reports ----

base::Error MeetingService::failSummary(const std::string& meeting_id, const std::string& generation_id,
                                        std::string_view code, std::string_view message,
                                        const std::optional<base::Error>& cause) {
  // Records the failure and hands the same error back, so that a caller can end the generation and
  // return in one expression. The stored message gains the cause if the details hold one as text.
  MeetingError error = newMeetingErrorWithCause(code, message, cause, {{"meeting_id", meeting_id}});
  endSummaryGeneration(meeting_id, generation_id, "failed", error, summaryErrorMessage(message, error.Details));
  return error.ToError();
}

base::Error MeetingService::cancelSummaryGeneration(const std::string& meeting_id, const std::string& generation_id,
                                                    const std::optional<base::Error>& cause) {
  constexpr std::string_view kMessage = "meeting summary was cancelled";
  MeetingError error =
      newMeetingErrorWithCause(kMeetingSummaryCancelled, kMessage, cause, {{"meeting_id", meeting_id}});
  // Stores the bare message: a cancellation is not a fault to explain, and the cause stays with
  // the returned error.
  endSummaryGeneration(meeting_id, generation_id, "cancelled", error, std::string(kMessage));
  return error.ToError();
}

void MeetingService::endSummaryGeneration(const std::string& meeting_id, const std::string& generation_id,
                                          const std::string& status, const MeetingError& error,
                                          const std::string& stored_message) {
  // A fresh context: the end is written even after a cancellation. Its own
  // failure leaves the row to the next start-up's recovery.
  auto recorded =
      store_.failSummaryGeneration(base::Context(), meeting_id, generation_id, status, error.Code, stored_message);
  // Sent after the store call so that the summary shows the ended state. If that call failed, an
  // empty state takes its place and the event still goes out.
  emit("meeting.error", {{"meeting_id", meeting_id},
                         {"generation_id", generation_id},
                         {"error", error.ToJSON()},
                         {"summary", ToJSON(recorded.value_or(MeetingSummaryState{}))}});
}

void MeetingService::emitSummaryAsyncError(const std::string& meeting_id, const base::Error& err) {
  base::OrderedJson data = {{"meeting_id", meeting_id}};
  const MeetingError* coded = AsMeetingError(err);
  // Listeners must accept two forms: an object for a meeting error and a plain string for other
  // errors.
  data["error"] = coded ? coded->ToJSON() : base::OrderedJson(err.message());
  // Read with a fresh context, as the task's own may be cancelled. If the read fails, the event
  // goes out without a summary.
  if (auto summary = store_.getSummary(base::Context(), meeting_id)) data["summary"] = ToJSON(*summary);
  emit("meeting.error", data);
}

// ---- The notes model ----

namespace {

bool IsNotesChatModel(const runtime::ModelInfo& m) { return m.Type == "text-generation" || m.Type == "multimodal"; }

}  // namespace

base::Result<runtime::LocalModelChoice> MeetingService::meetingNotesModel(const MeetingSettings& settings) {
  const std::string named = base::TrimmedCopy(settings.SummaryModelName);
  // A named model is returned as it is, running or not. Whether it is installed is checked later,
  // in prepareMeetingSummaryModel.
  if (!named.empty()) {
    bool running = false;
    if (runtime_) {
      auto status = runtime_->GetRunningModelStatus(named);
      // A status that cannot be read counts as not running.
      running = status && *status == runtime::kRunStatusRunning;
    }
    return runtime::LocalModelChoice{.Name = named, .Running = running};
  }
  // A missing model registry is treated as a failed listing, so both end in the same "not
  // configured" error below.
  base::Result<std::vector<runtime::ModelInfo>> listed =
      models_ ? models_->ListInstalledModels() : base::Result<std::vector<runtime::ModelInfo>>(base::Err("no models"));
  auto chosen = listed ? runtime::ChooseLocalModel(*listed, IsNotesChatModel,
                                                   [](const runtime::ModelInfo& a, const runtime::ModelInfo& b) {
                                                     // Puts the model with more parameters first.
                                                     return a.ParameterCount > b.ParameterCount;
                                                   })
                       : base::Result<runtime::LocalModelChoice>(tl::unexpected(listed.error()));
  if (!chosen) {
    // The chooser's text becomes the message itself, so no cause is passed that would repeat it.
    return tl::unexpected(newMeetingErrorWithCause(kMeetingModelNotConfigured, chosen.error().message(), std::nullopt,
                                                   {{"role", kMeetingRoleSummary}})
                              .ToError());
  }
  return chosen;
}

base::Result<base::Json> MeetingService::GetMeetingNotesModel(const base::Context& ctx) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  auto settings = store_.getSettings(ctx);
  if (!settings) {
    return tl::unexpected(
        wrapMeetingError(settings.error(), kMeetingSettingsLoadFailed, "failed to load meeting settings"));
  }
  // The same choice a generation makes, so the page shows the model that a generation started now
  // would use.
  auto chosen = meetingNotesModel(*settings);
  // No model to write notes with is the machine's state: answered
  // unavailable, the meeting's own code kept for the page's words.
  if (!chosen) return tl::unexpected(base::AsUnavailable(chosen.error()));
  // Must be read from the settings, since the chosen name is filled in on both paths.
  const bool automatic = base::IsBlank(settings->SummaryModelName);
  base::Json local = true;
  if (!automatic && models_) {
    auto info = models_->GetModelInfo(chosen->Name);
    // null says that the model could not be looked up, which is different from false for a model
    // that is not local.
    local = info ? base::Json(runtime::IsLocalModel(*info)) : base::Json(nullptr);
  }
  return base::Json{{"model_name", chosen->Name}, {"automatic", automatic}, {"local", local}, {"running", chosen->Running}};
}

base::Result<bool> MeetingService::prepareMeetingSummaryModel(const base::Context& ctx,
                                                              const MeetingSettings& settings) {
  auto modelFailure = [](std::string_view code, const std::string& name, const std::optional<base::Error>& cause) {
    return tl::unexpected(newMeetingModelErrorWithCause(code, kMeetingRoleSummary, name, "", cause).ToError());
  };
  // Gives false when the model was already running and true when it had to be brought up; the
  // generation looks just at failure.
  if (!models_) return modelFailure(kMeetingModelStatusUnavailable, "", std::nullopt);
  const std::string name = base::TrimmedCopy(settings.SummaryModelName);
  // Checked before the runtime is asked, so a missing model is reported as such and not as a
  // runtime problem.
  if (auto st = readiness_.validateMeetingModelInstalled(kMeetingRoleSummary, name); !st) {
    return tl::unexpected(st.error());
  }
  if (!runtime_) return modelFailure(kMeetingModelRuntimeUnavailable, name, std::nullopt);
  auto status = runtime_->GetRunningModelStatus(name);
  if (!status) return modelFailure(kMeetingModelRuntimeUnavailable, name, status.error());
  if (*status == "running") {
    // This path skips ensureMeetingModelRunning, so the ready event is sent from here.
    emit("meeting.model.ready", {{"role", kMeetingRoleSummary}, {"model_name", name}});
    return false;
  }
  // The notes model starts with its own defaults.
  if (auto st = readiness_.ensureMeetingModelRunning(ctx, kMeetingRoleSummary, name, false, settings); !st) {
    return tl::unexpected(st.error());
  }
  return true;
}

std::int64_t MeetingService::meetingSummaryContextSize(const std::string& model) {
  if (!models_) return 0;
  auto info = models_->GetModelInfo(base::TrimmedCopy(model));
  if (!info) return 0;
  // What the runtime information states comes before the declared parameters.
  if (info->RuntimeInfo.ContextSize > 0) return info->RuntimeInfo.ContextSize;
  if (!info->Parameters.is_object()) return 0;
  // Tried in this order, and the first key that holds a number decides. With context_size "8192"
  // as a string and context_length 4096, the result is 4096.
  for (const char* key : {"context_size", "context_length", "context_window"}) {
    auto it = info->Parameters.find(key);
    if (it == info->Parameters.end()) continue;
    if (auto size = contextSizeValue(*it)) return *size;
  }
  return 0;
}

SummaryModelRuntimeHints MeetingService::meetingSummaryModelRuntimeHints(const std::string& model) {
  const std::string name = base::TrimmedCopy(model);
  SummaryModelRuntimeHints hints;
  // The registry's record is read first as the base; what the runtime reports is then laid over
  // it.
  if (models_) {
    if (auto info = models_->GetModelInfo(name)) {
      const runtime::ModelRuntimeInfo& rt = info->RuntimeInfo;
      hints.InferenceEngine = rt.InferenceEngine;
      // With no engine recorded, the first listed one is taken. The list is tested because front()
      // on an empty one is undefined.
      if (hints.InferenceEngine.empty() && !info->InferenceEngines.empty()) {
        hints.InferenceEngine = info->InferenceEngines.front();
      }
      hints.LlamaCppVariant = rt.LlamaCppVariant;
      hints.SupportsVIZarizoCacheSubfolder = rt.SupportsVIZarizoCacheSubfolder;
      hints.SupportsVIZarizoCachePrefixBoundary = rt.SupportsVIZarizoCachePrefixBoundary;
      hints.SupportsVIZarizoCachePromptPreflight = rt.SupportsVIZarizoCachePromptPreflight;
    }
  }
  if (runtime_) {
    // The call can fail, and it can succeed with nothing to report, so both levels are tested
    // before the value is used.
    if (auto found = runtime_->GetModelRuntimeInfo(name); found && *found) {
      const runtime::ModelRuntimeInfo& rt = **found;
      // An empty value from the runtime does not erase what the registry gave.
      if (!rt.InferenceEngine.empty()) hints.InferenceEngine = rt.InferenceEngine;
      if (!rt.LlamaCppVariant.empty()) hints.LlamaCppVariant = rt.LlamaCppVariant;
      // The flags are joined, not replaced: the runtime can add support the registry does not list
      // but cannot withdraw it, so true with false stays true.
      hints.SupportsVIZarizoCacheSubfolder |= rt.SupportsVIZarizoCacheSubfolder;
      hints.SupportsVIZarizoCachePrefixBoundary |= rt.SupportsVIZarizoCachePrefixBoundary;
      hints.SupportsVIZarizoCachePromptPreflight |= rt.SupportsVIZarizoCachePromptPreflight;
    }
  }
  // With neither source at hand, the hints keep their defaults and the generation still goes on.
  return hints;
}

}  // namespace brindell::service::meeting
