/*
 * Works out the home, data, cache and log folders, mostly by pure string handling. UserHomeDir is
 * the one place that asks the system; the folder helpers take the home as an argument and build on
 * JoinPath, which ends in CleanPath. ResolveLogDir first folds the legacy file path into Dir, then
 * falls back to the cache folder. The internal helpers decide whether a configured log folder is
 * just an old default that should give way to the cache location.
 */
#include "config/paths.h"

#include "base/text/text.h"
#include "config/internal.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brindell::config {

base::Result<std::string> UserHomeDir() {
  // An empty HOME counts as unset; otherwise the folders below would be built from an empty home.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fixed size as a fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into buf, so the text must be copied before the function returns.
    return std::string(found->pw_dir);
  }
  return base::Err("home directory is not known: $HOME is not defined");
}

// Works as a stack of parts: "/a//b/./c/.." pushes a, b and c, then ".." pops c, giving "/a/b".
// The parts are views into the argument, and symbolic links are not consulted.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already on the stack must not be popped, or "../.." would cancel itself out. With
      // nothing to pop, a relative path keeps the "..", while a rooted one drops it because "/"
      // has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // Reached when a relative path cancels out, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not the "." that CleanPath would return. An empty a is
  // not joined either, since the added "/" would turn "x" into "/x".
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

// Linux paths already use "/"; a backslash there is an ordinary character.
std::string ToSlash(std::string_view path) { return std::string(path); }

std::string defaultDataDirForHome(std::string_view home) {
  return JoinPath(home.empty() ? "~" : home, AppDataDirName);
}

std::string defaultCacheDirForHome(std::string_view home) {
  return JoinPath(JoinPath(home.empty() ? "~" : home, ".cache"), AppCacheDirName);
}

std::string DefaultDataDirForHome(std::string_view home) { return ToSlash(defaultDataDirForHome(home)); }

std::string defaultLogDirForCacheDir(std::string_view cache_dir) {
  if (base::TrimSpace(cache_dir).empty()) return "logs";
  return JoinPath(cache_dir, "logs");
}

void NormalizeLegacyLogConfig(LogConfig* log) {
  if (log == nullptr) return;
  log->Dir = std::string(base::TrimSpace(log->Dir));
  log->FilePath = std::string(base::TrimSpace(log->FilePath));
  // An explicit Dir wins over the legacy path. This runs after trimming, so a Dir of blanks counts
  // as unset.
  if (!log->Dir.empty() || log->FilePath.empty()) return;
  if (base::HasSuffix(base::ToLowerASCII(log->FilePath), ".log")) {
    std::string cleaned = CleanPath(log->FilePath);
    std::size_t slash = cleaned.rfind('/');
    if (slash == std::string::npos) {
      log->Dir = ".";
    } else if (slash == 0) {
      // For "/app.log" the text before the slash is empty, and an empty Dir would read as "not
      // set".
      log->Dir = "/";
    } else {
      log->Dir = cleaned.substr(0, slash);
    }
  } else {
    log->Dir = log->FilePath;
  }
}

std::string ResolveLogDir(LogConfig* log) {
  NormalizeLegacyLogConfig(log);
  if (log != nullptr && !log->Dir.empty()) return CleanPath(log->Dir);
  auto home = UserHomeDir();
  if (!home) return "logs";
  return defaultLogDirForCacheDir(defaultCacheDirForHome(*home));
}

std::string ResolveLogDir(const LogConfig& log) {
  LogConfig copy = log;
  // Passing a pointer picks the overload that edits its argument, so the edits land in the copy.
  return ResolveLogDir(&copy);
}

namespace internal {

std::string ReplaceFirst(std::string_view s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  // An empty from would be found at position 0 and put to in front of the text, so it is ruled out
  // here.
  if (from.empty() || at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, at));
  out.append(to);
  out.append(s.substr(at + from.size()));
  return out;
}

std::string cleanPathForCompare(std::string_view path) { return CleanPath(base::TrimSpace(path)); }

std::vector<std::string> legacyDefaultLogDirsForHome(std::string_view home) {
  std::string data = defaultDataDirForHome(home);
  std::vector<std::string> dirs = {JoinPath(data, "log"), JoinPath(data, "logs")};
  if (home.empty()) {
    dirs.push_back(JoinPath(AppDataDirName, "log"));
    dirs.push_back(JoinPath(AppDataDirName, "logs"));
  }
  return dirs;
}

// True when the log folder is unset, is one of the old defaults under the data folder, or is the
// cache default already. The normalized folder is compared, while the given values tell whether it
// came from the user's Dir or from the legacy file path.
bool shouldUseCacheLogDir(std::string_view normalized_dir, std::string_view given_dir,
                          std::string_view given_file_path, std::string_view home) {
  if (base::TrimSpace(normalized_dir).empty()) return true;
  // Here the folder was derived from a file path the user wrote, so it is kept even if it matches
  // an old default.
  if (base::TrimSpace(given_dir).empty() && !base::TrimSpace(given_file_path).empty()) return false;
  // Without a home a "~" cannot be resolved; it then stays and compares as written.
  std::string dir = home.empty() ? std::string(normalized_dir) : ReplaceFirst(normalized_dir, "~", home);
  std::string candidate = cleanPathForCompare(dir);
  for (const std::string& legacy : legacyDefaultLogDirsForHome(home)) {
    if (candidate == cleanPathForCompare(legacy)) return true;
  }
  return candidate == cleanPathForCompare(defaultLogDirForCacheDir(defaultCacheDirForHome(home)));
}

}  // namespace internal

}  // namespace brindell::config
