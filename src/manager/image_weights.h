// Extra weight files of the stable-diffusion.cpp text-to-image models: custom
// diffusion models (one may be selected, and then replaces the model's own
// diffusion model at start) and LoRAs (loaded from the folder the runtime
// hands its server). Both are plain files under the model's install folder,
// "custom_zimage_models" and "loras"; the InferenceManager methods of these
// families list, import, delete and locate them. The HTTP API's image routes
// and the desktop panel are the callers.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace brindell::manager
