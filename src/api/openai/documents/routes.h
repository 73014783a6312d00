// DocumentRoutes: the document group of the OpenAI-compatible routes — a
// document parsed by a MinerU model ("/v1/documents/parse"), the text of an
// image from an OCR model ("/v1/ocr"), and MinerU's own file-parse route at
// the root ("/file_parse"). The API object (api/openai/api.h) owns one and
// forwards its document methods to it; it also keeps the file parse's
// settings, which this group reads on every request.
#pragma once

#include "api/openai/documents/targets.h"
#include "api/openai/shared/context.h"
#include "base/error/error.h"
#include "net/http/http.h"
#include "runtime/contract/types.h"

#include <optional>
#include <string>
#include <string_view>

namespace brindell::api::openai {

class DocumentRoutes {
 public:
  // ctx and mineru_compat outlive this group.
  DocumentRoutes(const APIContext& ctx, const MinerUCompatSettings& mineru_compat)
      : ctx_(ctx), mineru_compat_(mineru_compat) {}

  // Mounts the document parse, OCR and the MinerU-compatible file parse.
  void SetupRoutes(const RouteTable& routes);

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

  // POST "/file_parse": uploads parsed by an installed MinerU model, answered as JSON or a zip.
  void CreateMinerUFileParse(net::ResponseWriter& w, net::Request& r);
  // The MinerU model to parse with, launched under ctx when stopped.
  base::Result<documentTarget> resolveMinerUCompatTarget(const base::Context& ctx);

 private:
  const APIContext& ctx_;
  const MinerUCompatSettings& mineru_compat_;
};

// The trimmed model name of a document request body: the first non-blank
// "model" field of a multipart form, else the "model" string of a JSON object.
base::Result<std::string> documentModelFromBody(std::string_view content_type, std::string_view body);

}  // namespace brindell::api::openai
