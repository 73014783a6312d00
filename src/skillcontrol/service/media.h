// The media and wallpaper operations of the skill-control service: images,
// speech, transcription (whole or live) and music through the media bridge,
// at once or as stored operations with their stages, the check of an image
// request's model and prompt, and the wallpaper. Finished images go to the
// work thread the request names.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::skillcontrol {

class Service;

// Published with {"operation_id", "model", "delta"} for each new piece of a live transcription.
inline constexpr std::string_view kEventAudioTranscriptDelta = "audio_transcript_delta";
inline constexpr std::string_view kPublishKindImageGenerate = "image_generate";
inline constexpr std::string_view kPublishKindScreenshotCapture = "screenshot_capture";

// True iff value, trimmed of blanks and then of every leading and trailing
// double and single quote, upper-cased, is one of placeholders.
bool isSkillPlaceholderValue(std::string_view value, std::initializer_list<std::string_view> placeholders);

// The invalid request of a blank or placeholder model or prompt of an image
// request (the model is checked first); ok otherwise.
base::Status validateImageGenerationInput(std::string_view model, std::string_view prompt);

// One operation's run: checks its collaborator, reads and checks the input,
// executes; callerOf(ctx) says who asked.
using operationRun = std::function<base::Result<std::optional<base::OrderedJson>>(
    Service&, const base::Context&, const std::optional<base::OrderedJson>&)>;

// Who may ask for an operation.
enum class operationCallers {
  kEvery,       // the person and sandboxed commands
  kPersonOnly,  // what changes the installation or the desktop
};

// One row of the dispatcher's table, kept beside its operation.
struct operationRow {
  std::string name;
  operationCallers callers;
  operationRun run;
};

// "image.generate", "speech.synthesize", "audio.speech", "audio.transcribe",
// "audio.transcribe_stream", "audio.music" and "image.set_wallpaper" (the
// person's alone).
std::vector<operationRow> mediaOperationRows();

}  // namespace brindell::skillcontrol
