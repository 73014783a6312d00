// Progress of stored operations from bus events: model downloads, runtime
// installs and image generations report on the bus, not to skill control,
// and the collecting task turns the events it recognises into updates of
// the operation store. Bus data is JSON: the readers take numbers whether
// written as integers or floats, and numeric text.
#pragma once

#include "base/text/json.h"
#include "event/event.h"
#include "skillcontrol/operation_store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::skillcontrol {

// A download or runtime-install update; applies is false for other events.
struct InstallProgressUpdate {
  std::string status;
  std::string stage;
  std::int64_t progress = 0;
  double speed = 0;
  std::string error;
  bool applies = false;
};

struct ImageProgressUpdate {
  std::string stage;
  std::int64_t progress = 0;
  bool applies = false;
};

// model_installed, model_downloaded, model_installing and model_error.
// "progress" is read only as a JSON integer.
InstallProgressUpdate downloadProgressFromEvent(const event::Event& ev);
// runtime_installed, runtime_downloading, runtime_installing and runtime_error.
InstallProgressUpdate runtimeInstallProgressFromEvent(const event::Event& ev);
// image_generation_progress, its progress rescaled by the exact phase.
ImageProgressUpdate imageGenerationProgressFromEvent(const event::Event& ev);
// The stage word of a generation phase (trimmed); "" for unknown phases.
std::string imageGenerationStage(std::string_view phase);

// Any number truncated toward zero (clamped to 64 bits), or decimal integer
// text (clamped when it overflows); 0 for anything else, null included.
std::int64_t intValue(const base::Json* v);
// Any number, or numeric text; 0 for anything else.
double floatValue(const base::Json* v);

// Applies one event to the store: a download update when it names a model,
// a runtime-install update when it names a runtime, an image update when it
// is an image generation's progress with a request id (the operation's id).
void applyProgressEvent(operationStore& store, const event::Event& ev);

// The collecting task: applies every event of queue until it is closed.
void collectOperationProgress(event::EventQueue& queue, operationStore& store);

}  // namespace brindell::skillcontrol
