// The NPU server's environment: where its toolkit folders (OpenVINO, GenAI,
// Tokenizers, TBB, the runtime package) are found and how they are handed to
// it, and the preparation AMD OGA models need before each preload. Nothing is
// cached, so a setting changed or a folder installed counts at the next start.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "downloader/downloader.h"
#include "runtime/brindell_npu_runtime/runtime.h"
#include "runtime/model_files.h"
#include "runtime/server/start_error.h"

namespace brindell::runtime::brindell_npu_runtime {

namespace fs = std::filesystem;

namespace {

constexpr char kListSeparator = ':';
constexpr auto kMetadataDownloadTimeout = std::chrono::seconds(120);
constexpr std::string_view kOnnxCustomOps = "onnx_custom_ops.dll";
// Tried as a second choice when a model names onnx_custom_ops.dll, and then copied under the name
// the model asks for.
constexpr std::string_view kVitisCustomOps = "onnxruntime_vitis_ai_custom_ops.dll";
// This is 5 * 1,048,576 = 5,242,880 bytes. An onnx_custom_ops.dll below that size is treated as
// incomplete and replaced.
constexpr std::uintmax_t kMinOnnxCustomOpsBytes = 5u << 20;

// The error_code form keeps an unreadable path from throwing; it simply counts as no folder.
bool IsDir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// Gives one spelling per folder so that duplicates can be found by comparing strings: "/a/b/../c/"
// becomes "/a/c". A lone "/" is kept. The work is on the text alone, so symbolic links are not
// resolved.
std::string Cleaned(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Join(const fs::path& a, std::initializer_list<const char*> parts) {
  fs::path p = a;
  for (const char* part : parts) p /= part;
  return p.string();
}

// The value of the entry named exactly name, or nullopt.
std::optional<std::string> EnvEntry(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The size test makes e[name.size()] a valid index, and the '=' test keeps PATH from matching
    // PATHEXT=. The first match wins, the same entry that setEnvValue replaces.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Every sub-folder of root whose name starts with a digit, as root/name/deployment, newest first.
std::vector<std::string> RyzenAIVersionedDeploymentDirs(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // If root cannot be opened, ec is set and the loop never starts, which gives an empty list and
  // no error.
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    std::string name = it->path().filename().string();
    if (!it->is_directory(e2) || name.empty() || name[0] < '0' || name[0] > '9') continue;
    out.push_back((it->path() / "deployment").string());
  }
  // Reverse text order puts 1.6.0 before 1.5.0. Whether each deployment folder exists is left to
  // firstNonEmptyExistingDir, which takes the first that does.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// Decides for both AMD preparation steps whether they apply: the vendor must be amd, the provider
// must contain "ort-genai" or "oga" and not be the fake one, and the model folder must not be
// blank. When it says no, those steps succeed without touching the disk.
bool AMDGateOpen(const manifest::ModelXPU* xpu, const std::string& model_dir) {
  if (xpu == nullptr || !base::EqualFold(base::TrimSpace(xpu->vendor), "amd")) return false;
  std::string provider = base::ToLowerASCII(npuProvider(xpu));
  if (provider.empty() || provider == kFakeProvider) return false;
  if (provider.find("ort-genai") == std::string::npos && provider.find("oga") == std::string::npos) return false;
  return !base::TrimmedCopy(model_dir).empty();
}

// The cheap checks come first, and the file is hashed only when its size agrees. A source with
// neither size nor hash is satisfied by the file's presence. A hash that cannot be computed counts
// as absent, which leads to a new download.
bool CacheMetadataPresent(const std::string& local, const manifest::DownloadSource& src) {
  std::error_code ec;
  if (!fs::exists(local, ec) || fs::is_directory(local, ec)) return false;
  if (src.file_size && *src.file_size > 0) {
    auto size = fs::file_size(local, ec);
    if (ec || static_cast<std::int64_t>(size) != *src.file_size) return false;
  }
  std::string sha = base::TrimmedCopy(src.sha_256);
  if (sha.empty()) return true;
  auto got = base::Sha256File(local);
  return got && base::EqualFold(*got, sha);
}

// The library named at model.decoder.session_options.custom_ops_library; "" when none.
base::Result<std::string> CustomOpsLibraryName(const std::string& model_dir) {
  fs::path config = fs::path(model_dir) / "genai_config.json";
  std::error_code ec;
  // No config file, or a key absent along the path, means that no library is needed. A file that
  // cannot be read or parsed is an error, so a broken config is not mistaken for one without a
  // library.
  if (!fs::exists(config, ec)) return std::string();
  auto text = base::ReadFile(config);
  if (!text) return tl::unexpected(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return tl::unexpected(doc.error());
  const base::Json* node = &*doc;
  for (const char* key : {"model", "decoder", "session_options", "custom_ops_library"}) {
    if (!node->is_object()) return std::string();
    auto it = node->find(key);
    if (it == node->end()) return std::string();
    node = &*it;
  }
  return node->is_string() ? base::TrimmedCopy(node->get<std::string>()) : std::string();
}

bool CustomOpsLibraryLooksComplete(const fs::path& path, const std::string& name) {
  // Only onnx_custom_ops.dll has a size floor. Any other name passes here, the caller having
  // already checked that the file exists.
  if (!base::EqualFold(fs::path(name).filename().string(), kOnnxCustomOps)) return true;
  std::error_code ec;
  // The !ec test has to come last: file_size returns the largest possible value on failure, which
  // would pass the size test by itself.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) >= kMinOnnxCustomOpsBytes && !ec;
}

}  // namespace

// Works on its own copy of env and returns it, so callers move the list in and assign the result
// back. The first entry of that name is replaced, otherwise one is appended; a blank name changes
// nothing.
std::vector<std::string> setEnvValue(std::vector<std::string> env, std::string_view name, std::string_view value) {
  std::string n = base::TrimmedCopy(name);
  if (n.empty()) return env;
  std::string entry = n + "=" + std::string(value);
  for (auto& e : env) {
    if (e.size() > n.size() && e.compare(0, n.size(), n) == 0 && e[n.size()] == '=') {
      e = std::move(entry);
      return env;
    }
  }
  env.push_back(std::move(entry));
  return env;
}

// Puts dirs in front of the variable's current value, keeping their order. Duplicates are found by
// cleaned form but written as given: "/a/", "/a" and " " before PATH=/b give "/a/:/b". The current
// value is not searched for duplicates, so a second call with the same folders repeats them.
std::vector<std::string> prependPathDirs(std::vector<std::string> env, std::string_view name,
                                         const std::vector<std::string>& dirs) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (const auto& d : dirs) {
    std::string t = base::TrimmedCopy(d);
    if (t.empty()) continue;
    std::string key = Cleaned(t);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    kept.push_back(t);
  }
  if (kept.empty()) return env;
  std::string value = base::Join(kept, std::string(1, kListSeparator));
  std::string current = EnvEntry(env, name).value_or("");
  // The separator is added only when there is something after it. A trailing colon would be an
  // empty element, which PATH and LD_LIBRARY_PATH read as the current directory.
  if (!current.empty()) value += kListSeparator + current;
  return setEnvValue(std::move(env), name, value);
}

// The order of candidates is their priority. Blank ones are skipped, so callers can pass unset
// settings and variables straight in, and a configured folder that does not exist gives way to the
// next candidate without an error.
std::string firstNonEmptyExistingDir(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::string t = base::TrimmedCopy(c);
    if (!t.empty() && IsDir(t)) return t;
  }
  return {};
}

// Unlike firstNonEmptyExistingDir, this returns cleaned paths, which SetLibraryPaths needs to
// compare folders from two lists: "/x/lib/" and "/x/lib" come out once, as "/x/lib".
std::vector<std::string> existingDirs(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    std::string t = base::TrimmedCopy(c);
    if (t.empty()) continue;
    std::string cleaned = Cleaned(t);
    if (std::find(out.begin(), out.end(), cleaned) != out.end()) continue;
    if (IsDir(cleaned)) out.push_back(cleaned);
  }
  return out;
}

std::string BrindellNPURuntime::settingText(const std::string& key) {
  auto cfg = GetConfig();
  if (!cfg) return {};
  base::Json v = cfg->Get(key);
  // A missing config or a value that is not a string reads as empty, so callers fall through to
  // their next source or default.
  return v.is_string() ? base::TrimmedCopy(v.get<std::string>()) : std::string();
}

// Explicit variables come first, then the installed package and the runtime's own folder, and last
// the versioned folders below ProgramFiles. RYZEN_AI_DEPLOYMENT_PATH is used as it stands, while
// "deployment" is appended to the installation path.
std::string BrindellNPURuntime::resolveRyzenAIDeploymentDir() {
  const fs::path root = RootPath();
  const fs::path kind_dir = root / std::string(kNameBrindellNPURuntime);
  std::vector<std::string> c;
  c.push_back(envValue("RYZEN_AI_DEPLOYMENT_PATH").value_or(""));
  if (std::string install = base::TrimmedCopy(envValue("RYZEN_AI_INSTALLATION_PATH").value_or("")); !install.empty()) {
    c.push_back((fs::path(install) / "deployment").string());
  }
  c.push_back(installedRuntimePackagePath());
  c.push_back(kind_dir.string());
  if (std::string pf = base::TrimmedCopy(envValue("ProgramFiles").value_or("")); !pf.empty()) {
    for (auto& d : RyzenAIVersionedDeploymentDirs(fs::path(pf) / "RyzenAI")) c.push_back(std::move(d));
  }
  return firstNonEmptyExistingDir(c);
}

namespace {

// The toolkit folders the server is told about; each empty when none exists.
struct OpenVINODirs {
  std::string openvino;    // OpenVINO's cmake folder
  std::string genai;       // GenAI's cmake folder
  std::string openvino_lib;
  std::string genai_bin;
  std::string tokenizers;
  // Has no variable of its own in SetOpenVINODirs; it reaches the server only through the library
  // paths.
  std::string tbb;
};

using TextLookup = std::function<std::string(const char*)>;

// Each folder the first existing of its setting, its environment variables
// and the usual places below the kind's folder k and the runtimes folder r;
// the library folders also beside the cmake folders found.
OpenVINODirs FindOpenVINODirs(const fs::path& r, const fs::path& k, const TextLookup& setting,
                              const TextLookup& env_text) {
  OpenVINODirs d;
  // The list is in order of priority: the setting, the variable, then places below k before the
  // same places below r, so a toolkit in the kind's own folder beats a shared one.
  d.openvino = firstNonEmptyExistingDir({
      setting("openvino_dir"), env_text("OpenVINO_DIR"), Join(k, {"openvino", "cmake"}),
      Join(k, {"openvino", "runtime", "cmake"}), Join(k, {"runtime", "cmake"}), Join(k, {"runtime", "runtime", "cmake"}),
      Join(r, {"openvino", "cmake"}), Join(r, {"openvino", "runtime", "cmake"}), Join(r, {"runtime", "cmake"}),
      Join(r, {"runtime", "runtime", "cmake"})});
  d.genai = firstNonEmptyExistingDir({
      setting("openvino_genai_dir"), env_text("OpenVINOGenAI_DIR"), Join(k, {"openvino_genai", "runtime", "cmake"}),
      Join(k, {"openvino.genai", "runtime", "cmake"}), Join(k, {"runtime", "cmake"}),
      Join(k, {"runtime", "runtime", "cmake"}), Join(r, {"openvino_genai", "runtime", "cmake"}),
      Join(r, {"openvino.genai", "runtime", "cmake"}), Join(r, {"runtime", "cmake"}),
      Join(r, {"runtime", "runtime", "cmake"})});
  // These two are tried even when no cmake folder was found; the guesses below need one to start
  // from.
  std::vector<std::string> lib_candidates = {setting("openvino_lib_dir"), env_text("BRINDELL_OPENVINO_LIB_DIR")};
  if (!d.openvino.empty()) {
    // The library folders are guessed from one and two levels above the cmake folder. For
    // k/openvino/cmake, c is k/openvino and g is k, so the candidates include k/openvino/libs and
    // k/runtime/bin/intel64/Release.
    fs::path c = fs::path(d.openvino).parent_path();
    fs::path g = c.parent_path();
    for (auto s : {Join(c, {"libs"}), Join(c, {"bin", "intel64", "Release"}),
                   Join(g, {"runtime", "bin", "intel64", "Release"}),
                   Join(g, {"runtime", "runtime", "bin", "intel64", "Release"})}) {
      lib_candidates.push_back(s);
    }
  }
  d.openvino_lib = firstNonEmptyExistingDir(lib_candidates);
  // No setting or variable names this folder, so it stays empty unless GenAI's cmake folder was
  // found.
  if (!d.genai.empty()) {
    fs::path c = fs::path(d.genai).parent_path();
    fs::path g = c.parent_path();
    d.genai_bin = firstNonEmptyExistingDir({Join(c, {"bin", "intel64", "Release"}),
                                            Join(g, {"runtime", "bin", "intel64", "Release"}),
                                            Join(g, {"runtime", "runtime", "bin", "intel64", "Release"})});
  }
  d.tokenizers = firstNonEmptyExistingDir({
      setting("openvino_tokenizers_lib_dir"), env_text("BRINDELL_OPENVINO_TOKENIZERS_LIB_DIR"),
      env_text("OPENVINO_TOKENIZERS_LIB_DIR"), Join(k, {"openvino_tokenizers", "lib"}),
      Join(k, {"runtime", "bin", "intel64", "Release"}), Join(k, {"runtime", "runtime", "bin", "intel64", "Release"}),
      Join(r, {"openvino_tokenizers", "lib"}), Join(r, {"runtime", "bin", "intel64", "Release"}),
      Join(r, {"runtime", "runtime", "bin", "intel64", "Release"})});
  d.tbb = firstNonEmptyExistingDir(
      {env_text("TBB_DIR"), Join(k, {"runtime", "3rdparty", "tbb", "bin"}),
       Join(k, {"runtime", "runtime", "3rdparty", "tbb", "bin"}), Join(r, {"runtime", "3rdparty", "tbb", "bin"}),
       Join(r, {"runtime", "runtime", "3rdparty", "tbb", "bin"})});
  return d;
}

// The folders found, under their variables; an empty one sets nothing.
std::vector<std::string> SetOpenVINODirs(std::vector<std::string> env, const OpenVINODirs& d) {
  // Each cmake folder is set under two names. When none was found, a value already in the
  // inherited environment stays.
  if (!d.openvino.empty()) {
    env = setEnvValue(std::move(env), "OpenVINO_DIR", d.openvino);
    env = setEnvValue(std::move(env), "BRINDELL_OPENVINO_DIR", d.openvino);
  }
  if (!d.genai.empty()) {
    env = setEnvValue(std::move(env), "OpenVINOGenAI_DIR", d.genai);
    env = setEnvValue(std::move(env), "BRINDELL_OPENVINO_GENAI_DIR", d.genai);
  }
  if (!d.openvino_lib.empty()) env = setEnvValue(std::move(env), "BRINDELL_OPENVINO_LIB_DIR", d.openvino_lib);
  if (!d.genai_bin.empty()) env = setEnvValue(std::move(env), "BRINDELL_OPENVINO_GENAI_BIN_DIR", d.genai_bin);
  if (!d.tokenizers.empty()) env = setEnvValue(std::move(env), "BRINDELL_OPENVINO_TOKENIZERS_LIB_DIR", d.tokenizers);
  return env;
}

// The library folders (the package's first, then the toolkit's, each once)
// as OPENVINO_LIB_PATHS, and with the Ryzen AI folder before PATH and the loader's path.
std::vector<std::string> SetLibraryPaths(std::vector<std::string> env, const std::vector<std::string>& package_libs,
                                         const OpenVINODirs& d, const std::string& ryzen) {
  std::vector<std::string> libs = existingDirs(package_libs);
  // existingDirs removes duplicates only within one call, so the second list is checked against
  // the first here. The order matters, as the loader takes the first folder that holds a library.
  for (const auto& dir : existingDirs({d.genai_bin, d.openvino_lib, d.tokenizers, d.tbb})) {
    if (std::find(libs.begin(), libs.end(), dir) == libs.end()) libs.push_back(dir);
  }
  if (!libs.empty()) {
    env = setEnvValue(std::move(env), "OPENVINO_LIB_PATHS", base::Join(libs, std::string(1, kListSeparator)));
  }
  // An empty ryzen is dropped by existingDirs, so other vendors need no special case. The Ryzen AI
  // folder leads both search paths but is not part of OPENVINO_LIB_PATHS.
  std::vector<std::string> path_dirs = existingDirs({ryzen});
  path_dirs.insert(path_dirs.end(), libs.begin(), libs.end());
  env = prependPathDirs(std::move(env), "PATH", path_dirs);
  // Shared libraries are found through the loader's path here, not through PATH.
  env = prependPathDirs(std::move(env), "LD_LIBRARY_PATH", path_dirs);
  return env;
}

}  // namespace

// Builds the environment for one server start from a copy of the configured one, then overrides
// the vendor, provider, device, port and folder variables. Folders are looked up anew on each
// call.
std::vector<std::string> BrindellNPURuntime::serverEnvironment(int port) {
  std::vector<std::string> env = options_.env.list();
  const std::string vendor = CurrentPlatformVendor();
  const bool amd = vendor == "amd";
  // Any vendor other than amd gets the Intel provider, while the vendor variable below still
  // carries the real value.
  const std::string provider = amd ? "ort-genai" : "intel-openvino-genai";
  std::string device = settingText("device");
  if (device.empty()) device = "NPU";

  const fs::path r = RootPath();
  const fs::path k = r / std::string(kNameBrindellNPURuntime);
  const std::string package = installedRuntimePackagePath();
  const OpenVINODirs dirs = FindOpenVINODirs(
      r, k, [this](const char* key) { return settingText(key); },
      [this](const char* name) { return envValue(name).value_or(""); });
  std::vector<std::string> package_libs;
  // The server's own folder goes first, so libraries shipped beside the executable are found
  // before those of a separate toolkit.
  if (vendor == "intel") {
    if (std::string exe = serverExecutablePath(); !exe.empty()) package_libs.push_back(fs::path(exe).parent_path());
    package_libs.push_back(package);
    package_libs.push_back(k.string());
  }
  const std::string ryzen = amd ? resolveRyzenAIDeploymentDir() : std::string();

  env = setEnvValue(std::move(env), "BRINDELL_NPU_VENDOR", vendor);
  env = setEnvValue(std::move(env), "BRINDELL_NPU_PROVIDER", provider);
  env = setEnvValue(std::move(env), "BRINDELL_NPU_DEVICE", device);
  env = setEnvValue(std::move(env), "BRINDELL_NPU_RUNTIME_PORT", std::to_string(port));
  env = SetOpenVINODirs(std::move(env), dirs);
  return SetLibraryPaths(std::move(env), package_libs, dirs, ryzen);
}

// Walks the manifest's download list and handles two kinds of entry: folder placeholders, which
// are created, and files below .cache/, which are downloaded when absent or not matching. Other
// entries are passed over. The first failure ends the walk.
base::Status BrindellNPURuntime::prepareAMDOGACacheMetadata(const base::Context& ctx, const manifest::ModelXPU* xpu,
                                                            const std::string& model_dir) {
  if (!AMDGateOpen(xpu, model_dir)) return base::Ok();
  const std::string dir = base::TrimmedCopy(model_dir);
  auto sources = getDownloadSource(xpu->downloads);
  if (!sources) return tl::unexpected(sources.error());
  for (const auto& src : *sources) {
    // Backslashes become slashes so that the prefix test below also recognises ".cache\x.json".
    std::string rel = base::ReplaceAll(base::TrimmedCopy(src.file_name), "\\", "/");
    if (rel.empty()) continue;
    auto local = safeJoinModelInstallPath(dir, rel);
    if (!local) return tl::unexpected(local.error());
    if (isDownloadDirectoryPlaceholder(src, rel)) {
      std::error_code ec;
      // A plain file in the folder's place has to go first, or the folder could not be created. If
      // it has vanished in the meantime, remove returns false without an error and the work goes
      // on.
      if (fs::exists(*local, ec) && !fs::is_directory(*local, ec)) {
        if (!fs::remove(*local, ec) && ec) return base::Err("remove {}: {}", *local, ec.message());
      }
      if (auto st = base::MakeDirs(*local, 0755); !st) return st;
      continue;
    }
    if (!base::HasPrefix(rel, ".cache/") || CacheMetadataPresent(*local, src)) continue;
    // With nowhere to fetch the file from, the start fails with a typed error that names both the
    // local path and the manifest entry.
    if (base::TrimmedCopy(src.url).empty()) {
      StartModelError e(std::string(kStartModelFileMissing), "AMD OGA cache metadata missing");
      e.WithDetail("path", *local).WithDetail("manifest_file", rel);
      return tl::unexpected(e.ToError());
    }
    const auto& dl = Downloader();
    if (!dl) return base::Err("download AMD OGA cache metadata {}: no downloader", rel);
    // The timeout is set up inside the loop, so each file has its own 120 seconds, derived from
    // the caller's context.
    auto [dctx, cancel] = base::WithTimeout(ctx, kMetadataDownloadTimeout);
    auto st = dl->DownloadWithContext(dctx, base::TrimmedCopy(src.url), *local, src.sha_256, src.file_size.value_or(0));
    if (!st) return base::WrapErr(st.error(), "download AMD OGA cache metadata {}: {}", rel);
  }
  return base::Ok();
}

// Makes sure the library named in the model's config is in place. One that is present and looks
// complete is kept; otherwise a copy is looked for in the runtime's folders, and a typed error is
// returned when none turns up.
base::Status BrindellNPURuntime::prepareAMDOGACustomOpsLibrary(const manifest::ModelXPU* xpu,
                                                               const std::string& model_dir) {
  if (!AMDGateOpen(xpu, model_dir)) return base::Ok();
  const std::string dir = base::TrimmedCopy(model_dir);
  auto name = CustomOpsLibraryName(dir);
  if (!name) return tl::unexpected(name.error());
  if (name->empty()) return base::Ok();
  std::error_code ec;
  const fs::path abs_dir = fs::absolute(dir, ec).lexically_normal();
  if (ec) return base::Err("{}: {}", dir, ec.message());
  fs::path target = fs::path(*name).is_absolute() ? fs::path(*name) : (abs_dir / *name);
  target = target.lexically_normal();
  const fs::path rel = target.lexically_relative(abs_dir);
  // With the model in /m, /m/lib/a.dll gives "lib/a.dll", which is inside, while /x/a.dll gives
  // "../x/a.dll", which is not.
  const bool inside = !rel.empty() && *rel.begin() != "..";
  // A relative name may not climb out of the model folder. An absolute name outside it is
  // accepted, but only if the file is already there, because the copy below is limited to targets
  // inside.
  if (!fs::path(*name).is_absolute() && !inside) {
    return base::Err("custom ops library path escapes model directory: {}", *name);
  }
  if (fs::exists(target, ec) && !fs::is_directory(target, ec) && CustomOpsLibraryLooksComplete(target, *name)) {
    return base::Ok();
  }
  if (inside) {
    const std::string file = fs::path(*name).filename().string();
    std::vector<std::string> files = {file};
    if (base::EqualFold(file, kOnnxCustomOps)) files.emplace_back(kVitisCustomOps);
    std::vector<std::string> folders = {resolveRyzenAIDeploymentDir()};
    if (std::string exe = serverExecutablePath(); !exe.empty()) folders.push_back(fs::path(exe).parent_path());
    folders.push_back(installedRuntimePackagePath());
    folders.push_back((fs::path(RootPath()) / std::string(kNameBrindellNPURuntime)).string());
    // Both file names are tried in one folder before the next folder, so the second choice in an
    // earlier folder beats the exact name in a later one.
    for (const auto& folder : folders) {
      std::string f = base::TrimmedCopy(folder);
      if (f.empty() || f == ".") continue;
      for (const auto& n : files) {
        if (n.empty() || n == ".") continue;
        fs::path candidate = fs::path(f) / n;
        if (!fs::exists(candidate, ec) || fs::is_directory(candidate, ec)) continue;
        if (auto st = base::MakeDirs(target.parent_path(), 0755); !st) return st;
        // The copy takes the target's name whichever candidate was found, so the config needs no
        // change. Overwriting is needed because an incomplete file may already be there.
        fs::copy_file(candidate, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return base::Err("copy {} to {}: {}", candidate.string(), target.string(), ec.message());
        return base::Ok();
      }
    }
  }
  StartModelError e(std::string(kStartRuntimeLibraryMissing), "AMD OGA custom ops library missing");
  e.WithDetail("model_dir", dir).WithDetail("required_library", *name).WithDetail("fallback_library",
                                                                                 std::string(kVitisCustomOps));
  return tl::unexpected(e.ToError());
}

}  // namespace brindell::runtime::brindell_npu_runtime
