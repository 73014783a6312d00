// Which capabilities a catalogue model serves.
#pragma once

#include <string>

#include "runtime/types.h"

namespace brindell::service::model {

// By the record's capability list when it has one (exact match), else by its
// type: image generation serves "text-to-image", speech synthesis
// "text-to-speech", speech recognition "speech-to-text" and "transcription",
// OCR "document-parse" and "ocr".
bool modelSupportsCapability(const std::string& capability, const runtime::ModelInfo& model);

}  // namespace brindell::service::model
