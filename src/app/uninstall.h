// Removing a companion application: its own uninstaller when the install
// folder holds one at the top under a well-known name (or the one the
// manifest declares), the folder deleted otherwise. Only those places are
// looked at: a program found deeper in a downloaded tree is never run.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <memory>
#include <optional>
#include <string>

namespace brindell::logger {
class Logger;
}

namespace brindell::app {

// The names tried at the top of the install folder, in order.
inline constexpr const char* kUninstallerNames[] = {"uninstall.exe",   "unins000.exe", "unins001.exe", "unins002.exe",
                                                    "uninstaller.exe", "uninst.exe",   "remove.exe"};

// The uninstaller of dir: the declared one (a path relative to dir that
// stays inside it) when it is a file, else the first well-known name that is
// a file. nullopt when there is none.
std::optional<std::string> findUninstaller(const std::string& dir, const std::string& declared = "");

// A file name that looks like an uninstaller ("unins*.exe", "uninstall.exe", ...).
bool isLikelyUninstallerName(const std::string& name);

// Exists and is not a folder.
bool isExecutableFile(const std::string& path);

// Runs the uninstaller (in its own folder, bounded by ctx, exit 0 required)
// or deletes dir. A blank dir does nothing.
base::Status uninstallOrRemoveDir(const base::Context& ctx, const std::string& dir, const std::string& declared,
                                  const std::shared_ptr<logger::Logger>& log);

}  // namespace brindell::app
