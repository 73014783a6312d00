// The desktop wallpaper that the skill operation "image.set_wallpaper" sets:
// the path is checked and made absolute, then handed to the desktop's own
// setter, pointing it at the file where it lies (nothing is copied). On
// GNOME that is gsettings' background keys; other desktops are refused.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace brindell::skillcontrol {

inline constexpr std::string_view kGSettingsPath = "/usr/bin/gsettings";

// The trimmed path made absolute (dot and dot-dot resolved), when it names
// something that is not a folder: "wallpaper path is required", "resolve
// wallpaper path: %w", "encode wallpaper path: %w" (a NUL, refused before any
// look-up), "wallpaper file is not accessible: %w", "wallpaper path must be a file".
base::Result<std::string> validatedWallpaperPath(std::string_view path);

// "file://" and the absolute path with every byte but letters, digits,
// "-", ".", "_", "~" and "/" percent-encoded.
std::string wallpaperFileURI(std::string_view absolute_path);

// True iff the colon-separated desktop list (XDG_CURRENT_DESKTOP) names GNOME.
bool isGNOMEDesktop(std::string_view current_desktop);

// Sets the wallpaper of the desktop that XDG_CURRENT_DESKTOP names and
// returns the absolute path set: ctx's error when it has ended, the check's
// error, "set desktop wallpaper: wallpaper is not supported on this desktop",
// or "set desktop wallpaper: %w" with the setter's standard error.
base::Result<std::string> setDesktopWallpaper(const base::Context& ctx, std::string_view path);
// The same with the desktop list and the gsettings program given.
base::Result<std::string> setDesktopWallpaper(const base::Context& ctx, std::string_view path,
                                              std::string_view current_desktop,
                                              const std::filesystem::path& gsettings);

}  // namespace brindell::skillcontrol
