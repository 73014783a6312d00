/*
 * Hands a folder, file location or URL to the desktop opener through a replaceable launcher.
 * ShowFile reduces a file to its parent and calls OpenFolder, which makes the path absolute and
 * calls Open; Open screens the target and is the one place that calls the launcher. The default
 * launcher reports whether the opener was started, not whether anything was shown.
 */
#include "platform/fs/file_browser.h"

#include <utility>

#include "base/text/text.h"
#include "platform/process/process.h"

namespace brindell::platform {

namespace fs = std::filesystem;

base::Status LaunchDesktopOpener(const DesktopOpenCall& call) {
  auto opener = LookPath("xdg-open");
  if (!opener) return tl::unexpected(base::Wrap(opener.error(), "no desktop opener: {}"));
  StartOptions opts;
  opts.executable = *opener;
  opts.args = call.args;
  opts.dir = call.dir;
  // Nobody waits for the browser; the background reaper collects the opener.
  opts.detached = true;
  auto proc = StartProcess(std::move(opts));
  if (!proc) return tl::unexpected(proc.error());
  return base::Ok();
}

// launch_ is never empty: a missing launcher is replaced here, so Open can call it without a
// check.
FileBrowser::FileBrowser(DesktopOpenLauncher launch)
    : launch_(launch ? std::move(launch) : DesktopOpenLauncher(LaunchDesktopOpener)) {}

base::Status FileBrowser::Open(const std::string& target, const fs::path& dir) const {
  if (base::TrimSpace(target).empty()) return base::Err("nothing to open");
  if (target.front() == '-') return base::Err("refusing to open {}: it reads as an option", base::Quote(target));
  return launch_(DesktopOpenCall{{target}, dir});
}

base::Status FileBrowser::OpenFolder(const fs::path& folder, const fs::path& dir) const {
  if (folder.empty()) return base::Err("nothing to open");
  std::error_code ec;
  // An absolute path starts with "/", so a folder named "-rf" gets past the option check in Open.
  fs::path abs = fs::absolute(folder, ec);
  if (ec) return base::Err("{}: {}", folder.string(), ec.message());
  return Open(abs.lexically_normal().string(), dir);
}

base::Status FileBrowser::ShowFile(const fs::path& file) const {
  if (file.empty()) return base::Err("nothing to open");
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) return base::Err("{}: {}", file.string(), ec.message());
  // Normalized before the parent is taken: "/srv/models/x/../q.gguf" becomes "/srv/models/q.gguf",
  // whose parent is "/srv/models".
  abs = abs.lexically_normal();
  return OpenFolder(abs.parent_path());
}

}  // namespace brindell::platform
