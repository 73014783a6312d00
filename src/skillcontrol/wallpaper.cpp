/*
 * Sets the GNOME desktop background to a file by running gsettings. The path is checked and made
 * absolute, the desktop name is matched, and the path is then turned into a file URI that is
 * written to two settings keys. The first step to fail ends the call with its error, so no setting
 * is touched for a bad path or another desktop.
 */
#include "skillcontrol/wallpaper.h"

#include "base/text/text.h"
#include "platform/process/process.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace brindell::skillcontrol {
namespace {

// gsettings answers at once; a setter that hangs is not waited for.
constexpr std::chrono::seconds kSetterTimeout{30};

bool IsUnreservedOrSlash(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// One gsettings key set to uri; the failure's text is the program's standard error.
base::Status SetGSettingsKey(const base::Context& ctx, const std::filesystem::path& gsettings, const std::string& key,
                             const std::string& uri) {
  platform::CommandOptions options;
  options.timeout = kSetterTimeout;
  options.max_output_bytes = 64 << 10;
  auto run = platform::RunCommand(ctx, gsettings, {"set", "org.gnome.desktop.background", key, uri}, options);
  // This error means the program could not be run to its end; a program that ran and refused the
  // key is told by its exit code below.
  if (!run) return base::WrapErr(run.error(), "set desktop wallpaper: {}");
  if (run->status.code != 0) {
    std::string text(base::TrimSpace(run->error_output));
    // A setter that fails silently would leave the message without a reason, so the exit status
    // stands in.
    if (text.empty()) text = run->status.String();
    return base::Err("set desktop wallpaper: {}", text);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> validatedWallpaperPath(std::string_view path) {
  const std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return base::Err("wallpaper path is required");
  std::error_code ec;
  // A relative path is resolved against the process's current folder. The normalising after it
  // works on the text alone: /a/../b.png becomes /b.png, and symbolic links are left as they are.
  std::filesystem::path absolute = std::filesystem::absolute(trimmed, ec);
  if (ec) return base::WrapErr(base::Error(ec.message()), "resolve wallpaper path: {}");
  const std::string abs = absolute.lexically_normal().string();
  // The system reads a path only up to a NUL: such a path would name another file.
  if (abs.find('\0') != std::string::npos) {
    return base::WrapErr(base::Error("invalid argument: the path holds a NUL character"),
                         "encode wallpaper path: {}");
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is refused below like the folder itself.
  if (::stat(abs.c_str(), &st) != 0) {
    return base::WrapErr(base::ErrnoError("stat " + abs, errno), "wallpaper file is not accessible: {}");
  }
  if (S_ISDIR(st.st_mode)) return base::Err("wallpaper path must be a file");
  return abs;
}

std::string wallpaperFileURI(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // The bytes must be unsigned: a negative char shifted right would index before kHex.
  for (unsigned char c : absolute_path) {
    if (IsUnreservedOrSlash(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

// The name is a colon-separated list, and one matching entry is enough: "ubuntu:GNOME" fails on
// "ubuntu" and matches on the second round. The end is tested after the comparison so that the
// last entry is compared too.
bool isGNOMEDesktop(std::string_view current_desktop) {
  for (std::string_view rest = current_desktop;;) {
    const std::size_t colon = rest.find(':');
    if (base::EqualFold(base::TrimSpace(rest.substr(0, colon)), "GNOME")) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

base::Result<std::string> setDesktopWallpaper(const base::Context& ctx, std::string_view path,
                                              std::string_view current_desktop,
                                              const std::filesystem::path& gsettings) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  auto abs = validatedWallpaperPath(path);
  if (!abs) return abs;
  if (!isGNOMEDesktop(current_desktop)) {
    return base::Err("set desktop wallpaper: wallpaper is not supported on this desktop");
  }
  const std::string uri = wallpaperFileURI(*abs);
  // GNOME takes the picture from the second key when its dark style is on, so setting the first
  // alone would leave the old picture there.
  for (const char* key : {"picture-uri", "picture-uri-dark"}) {
    if (auto st = SetGSettingsKey(ctx, gsettings, key, uri); !st) return tl::unexpected(st.error());
  }
  return abs;
}

base::Result<std::string> setDesktopWallpaper(const base::Context& ctx, std::string_view path) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // name, which matches no desktop and ends in the "not supported" error.
  return setDesktopWallpaper(ctx, path, desktop != nullptr ? desktop : "", std::filesystem::path(kGSettingsPath));
}

}  // namespace brindell::skillcontrol
