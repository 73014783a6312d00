// The shared pieces of the document and OCR endpoints: where a request's
// model runs and through which capability it is served, and how a document
// request names its model. The handlers themselves are methods of
// OpenAICompatibleAPI (api.h).
#pragma once

#include "api/openai/api.h"
#include "api/openai/shared/media.h"
#include "base/error.h"
#include "net/http.h"
#include "runtime/capabilities.h"
#include "runtime/types.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::openai {

// Where a document request goes.
struct OpenAICompatibleAPI::documentTarget {
  std::string ModelName;  // as the catalogue spells it
  std::shared_ptr<runtime::DocumentServicer> Servicer;
  int Port = 0;  // always above 0
  std::string RuntimeVersion;
};

// Where an OCR request goes; the name is the one the client sent, trimmed.
struct OpenAICompatibleAPI::ocrTarget {
  std::string ModelName;
  std::shared_ptr<runtime::OCRServicer> Servicer;
  int Port = 0;
};

// The trimmed model name of a document request body: the first non-blank
// "model" field of a multipart form, else the "model" string of a JSON object.
base::Result<std::string> documentModelFromBody(std::string_view content_type, std::string_view body);

}  // namespace brindell::api::openai
