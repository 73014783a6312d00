// The API object's document, OCR and file-parse methods, each answered by its document routes.
#include "api/openai/api.h"
#include "api/openai/documents/routes.h"

namespace brindell::api::openai {

// The handler writes its answer through w, so nothing comes back here. documents_ is dereferenced
// without a check in these methods, so it must be set before the first call.
void OpenAICompatibleAPI::CreateDocumentParse(net::ResponseWriter& w, net::Request& r) {
  documents_->CreateDocumentParse(w, r);
}
// A failure travels back in the Result untouched; turning it into an HTTP answer is left to the
// caller.
base::Result<documentTarget> OpenAICompatibleAPI::documentTargetForModel(net::Request& r, const std::string& model) {
  return documents_->documentTargetForModel(r, model);
}
// For callers that hold a context but no request.
base::Result<documentTarget> OpenAICompatibleAPI::documentTargetForModelContext(const base::Context& ctx,
                                                                                const std::string& model) {
  return documents_->documentTargetForModelContext(ctx, model);
}
// An empty optional is passed on as it is, so callers must test it before reading the record.
std::optional<runtime::ModelRuntimeInfo> OpenAICompatibleAPI::runningModelInfoForEngine(const base::Context& ctx,
                                                                                       const std::string& model,
                                                                                       const std::string& engine) {
  return documents_->runningModelInfoForEngine(ctx, model, engine);
}
void OpenAICompatibleAPI::CreateOCR(net::ResponseWriter& w, net::Request& r) { documents_->CreateOCR(w, r); }
base::Result<ocrTarget> OpenAICompatibleAPI::ocrTargetForModel(net::Request& r, const std::string& model) {
  return documents_->ocrTargetForModel(r, model);
}
void OpenAICompatibleAPI::CreateMinerUFileParse(net::ResponseWriter& w, net::Request& r) {
  documents_->CreateMinerUFileParse(w, r);
}
// The caller's ctx is handed on unchanged because a stopped model is launched under it.
base::Result<documentTarget> OpenAICompatibleAPI::resolveMinerUCompatTarget(const base::Context& ctx) {
  return documents_->resolveMinerUCompatTarget(ctx);
}

}  // namespace brindell::api::openai
