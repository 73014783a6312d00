#include "service/model/capability.h"

#include <algorithm>

namespace brindell::service::model {

bool modelSupportsCapability(const std::string& capability, const runtime::ModelInfo& model) {
  if (!model.Capabilities.empty()) {
    return std::find(model.Capabilities.begin(), model.Capabilities.end(), capability) != model.Capabilities.end();
  }
  const std::string& type = model.Type;
  if (type == "image-generation") return capability == "text-to-image";
  if (type == "tts") return capability == "text-to-speech";
  if (type == "asr") return capability == "speech-to-text" || capability == "transcription";
  if (type == "ocr") return capability == "document-parse" || capability == "ocr";
  return false;
}

}  // namespace brindell::service::model
