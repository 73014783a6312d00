// Where a document or OCR request goes, and the four settings of the
// MinerU-compatible file parse. The API object (api/openai/api.h) keeps the
// settings as its public fields; the document routes (routes.h) read them
// on every request.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brindell::runtime {
class DocumentServicer;
class OCRServicer;
}  // namespace brindell::runtime

namespace brindell::api::openai {

// Where a document request goes.
struct documentTarget {
  std::string ModelName;  // as the catalogue spells it
  std::shared_ptr<runtime::DocumentServicer> Servicer;
  int Port = 0;  // always above 0
  std::string RuntimeVersion;
};

// Where an OCR request goes; the name is the one the client sent, trimmed.
struct ocrTarget {
  std::string ModelName;
  std::shared_ptr<runtime::OCRServicer> Servicer;
  int Port = 0;
};

// Left at zero, which means: the model chosen from the catalogue, the
// system's temporary folder, 1 GiB a request, 200 MiB a file. Set only
// before the routes serve.
struct MinerUCompatSettings {
  std::function<base::Result<documentTarget>(const base::Context&)> resolve_target;
  std::string temp_dir;
  std::int64_t request_limit = 0;
  std::int64_t file_limit = 0;
};

}  // namespace brindell::api::openai
