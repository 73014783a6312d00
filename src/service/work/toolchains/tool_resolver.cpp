#include "service/work/toolchains/tool_resolver.h"

#include "base/text/text.h"
#include "config/paths.h"
#include "platform/process/process.h"
#include "service/work/deps/requirement.h"
#include "service/work/workspace/work_folders.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace brindell::service::work {

namespace fs = std::filesystem;

namespace {

// A semantic version as the toolchain folders name them: "1.10.0",
// "v6.1", "7.0.2-beta.1+build"; missing minor and patch count as 0.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated prerelease identifiers
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Version> ParseVersion(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  const std::vector<std::string> parts = base::Split(s, ".");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  Version v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!AllDigits(parts[i]) || parts[i].size() > 18) return std::nullopt;
    *fields[i] = std::stoull(parts[i]);
  }
  if (!pre.empty()) {
    v.pre = base::Split(pre, ".");
    for (const std::string& id : v.pre) {
      if (id.empty()) return std::nullopt;
    }
  }
  return v;
}

// <0, 0, >0 as a is lower than, equal to or higher than b; a release ranks
// above its prereleases, numeric identifiers below alphanumeric ones.
int Compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    const bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    }
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// Visits the regular files below root in lexical order, without following
// links; stops when visit returns true. Unreadable folders are skipped.
bool Walk(const fs::path& root, const std::function<bool(const fs::path&)>& visit) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const fs::directory_entry& e : entries) {
    const fs::file_status st = e.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      if (Walk(e.path(), visit)) return true;
    } else if (fs::is_regular_file(st) && visit(e.path())) {
      return true;
    }
  }
  return false;
}

bool NameMatches(const fs::path& file, const std::string& lower_name) {
  const std::string n = base::ToLowerASCII(file.filename().string());
  return n == lower_name || n == lower_name + ".exe";
}

}  // namespace

std::optional<std::string> FindToolchainProgram(const fs::path& kind_dir, std::string_view name) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(name));
  if (lower.empty()) return std::nullopt;
  struct Candidate {
    std::string folder;
    Version version;
  };
  std::vector<Candidate> folders;
  std::error_code ec;
  for (fs::directory_iterator it(kind_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_directory(st)) continue;
    std::string folder = it->path().filename().string();
    if (auto v = ParseVersion(folder)) folders.push_back({std::move(folder), std::move(*v)});
  }
  // Highest version first, equal versions by folder name, so that the walk
  // can stop at the first match; callers run this on every command.
  std::sort(folders.begin(), folders.end(), [](const Candidate& a, const Candidate& b) {
    if (int c = Compare(a.version, b.version); c != 0) return c > 0;
    return a.folder < b.folder;
  });
  for (const Candidate& c : folders) {
    std::optional<std::string> found;
    Walk(kind_dir / c.folder, [&](const fs::path& file) {
      if (!NameMatches(file, lower)) return false;
      found = file.string();
      return true;
    });
    if (found) return found;
  }
  return std::nullopt;
}

namespace {

// A blank data folder is the default one under the home, never the
// current folder.
std::string DataDir(std::string_view data_dir) {
  if (!base::TrimSpace(data_dir).empty()) return std::string(data_dir);
  auto home = config::UserHomeDir();
  return config::defaultDataDirForHome(home ? *home : "");
}

}  // namespace

base::Result<std::string> ResolveTool(std::string_view data_dir, std::string_view name_in,
                                      const config::WorkConfig& /*work*/) {
  const std::string name(base::TrimSpace(name_in));
  if (name.empty()) return base::Err("tool name is required");
  const std::string lower = base::ToLowerASCII(name);
  const std::string kind = lower == "ffprobe" ? "ffmpeg" : lower;

  const fs::path data = DataDir(data_dir);
  if (auto found = FindToolchainProgram(fs::path(workStoreDir(data.string())) / "toolchains" / "runtimes" / kind, lower)) {
    return *found;
  }

  // The state folder lies in the work store folder. A workspace's own
  // ".state", where earlier builds kept it, is never searched: a command may
  // write there, and what is found here runs outside its sandbox (start-up
  // moves what was ours out of it).
  std::vector<fs::path> states = {fs::path(workStoreDir(data.string())) / "state"};
  for (const fs::path& state : states) {
    const fs::path managed_bin = deps::ManagedBinDir(state.string());
    for (const char* ext : {"", ".exe", ".cmd", ".bat"}) {
      const fs::path candidate = managed_bin / (name + ext);
      std::error_code ec;
      const fs::file_status st = fs::status(candidate, ec);
      if (!ec && fs::exists(st) && !fs::is_directory(st)) return candidate.string();
    }
  }
  for (const fs::path& state : states) {
    std::optional<std::string> in_tools;
    Walk(state / "tools" / "audio", [&](const fs::path& file) {
      if (!NameMatches(file, lower)) return false;
      in_tools = file.string();
      return true;
    });
    if (in_tools) return *in_tools;
  }

  if (auto on_path = platform::LookPath(name)) return on_path->string();
  return base::Err("{} is not installed in the Work audio toolchain or PATH", name);
}

}  // namespace brindell::service::work
