#include "aicache/ada_service.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "platform/process/process_util.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

namespace brindell::aicache {

namespace {

std::mutex forced_mu;  // guards forced_issued
bool forced_issued = false;

const std::string kName(kAdaServiceName);

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

base::Result<std::string> CleanAbsolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return base::Err("{}: {}", path, ec.message());
  std::string s = abs.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A lexical clean of a Windows path text: separators unified, "." and ".." resolved.
std::string CleanWindowsPath(std::string_view path) {
  std::string p = base::ReplaceAll(path, "/", "\\");
  std::string prefix;
  if (base::HasPrefix(p, "\\\\")) prefix = "\\\\";
  else if (p.size() >= 2 && p[1] == ':') prefix = p.substr(0, 2) + (p.size() > 2 && p[2] == '\\' ? "\\" : "");
  else if (base::HasPrefix(p, "\\")) prefix = "\\";
  std::vector<std::string> parts;
  for (const std::string& part : base::Split(std::string_view(p).substr(prefix.size()), "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (prefix.empty()) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  return prefix + base::Join(parts, "\\");
}

// Copies src into the trusted folder and checks the copy's digest, so what
// gets registered is exactly what the runtime's installation declared and no
// unprivileged user can change it afterwards.
base::Result<std::string> InstallTrustedCopy(const Machine& m, const fs::path& install_dir, const fs::path& src) {
  if (!m.ada_expected_sha256) return base::Err("no trusted digest is known for {}", src.string());
  auto want = m.ada_expected_sha256(install_dir);
  if (!want) return base::WrapErr(want.error(), "refusing to register {}: {}", src.string());
  const fs::path& dir = m.ada_trusted_dir;
  if (dir.empty() || !dir.is_absolute()) return base::Err("the trusted service folder must be an absolute path");
  if (auto st = base::MakeDirs(dir, 0755); !st) return tl::unexpected(st.error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected(base::ErrnoError("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return base::Err("{} is not a folder", dir.string());
  if (m.ada_require_root_owned) {
    // The folder and every folder above it: anyone who could rename one of
    // them could swap the executable.
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
      struct stat ps {};
      if (::lstat(p.c_str(), &ps) != 0) return tl::unexpected(base::ErrnoError("stat " + p.string(), errno));
      if (!S_ISDIR(ps.st_mode) || ps.st_uid != 0 || (ps.st_mode & 022) != 0) {
        return base::Err("{} is not a root-owned folder closed to others", p.string());
      }
      if (p == p.parent_path()) break;
    }
  }
  fs::path target = dir / std::string(kAdaExecutable);
  fs::path tmp = dir / (std::string(kAdaExecutable) + ".tmp");
  std::error_code ec;
  fs::remove(tmp, ec);
  if (!fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec)) {
    return base::Err("copy {} to {}: {}", src.string(), tmp.string(), ec.message());
  }
  auto got = base::Sha256File(tmp.string());
  if (!got || base::ToLowerASCII(*got) != base::ToLowerASCII(base::TrimSpace(*want))) {
    fs::remove(tmp, ec);
    if (!got) return tl::unexpected(got.error());
    return base::Err("digest of {} is {}, expected {}", src.string(), *got, base::TrimSpace(*want));
  }
  fs::permissions(tmp, fs::perms(0755), ec);
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Err("rename {}: {}", target.string(), ec.message());
  }
  return dir.string();
}

}  // namespace

base::Result<std::string> PreparePhisonAdaServiceInstallPath(const Machine& m, const std::string& installPath) {
  std::string path(base::TrimSpace(installPath));
  if (path.empty()) return base::Err("install path is empty");
  auto abs = CleanAbsolute(path);
  if (!abs) return abs;
  if (IsASCII(*abs)) return abs;
  if (!m.junction_maker) return base::Err("create ASCII junction for phison ada_service: no junction maker");
  auto link = m.junction_maker(*abs);
  if (!link) return base::WrapErr(link.error(), "create ASCII junction for phison ada_service: {}");
  auto clean = CleanAbsolute(*link);
  if (!clean) return clean;
  if (!IsASCII(*clean)) return base::Err("phison ada_service junction path is not ASCII: {}", *clean);
  return clean;
}

base::Status EnsurePhisonAdaService(const Machine& m, const base::Context& ctx, const std::string& installPath,
                                    bool forceRestart) {
  if (ctx.Done()) return ctx.Err();
  std::string folder(base::TrimSpace(installPath));
  if (folder.empty()) return base::Err("install path is empty");
  fs::path src = fs::path(folder) / std::string(kAdaExecutable);
  std::error_code ec;
  (void)fs::status(src, ec);
  if (ec) return base::Err("ada.exe not found at {}: {}", src.string(), ec.message());
  if (!m.launcher) return base::Err("check elevation: no launcher");
  auto elevated = m.launcher->IsElevated();
  if (!elevated) return base::WrapErr(elevated.error(), "check elevation: {}");
  if (!*elevated) return base::Err("administrator permission is required to manage {}", kName);
  if (!m.services) return base::Err("service control is not available");

  auto trusted = InstallTrustedCopy(m, fs::path(folder), src);
  if (!trusted) return tl::unexpected(trusted.error());
  auto reg_dir = PreparePhisonAdaServiceInstallPath(m, *trusted);
  if (!reg_dir) return tl::unexpected(reg_dir.error());
  std::string exe = (fs::path(*reg_dir) / std::string(kAdaExecutable)).string();

  if (!forceRestart) {
    auto status = m.services->Query(ctx, kName);
    if (status && status->running && SameServicePath(ExtractWindowsServiceExecutable(status->binary_path), exe)) {
      return {};
    }
  }
  (void)m.services->Stop(ctx, kName);
  (void)m.services->Delete(ctx, kName);
  if (auto st = m.services->Create(ctx, kName, QuoteWindowsServiceBinPath(exe), true); !st) return st;
  return m.services->Start(ctx, kName);
}

base::Status StopAndDeletePhisonAdaService(const Machine& m, const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (!m.launcher) return base::Err("check elevation: no launcher");
  auto elevated = m.launcher->IsElevated();
  if (!elevated) return base::WrapErr(elevated.error(), "check elevation: {}");
  if (!*elevated) return base::Err("administrator permission is required to manage {}", kName);
  if (!m.services) return {};
  (void)m.services->Stop(ctx, kName);
  (void)m.services->Delete(ctx, kName);
  return {};
}

namespace {

// "phison ada service helper failed: <cause>: <output>"; a helper that never
// started has no output, and then the message ends with the cause.
base::Error HelperFailed(const base::Error& cause, std::string_view output) {
  std::string_view out = base::TrimSpace(output);
  if (out.empty()) return base::Wrap(cause, "phison ada service helper failed: {}");
  return base::Error(fmt::format("phison ada service helper failed: {}: {}", cause.message(), out)).WithCause(cause);
}

}  // namespace

base::Status RunAICacheServiceHelper(const Machine& m, const base::Context& ctx, const std::string& exe,
                                     const std::vector<std::string>& args) {
  if (ctx.Done()) return ctx.Err();
  auto path = CleanAbsolute(exe);
  if (!path) return tl::unexpected(path.error());
  if (!m.launcher) return base::Err("no launcher");
  auto elevated = m.launcher->IsElevated();
  if (!elevated) return tl::unexpected(elevated.error());
  if (!*elevated) return m.launcher->RunElevatedAndWait(ctx, *path, args);
  auto r = m.launcher->Run(ctx, *path, args);
  if (!r) return base::Err(HelperFailed(r.error(), {}));
  if (!r->status.Success()) return base::Err(HelperFailed(base::Error(r->status.String()), r->output));
  return {};
}

base::Status RunPhisonAdaServiceEnsure(const Machine& m, const base::Context& ctx, const std::string& exe,
                                       const std::string& installPath) {
  bool was_issued;
  {
    std::lock_guard lock(forced_mu);
    was_issued = forced_issued;
    forced_issued = true;
  }
  std::vector<std::string> args = {"aicache", "ada-service", "ensure", "--install-path", installPath};
  if (!was_issued) args.push_back("--force-restart");
  auto st = RunAICacheServiceHelper(m, ctx, exe, args);
  if (!st && !was_issued) {
    std::lock_guard lock(forced_mu);
    forced_issued = false;
  }
  return st;
}

base::Status RunPhisonAdaServiceRemove(const Machine& m, const base::Context& ctx, const std::string& exe) {
  return RunAICacheServiceHelper(m, ctx, exe, {"aicache", "ada-service", "remove"});
}

std::string ParseSCBinaryPathName(std::string_view output) {
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!base::HasPrefix(line, "BINARY_PATH_NAME")) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    return std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return {};
}

std::string ExtractWindowsServiceExecutable(std::string_view binaryPath) {
  std::string_view v = base::TrimSpace(binaryPath);
  if (v.empty()) return {};
  if (v.front() == '"') {
    auto end = v.find('"', 1);
    return std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto exe = base::ToLowerASCII(v).find(".exe");
  if (exe != std::string::npos) return std::string(v.substr(0, exe + 4));
  auto fields = base::Fields(v);
  return fields.empty() ? std::string(v) : std::string(fields.front());
}

std::string NormalizeWindowsServicePath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  for (;;) {
    if (p.size() >= 4 && (base::EqualFoldASCII(p.substr(0, 4), "\\\\?\\") || base::EqualFoldASCII(p.substr(0, 4), "\\??\\"))) {
      p.remove_prefix(4);
      continue;
    }
    break;
  }
  return std::string(p);
}

bool SameWindowsPath(std::string_view a, std::string_view b) {
  std::string na = NormalizeWindowsServicePath(a), nb = NormalizeWindowsServicePath(b);
  if (na.empty() || nb.empty()) return false;
  return base::EqualFoldASCII(CleanWindowsPath(na), CleanWindowsPath(nb));
}

bool SameServicePath(std::string_view a, std::string_view b) {
  std::string na = NormalizeWindowsServicePath(a), nb = NormalizeWindowsServicePath(b);
  if (na.empty() || nb.empty()) return false;
  return platform::PathsEqual(na, nb);
}

std::string QuoteWindowsServiceBinPath(std::string_view path) {
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return std::string(path);
  return "\"" + base::ReplaceAll(path, "\"", "\\\"") + "\"";
}

namespace detail {
void ResetForcedFirstEnsure() {
  std::lock_guard lock(forced_mu);
  forced_issued = false;
}
}  // namespace detail

}  // namespace brindell::aicache
