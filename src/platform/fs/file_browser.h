// Showing folders and files in the desktop's file browser, for the panel's
// "open folder" buttons (model locations, LoRA folders, benchmark logs) and
// for opening a companion application's page. The desktop opener xdg-open is
// found on PATH and started by its absolute path with the target as its one
// argument, and is never waited for. Tests give a FileBrowser a launcher that
// records the call instead of starting anything.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace brindell::platform {

// One start of the desktop opener.
struct DesktopOpenCall {
  std::vector<std::string> args;  // after the program name: the target alone
  std::filesystem::path dir;      // working folder; empty keeps ours
};
using DesktopOpenLauncher = std::function<base::Status(const DesktopOpenCall& call)>;

// Looks xdg-open up on PATH and starts it detached with the call's arguments
// and folder; the lookup's or the start's error otherwise.
base::Status LaunchDesktopOpener(const DesktopOpenCall& call);

class FileBrowser {
 public:
  // An empty launcher means LaunchDesktopOpener.
  explicit FileBrowser(DesktopOpenLauncher launch = {});

  // Opens folder, made absolute, with dir as the opener's working folder.
  base::Status OpenFolder(const std::filesystem::path& folder, const std::filesystem::path& dir = {}) const;
  // Opens the folder that holds file. xdg-open cannot select an entry, so the
  // folder is the nearest thing to "show this file".
  base::Status ShowFile(const std::filesystem::path& file) const;
  // Opens a URL or an absolute path with the desktop's handler for it.
  // Refuses an empty target and one that starts with "-": xdg-open takes
  // that for an option and has no "--" to end them.
  base::Status Open(const std::string& target, const std::filesystem::path& dir = {}) const;

 private:
  DesktopOpenLauncher launch_;
};

}  // namespace brindell::platform
