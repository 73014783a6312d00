/*
 * Turns start options into a server command line in two steps that must run in order.
 * ResolveSDCppModelFiles settles the diffusion model, from the options or by searching the folder,
 * and stores its full path and the options to record in an SDCppLaunch. BuildSDCppArgs then takes
 * that object, prepares the LoRA folder and writes the arguments, checking each named companion
 * file on disk before its flag is added. Failures come back as start errors with the path
 * concerned in their details.
 */
#include "runtime/sd_cpp/launch.h"

#include "base/file.h"
#include "base/text/text.h"
#include "runtime/server/start_error.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <utility>

namespace brindell::runtime::sd_cpp {

namespace fs = std::filesystem;

namespace {

base::Error FileError(std::string message, const std::string& path) {
  StartModelError e{std::string(kStartModelFileMissing), std::move(message)};
  e.WithDetail("path", path);
  return e.ToError();
}

// Only a path that is certainly absent stops a start; an unreadable one lets it go on.
bool FileMissing(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return st.type() == fs::file_type::not_found;
}

// On POSIX a backslash is an ordinary name character, so this has to run before the text becomes
// an fs::path; otherwise "sub\x.gguf" would be one file name, not a file in "sub".
std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A value GetString does not give reads as empty text, so callers need to test only for emptiness.
std::string OptionText(const base::Json& options, const char* key) {
  auto v = base::GetString(options, key);
  return v ? *v : std::string();
}

}  // namespace

std::string resolveSDCppModelFileOption(std::string_view value, const std::string& mapped_dir) {
  std::string text(base::TrimSpace(value));
  if (text.empty()) return "";
  fs::path p = fs::path(Slashes(text)).lexically_normal();
  if (p.is_absolute()) return p.string();
  return (fs::path(mapped_dir) / p).lexically_normal().string();
}

std::string autoDiscoverSDCppDiffusionModel(const std::string& mapped_dir, const logger::Logger* log) {
  // Order is priority: telling names come first and the two catch-alls last. With
  // "diffusion_pytorch_model.safetensors" and "z_image_turbo-Q4_K.gguf" both present, the first
  // wins, as it fits the second pattern and the other only the third. Matching is case-sensitive.
  static constexpr const char* kPatterns[] = {
      "*diffusion*.gguf",      "*diffusion*.safetensors", "*z_image*.gguf",         "*z-image*.gguf",
      "*zimage*.gguf",         "*z_image*.safetensors",   "*z-image*.safetensors", "*zimage*.safetensors",
      "*.safetensors",         "*.gguf"};
  // Looked for anywhere in the lower-cased name, even when a telling pattern fits:
  // "qwen_diffusion.gguf" is skipped and has to be named in the options.
  static constexpr const char* kExcluded[] = {"qwen", "llm", "clip", "vae", "t5", "encoder"};
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable or absent folder yields no names, and so "" rather than an exception; an error
  // midway ends the listing with the names read so far.
  for (fs::directory_iterator it(mapped_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the same folder give the same choice at each
  // start.
  std::sort(names.begin(), names.end());
  for (const char* pattern : kPatterns) {
    for (const std::string& name : names) {
      if (fnmatch(pattern, name.c_str(), 0) != 0) continue;
      std::string lower = base::ToLowerASCII(name);
      bool excluded = std::any_of(std::begin(kExcluded), std::end(kExcluded),
                                  [&](const char* w) { return lower.find(w) != std::string::npos; });
      if (excluded) continue;
      std::string path = (fs::path(mapped_dir) / name).string();
      if (log) log->Info("Auto-discovered diffusion model", {{"path", path}});
      return path;
    }
  }
  return "";
}

std::string sdCppModelOptionForRecordWithMappedPath(const std::string& model_dir, const std::string& mapped_dir,
                                                    const std::string& chosen) {
  std::string path(base::TrimSpace(chosen));
  if (path.empty()) return "";
  // Gives "" when the file is not inside dir, so the caller can try the next folder. The
  // comparison is on path text alone: links are not followed and the file need not exist.
  auto relative_to = [&](const std::string& dir) -> std::string {
    if (dir.empty()) return "";
    std::error_code ec;
    fs::path base_dir = fs::absolute(dir, ec).lexically_normal();
    if (ec) return "";
    fs::path file = fs::absolute(path, ec).lexically_normal();
    if (ec) return "";
    fs::path rel = file.lexically_relative(base_dir);
    std::string r = rel.string();
    // For the folder /m, "/m/sub/x.gguf" gives "sub/x.gguf", while "/opt/b.gguf" gives
    // "../opt/b.gguf" and is refused. Testing for "../" with its slash still admits a name such as
    // "..x.gguf".
    if (r.empty() || r == "." || r == ".." || base::HasPrefix(r, "../")) return "";
    return Slashes(r);
  };
  if (std::string r = relative_to(mapped_dir); !r.empty()) return r;
  if (std::string r = relative_to(model_dir); !r.empty()) return r;
  return Slashes(fs::path(path).lexically_normal().string());
}

base::Status appendRequiredSDCppModelFileParam(std::vector<std::string>& args, std::string_view flag,
                                               const std::string& path) {
  if (base::TrimSpace(path).empty()) return base::Ok();
  std::string name(flag);
  // Drops a single dash, so "--vae" reads "-vae model not found"; the tests hold this text.
  if (base::HasPrefix(name, "-")) name.erase(0, 1);
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // Must come before the general test of ec, since an absent file may set ec as well and would
  // then be reported as inaccessible.
  if (st.type() == fs::file_type::not_found || (ec && ec == std::errc::no_such_file_or_directory)) {
    StartModelError e{std::string(kStartModelFileMissing), name + " model not found"};
    e.WithDetail("path", path).WithDetail("flag", std::string(flag));
    return base::Err(e.ToError());
  }
  if (ec) {
    StartModelError e{std::string(kStartModelFileMissing), "failed to access " + name + " model"};
    e.WithCause(base::Error(ec.message())).WithDetail("path", path).WithDetail("flag", std::string(flag));
    return base::Err(e.ToError());
  }
  args.emplace_back(flag);
  args.push_back(path);
  return base::Ok();
}

base::Result<SDCppLaunch> ResolveSDCppModelFiles(const std::string& model_dir, const std::string& mapped_dir,
                                                 const base::Json& options, const logger::Logger* log) {
  SDCppLaunch out;
  // Options that are not an object become an empty one, so the result can be written to by key
  // below.
  out.options = options.is_object() ? options : base::Json::object();
  const base::Json& opts = out.options;

  std::string label(base::TrimSpace(OptionText(opts, "_diffusion_model_source")));
  if (label.empty()) label = "auto_discovery";
  std::string diffusion;
  if (std::string given = OptionText(opts, "diffusion_model"); !base::TrimSpace(given).empty()) {
    diffusion = resolveSDCppModelFileOption(given, mapped_dir);
    // A named model is never labelled as discovered; a label other than "auto_discovery" given by
    // the caller is kept.
    if (label == "auto_discovery") label = "manifest";
  }

  if (!diffusion.empty()) {
    if (FileMissing(diffusion)) return base::Err(FileError("diffusion model not found", diffusion));
  } else {
    diffusion = autoDiscoverSDCppDiffusionModel(mapped_dir, log);
    if (diffusion.empty()) {
      StartModelError e{std::string(kStartModelFileMissing), "no diffusion model found"};
      e.WithDetail("model_path", mapped_dir);
      return base::Err(e.ToError());
    }
    // Discovery looks at names only, so a dangling link or a file removed since then is caught
    // here.
    if (FileMissing(diffusion)) return base::Err(FileError("diffusion model not found", diffusion));
  }
  out.options["diffusion_model"] = sdCppModelOptionForRecordWithMappedPath(model_dir, mapped_dir, diffusion);
  // opts refers to this same object, so the label has to be read before the key is erased.
  out.options.erase("_diffusion_model_source");
  if (log) log->Info("Resolved diffusion model", {{"diffusion_model_source", label}, {"diffusion_model", diffusion}});
  out.diffusion_model = diffusion;
  out.source = label;
  return out;
}

base::Status BuildSDCppArgs(SDCppLaunch& out, const std::string& mapped_dir, int port, const base::Json& options) {
  const base::Json& opts = options;
  const std::string vae = resolveSDCppModelFileOption(OptionText(opts, "vae"), mapped_dir);
  const std::string llm = resolveSDCppModelFileOption(OptionText(opts, "llm"), mapped_dir);
  const std::string clip_l = resolveSDCppModelFileOption(OptionText(opts, "clip_l"), mapped_dir);
  const std::string clip_g = resolveSDCppModelFileOption(OptionText(opts, "clip_g"), mapped_dir);
  const std::string t5xxl = resolveSDCppModelFileOption(OptionText(opts, "t5xxl"), mapped_dir);
  out.lora_dir = (fs::path(mapped_dir) / "loras").string();
  if (auto st = base::MakeDirs(out.lora_dir); !st) {
    StartModelError e{std::string(kStartModelPathMissing), "failed to prepare lora directory"};
    e.WithCause(st.error()).WithDetail("path", out.lora_dir);
    return base::Err(e.ToError());
  }

  std::vector<std::string>& a = out.args;
  // Assigning replaces earlier arguments, so a second call does not add to the first. The server
  // listens on loopback only.
  a = {"--diffusion-model", out.diffusion_model, "-l", "127.0.0.1", "--listen-port", std::to_string(port), "-v",
       "--lora-model-dir", out.lora_dir};
  for (auto [flag, path] : std::initializer_list<std::pair<const char*, const std::string*>>{{"--vae", &vae},
                            {"--llm", &llm},
                            {"--clip_l", &clip_l},
                            {"--clip_g", &clip_g},
                            {"--t5xxl", &t5xxl}}) {
    if (auto st = appendRequiredSDCppModelFileParam(a, flag, *path); !st) return st;
  }
  auto flag_if = [&](const char* key, const char* flag) {
    if (base::GetBool(opts, key).value_or(false)) a.emplace_back(flag);
  };
  // Presence decides, not the value: a given 0 is still passed on.
  auto integer = [&](const char* key, const char* flag) {
    if (auto v = base::GetInt(opts, key)) {
      a.emplace_back(flag);
      a.push_back(std::to_string(*v));
    }
  };
  // One decimal place, rounded: 1 becomes "1.0" and 1.26 becomes "1.3".
  auto decimal = [&](const char* key, const char* flag) {
    if (auto v = base::GetNumber(opts, key)) {
      a.emplace_back(flag);
      a.push_back(fmt::format("{:.1f}", *v));
    }
  };
  // Passed on untrimmed; only an empty value is left out.
  auto text = [&](const char* key, const char* flag) {
    if (std::string v = OptionText(opts, key); !v.empty()) {
      a.emplace_back(flag);
      a.push_back(std::move(v));
    }
  };
  flag_if("diffusion_fa", "--diffusion-fa");
  integer("height", "-H");
  integer("width", "-W");
  decimal("cfg_scale", "--cfg-scale");
  integer("steps", "--steps");
  text("sampling_method", "--sampling-method");
  decimal("flow_shift", "--flow-shift");
  flag_if("offload_to_cpu", "--offload-to-cpu");
  flag_if("vae_on_cpu", "--vae-on-cpu");
  flag_if("clip_on_cpu", "--clip-on-cpu");
  text("cache_mode", "--cache-mode");
  text("cache_option", "--cache-option");
  flag_if("verbose", "--verbose");
  flag_if("qwen_image_zero_cond_t", "--qwen-image-zero-cond-t");
  return base::Ok();
}

}  // namespace brindell::runtime::sd_cpp
