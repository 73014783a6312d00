// Extra weight files of the stable-diffusion.cpp text-to-image models: custom
// diffusion models (one may be selected, and then replaces the model's own
// diffusion model at start) and LoRAs (loaded from the folder the runtime
// hands its server). Both are plain files under the model's install folder,
// "custom_zimage_models" and "loras"; ImageCustomModels, the part of the
// inference manager behind InferenceManager::ImageModels, lists, imports,
// deletes and locates them. The HTTP API's image routes and the desktop panel
// are the callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"

namespace brindell::manager {

// One weight file of a family folder.
struct ImageWeightFileInfo {
  std::string Name;           // file name without its extension
  std::string Path;           // relative to the family folder, "/" separators
  std::int64_t Size = 0;      // bytes
  std::int64_t UpdatedAt = 0; // modification time, Unix seconds
  bool operator==(const ImageWeightFileInfo&) const = default;
};
using ImageCustomModelInfo = ImageWeightFileInfo;
using ImageLoraInfo = ImageWeightFileInfo;
// {"name", "path", "size", "updated_at"}.
void to_json(base::Json& j, const ImageWeightFileInfo& v);

// Who hands in the path of a file on this machine to import. Only the
// program itself and clients on this machine may name server-side files.
enum class ImportSourceCaller {
  kInProcess,       // the desktop panel, the program's own services
  kLoopbackClient,  // an HTTP client connected over loopback
  kRemoteClient,    // an HTTP client from another machine (LAN access)
};

// The folder names of the two families under a model's install folder and
// the selection marker of the custom family.
inline constexpr char kImageCustomModelDirName[] = "custom_zimage_models";
inline constexpr char kImageLoraDirName[] = "loras";
inline constexpr char kImageCustomModelSelectionFile[] = ".selected_diffusion_model";

class ModelLookup;

// The custom diffusion models and LoRAs of the sd-cpp text-to-image models,
// found through the model's install folder.
class ImageCustomModels {
 public:
  explicit ImageCustomModels(ModelLookup& lookup);

  // The family's files under the model's install folder, sorted by Path;
  // the folder is created when missing.
  base::Result<std::vector<ImageCustomModelInfo>> ListImageCustomModels(const std::string& name);
  // Copies the file at source_path into the folder under a free name
  // (base_1.ext, ... when taken). Refused for remote callers and for links.
  base::Result<ImageCustomModelInfo> ImportImageCustomModel(const std::string& name, const std::string& source_path,
                                                            ImportSourceCaller caller);
  // Removes one file named relative to the folder; a selection of it goes too.
  base::Status DeleteImageCustomModel(const std::string& name, const std::string& rel_path);
  // The folder path; not created.
  base::Result<std::string> ImageCustomModelDir(const std::string& name);
  // The absolute path of an existing allowed file inside the folder.
  base::Result<std::string> ResolveImageCustomModelPath(const std::string& name, const std::string& rel_path);
  // The selected file's relative path, "" when none; a stale selection is dropped.
  base::Result<std::string> GetImageCustomModelSelection(const std::string& name);
  // Selects an existing file; "" clears the selection.
  base::Status SetImageCustomModelSelection(const std::string& name, const std::string& rel_path);
  base::Result<std::vector<ImageLoraInfo>> ListImageLoras(const std::string& name);
  base::Result<ImageLoraInfo> ImportImageLora(const std::string& name, const std::string& source_path,
                                              ImportSourceCaller caller);
  base::Status DeleteImageLora(const std::string& name, const std::string& rel_path);
  base::Result<std::string> ImageLoraDir(const std::string& name);

 private:
  ModelLookup* lookup_;
};

}  // namespace brindell::manager
