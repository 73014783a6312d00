// The model service's LoRA and custom diffusion model operations: the
// cancellation check in front of the manager's file operations, and opening
// either folder in the file browser.
#include <filesystem>

#include "base/file.h"
#include "manager/image_weights.h"
#include "manager/manager.h"
#include "service/model/model_service.h"

namespace brindell::service::model {

namespace {
namespace fs = std::filesystem;
// Both imports pass this one caller value to the manager, so changing it here changes it for LoRA
// files and custom model files alike.
constexpr auto kInProcess = manager::ImportSourceCaller::kInProcess;
}  // namespace

// A context that has already ended returns its own error here and the manager is not called. The
// check runs once, on entry, and ctx is not handed on, so a cancellation that comes later does not
// interrupt the manager's work.
base::Result<std::vector<manager::ImageLoraInfo>> ModelService::ListImageLoras(const base::Context& ctx,
                                                                               const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ImageModels().ListImageLoras(name);
}

// The returned info carries the path the manager gave the file, which can differ from the source
// name when that name is already taken in the folder.
base::Result<manager::ImageLoraInfo> ModelService::ImportImageLora(const base::Context& ctx, const std::string& name,
                                                                   const std::string& source_path) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ImageModels().ImportImageLora(name, source_path, kInProcess);
}

// rel_path goes on as received. Refusing a path that leads out of the folder, such as
// ../qwen/x.gguf, is left to the manager.
base::Status ModelService::DeleteImageLora(const base::Context& ctx, const std::string& name,
                                           const std::string& rel_path) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ImageModels().DeleteImageLora(name, rel_path);
}

// The folder lookup is itself a result. For a model without text-to-image it holds an error, which
// openImageFolder returns before it touches the disk.
base::Status ModelService::OpenImageLoraFolder(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return openImageFolder(inference_->ImageModels().ImageLoraDir(name));
}

base::Result<std::vector<manager::ImageCustomModelInfo>> ModelService::ListImageCustomModels(
    const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ImageModels().ListImageCustomModels(name);
}

base::Result<manager::ImageCustomModelInfo> ModelService::ImportImageCustomModel(const base::Context& ctx,
                                                                                 const std::string& name,
                                                                                 const std::string& source_path) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ImageModels().ImportImageCustomModel(name, source_path, kInProcess);
}

base::Status ModelService::DeleteImageCustomModel(const base::Context& ctx, const std::string& name,
                                                  const std::string& rel_path) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ImageModels().DeleteImageCustomModel(name, rel_path);
}

base::Status ModelService::OpenImageCustomModelFolder(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return openImageFolder(inference_->ImageModels().ImageCustomModelDir(name));
}

// An empty string is a successful answer meaning that no custom file is selected.
// imageStartOptions then keeps the catalogue's file or looks at the saved launch settings.
base::Result<std::string> ModelService::GetImageCustomModelSelection(const base::Context& ctx,
                                                                     const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ImageModels().GetImageCustomModelSelection(name);
}

// rel_path is relative to the custom model folder, not to the install folder; imageStartOptions
// puts the folder name in front when it reads the selection back.
base::Status ModelService::SetImageCustomModelSelection(const base::Context& ctx, const std::string& name,
                                                        const std::string& rel_path) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return inference_->ImageModels().SetImageCustomModelSelection(name, rel_path);
}

base::Status ModelService::openImageFolder(const base::Result<std::string>& folder) {
  if (!folder) return tl::unexpected(folder.error());
  // Created first, so a folder that has had no import yet can still be opened.
  if (auto made = base::MakeDirs(*folder, 0755); !made) return made;
  std::error_code ec;
  // The error_code overload turns a failure into a returned status instead of an exception.
  fs::path dir = fs::absolute(*folder, ec);
  if (ec) return base::Err("{}: {}", *folder, ec.message());
  // Removes "." and ".." as text, without following links, so that parent_path() gives the real
  // parent: /m/x/../loras becomes /m/loras with parent /m, where the raw path would give /m/x/..
  // instead.
  dir = dir.lexically_normal();
  return catalogFileBrowser_.OpenFolder(dir, dir.parent_path());
}

}  // namespace brindell::service::model
