// The API object's image methods, each answered by its image routes.
#include "api/openai/api.h"
#include "api/openai/images/images.h"
#include "api/openai/images/routes.h"

namespace brindell::api::openai {

// None of the forwarders here tests images_, so it must be set before the first of them is called.
void OpenAICompatibleAPI::SetupImageWeightRoutes(net::Router& engine, const net::RouteGuard& guard) {
  images_->SetupImageWeightRoutes(engine, guard);
}
void OpenAICompatibleAPI::ListImageLoras(net::ResponseWriter& w, net::Request& r) { images_->ListImageLoras(w, r); }
void OpenAICompatibleAPI::ImportImageLora(net::ResponseWriter& w, net::Request& r) { images_->ImportImageLora(w, r); }
void OpenAICompatibleAPI::DeleteImageLora(net::ResponseWriter& w, net::Request& r) { images_->DeleteImageLora(w, r); }
void OpenAICompatibleAPI::OpenImageLoraFolder(net::ResponseWriter& w, net::Request& r) {
  images_->OpenImageLoraFolder(w, r);
}
void OpenAICompatibleAPI::ListImageCustomModels(net::ResponseWriter& w, net::Request& r) {
  images_->ListImageCustomModels(w, r);
}
void OpenAICompatibleAPI::ImportImageCustomModel(net::ResponseWriter& w, net::Request& r) {
  images_->ImportImageCustomModel(w, r);
}
void OpenAICompatibleAPI::DeleteImageCustomModel(net::ResponseWriter& w, net::Request& r) {
  images_->DeleteImageCustomModel(w, r);
}
void OpenAICompatibleAPI::OpenImageCustomModelFolder(net::ResponseWriter& w, net::Request& r) {
  images_->OpenImageCustomModelFolder(w, r);
}
void OpenAICompatibleAPI::GetImageCustomModelSelection(net::ResponseWriter& w, net::Request& r) {
  images_->GetImageCustomModelSelection(w, r);
}
void OpenAICompatibleAPI::SetImageCustomModelSelection(net::ResponseWriter& w, net::Request& r) {
  images_->SetImageCustomModelSelection(w, r);
}
// The returned status speaks for starting the file manager and not for the folder being shown,
// because the routes object does not wait for it.
base::Status OpenAICompatibleAPI::openPathInFileManager(const std::string& folder) const {
  return images_->openPathInFileManager(folder);
}

void OpenAICompatibleAPI::CreateImage(net::ResponseWriter& w, net::Request& r) { images_->CreateImage(w, r); }
void OpenAICompatibleAPI::Img2Img(net::ResponseWriter& w, net::Request& r) { images_->Img2Img(w, r); }
void OpenAICompatibleAPI::EditImage(net::ResponseWriter& w, net::Request& r) { images_->EditImage(w, r); }
void OpenAICompatibleAPI::GetImageCache(net::ResponseWriter& w, net::Request& r) { images_->GetImageCache(w, r); }
void OpenAICompatibleAPI::DeleteImageCache(net::ResponseWriter& w, net::Request& r) { images_->DeleteImageCache(w, r); }
void OpenAICompatibleAPI::ListImageHistory(net::ResponseWriter& w, net::Request& r) { images_->ListImageHistory(w, r); }
void OpenAICompatibleAPI::GetLocalImagePreview(net::ResponseWriter& w, net::Request& r) {
  images_->GetLocalImagePreview(w, r);
}
void OpenAICompatibleAPI::CreatePastedImageTemp(net::ResponseWriter& w, net::Request& r) {
  images_->CreatePastedImageTemp(w, r);
}
// Worked out from the current configuration at the call, so a caller should ask again rather than
// keep the string across a configuration change.
std::string OpenAICompatibleAPI::imageCacheDir() const { return images_->imageCacheDir(); }
// r may be null for an in-process caller; the pointer is handed on without being read here, so
// that case needs no check.
std::string OpenAICompatibleAPI::buildImageCacheURL(const net::Request* r, std::string_view name) const {
  return images_->buildImageCacheURL(r, name);
}
// Returning ImageGenerationResponse and taking ImageHistoryMetadata by value need the complete
// types, which the forward declarations in routes.h do not give.
base::Result<ImageGenerationResponse> OpenAICompatibleAPI::imageResultsToOpenAIResponse(
    const net::Request* r, const std::vector<runtime::ImageResult>& results, std::string_view response_format,
    int runtime_port, ImageHistoryMetadata metadata) {
  // metadata is this call's own object and is not used afterwards, so it is moved on rather than
  // copied a second time. An error reaches the caller unchanged.
  return images_->imageResultsToOpenAIResponse(r, results, response_format, runtime_port, std::move(metadata));
}
// The caller resolves links before asking: the string is handed on as it is.
bool OpenAICompatibleAPI::isPreviewablePath(const std::string& resolved) const {
  return images_->isPreviewablePath(resolved);
}

}  // namespace brindell::api::openai
