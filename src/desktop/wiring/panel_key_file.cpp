/*
 * Writes the key file and ties its removal to the lifetime of the object returned.
 */
#include "desktop/wiring/panel_key_file.h"

#include "base/file.h"

#include <system_error>

namespace brindell::desktop {

base::Result<std::unique_ptr<PanelKeyFile>> PanelKeyFile::Write(const std::filesystem::path& dir, std::string key) {
  std::filesystem::path path = dir / kPanelKeyFileName;
  std::string content = std::move(key) + "\n";
  if (auto st = base::WriteFileAtomic(path, content, 0600); !st) {
    return base::WrapErr(st.error(), "write the panel key file: {}");
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<PanelKeyFile>(new PanelKeyFile(std::move(path), std::move(content)));
}

PanelKeyFile::~PanelKeyFile() {
  auto held = base::ReadFile(path_);
  // content_ includes the newline, so whole files are compared; an unreadable file is left alone.
  if (!held || *held != content_) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace brindell::desktop
