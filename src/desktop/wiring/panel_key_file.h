// The panel's per-start key as scripts and tools read it: "brindell-panel-key"
// in the user's runtime folder, mode 0600, the key and a newline while the
// program runs. The headless start writes it before it prints the panel's address.
#pragma once

#include "base/error/error.h"

#include <filesystem>
#include <memory>
#include <string>

namespace brindell::desktop {

inline constexpr char kPanelKeyFileName[] = "brindell-panel-key";

class PanelKeyFile {
 public:
  // Writes key to dir/kPanelKeyFileName atomically with mode 0600.
  static base::Result<std::unique_ptr<PanelKeyFile>> Write(const std::filesystem::path& dir, std::string key);
  // Removes the file while it still holds this run's key: another run of the
  // same user may have put its own key there since.
  ~PanelKeyFile();
  PanelKeyFile(const PanelKeyFile&) = delete;
  PanelKeyFile& operator=(const PanelKeyFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  PanelKeyFile(std::filesystem::path path, std::string content)
      : path_(std::move(path)), content_(std::move(content)) {}

  std::filesystem::path path_;
  std::string content_;
};

}  // namespace brindell::desktop
