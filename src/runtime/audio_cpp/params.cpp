/*
 * Works out the settings of an audio.cpp server for one model and writes them as a JSON file.
 * audioCppModelParamsFromModelInfo merges the request's options over the model's parameters and
 * fills gaps from the model's name and type. audioCppServerConfigForModel turns that result into
 * the document, and writeAudioCppServerConfig stores it under a fresh temporary name. A model path
 * that is not allowed is no error here: it is put in ModelPathRefused, which a caller has to look
 * at before using ModelPath.
 */
#include "runtime/audio_cpp/params.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "runtime/contract/media_input.h"
#include "runtime/speech/params.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>

namespace brindell::runtime::audio_cpp {

namespace fs = std::filesystem;
using base::Json;
using speech::firstNonEmpty;
using speech::stringParam;

namespace {

// The first match wins, so the short "ace" is tried last. An unknown name gives "".
std::string FamilyFromName(std::string_view name) {
  const std::string n = base::ToLowerASCII(name);
  if (base::Contains(n, "qwen3") && base::Contains(n, "asr")) return "qwen3_asr";
  if (base::Contains(n, "qwen3") && base::Contains(n, "tts")) return "qwen3_tts";
  if (base::Contains(n, "voxcpm")) return "voxcpm2";
  if (base::Contains(n, "voxtral")) return "voxtral_realtime";
  if (base::Contains(n, "ace")) return "ace_step";
  return "";
}

// The model's type decides; the family counts only when the type is none of the three.
std::string TaskFromType(std::string_view type, std::string_view family) {
  if (type == "asr") return "asr";
  if (type == "tts") return "tts";
  if (type == "audio-generation") return "gen";
  return base::EqualFoldASCII(family, "ace_step") ? "gen" : "";
}

// Compares whole path components, so "/m/ab" is not inside "/m/a". A root with a trailing slash
// ends in an empty component, which counts as matched. An empty root contains everything, so the
// caller must rule it out.
bool Inside(const fs::path& path, const fs::path& root) {
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)unused;
  return root_end == root.end() || (std::next(root_end) == root.end() && root_end->empty());
}

// The model file, joined to the install folder when relative. A relative
// path must not climb out of that folder; an absolute path from the manifest
// must lie in the model's folder or one of the program's own folders.
void ResolveModelPath(const Json& options, const ModelInfo& model, const ModelPathPolicy& policy,
                      audioCppModelParams& p) {
  // Kept apart from the merged value because an absolute path from the options is accepted
  // anywhere, while one from the model's parameters must lie in an allowed folder.
  const std::string from_options = stringParam(options, "audio_cpp_model_path");
  const std::string value =
      firstNonEmpty({from_options, stringParam(model.Parameters, "audio_cpp_model_path"),
                     stringParam(model.Parameters, "maingguf")});
  if (value.empty()) {
    // With no file named, the model is the install folder itself.
    p.ModelPath = model.InstallPath;
    return;
  }
  fs::path given(value);
  if (given.is_absolute()) {
    std::vector<std::string> allowed = policy.own_dirs;
    allowed.push_back(model.InstallPath);
    if (!from_options.empty() || PathInsideDirs(value, allowed)) {
      p.ModelPath = value;
    } else {
      p.ModelPathRefused = value;
    }
    return;
  }
  const fs::path root = fs::path(model.InstallPath).lexically_normal();
  // Normalised before the check, so that ".." cannot hide in the middle: "/m/a" joined with
  // "../b/x" is "/m/b/x" and is refused. Backslashes are turned first, so "..\b" is seen as
  // climbing too.
  const fs::path joined = (root / fs::path(base::ReplaceAll(value, "\\", "/"))).lexically_normal();
  if (model.InstallPath.empty() || !Inside(joined, root)) {
    p.ModelPathRefused = value;
    return;
  }
  p.ModelPath = joined.string();
}

}  // namespace

// An explicit request wins and is passed on in lower case, whatever it says; blank and "auto"
// leave the choice to the vendor, with "cpu" for any vendor not listed.
std::string audioCppBackendForVendor(std::string_view vendor, std::string_view requested) {
  std::string b = base::ToLowerASCII(base::TrimSpace(requested));
  if (!b.empty() && b != "auto") return b;
  if (vendor == "amd") return "hip";
  if (vendor == "nvidia") return "cuda";
  return "cpu";
}

// A 0 in options counts as not given and lets parameters decide; def applies when parameters has
// no value either.
int intParamMerged(const Json& options, const Json& parameters, std::string_view key, int def) {
  auto narrow = [](std::int64_t v) {
    // Clamps instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  if (int v = narrow(speech::intParam(options, key, 0)); v != 0) return v;
  return narrow(speech::intParam(parameters, key, def));
}

// Null stands for a missing key, a value that is no object and an object with no usable keys
// alike, so callers test for one thing.
Json mapParam(const Json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(std::string(key));
  if (it == m.end() || !it->is_object()) return nullptr;
  Json out = Json::object();
  for (auto e = it->begin(); e != it->end(); ++e) {
    std::string k(base::TrimSpace(e.key()));
    // Blank keys are dropped; if two keys become equal by trimming, the one visited last stays.
    if (!k.empty()) out[k] = e.value();
  }
  if (out.empty()) return nullptr;
  return out;
}

// Merges key by key, one level deep: {"a":1,"b":2} under {"b":3} gives {"a":1,"b":3}, while a
// nested object is replaced whole.
Json mapParamMerged(const Json& options, const Json& parameters, std::string_view key) {
  Json out = mapParam(parameters, key);
  Json over = mapParam(options, key);
  if (out.is_null()) out = Json::object();
  if (over.is_object()) {
    for (auto e = over.begin(); e != over.end(); ++e) out[e.key()] = e.value();
  }
  if (out.empty()) return nullptr;
  return out;
}

// Family, task and mode must be filled in this order, as each default reads the one before. A
// model named "Qwen3-ASR" of type "asr" with no settings gets qwen3_asr, asr and streaming.
audioCppModelParams audioCppModelParamsFromModelInfo(const Json& options, std::string_view vendor,
                                                     const ModelInfo& model, const ModelPathPolicy& policy) {
  const Json& params = model.Parameters;
  auto text = [&](std::string_view key) { return firstNonEmpty({stringParam(options, key), stringParam(params, key)}); };
  audioCppModelParams p;
  p.Family = text("audio_cpp_family");
  if (p.Family.empty()) p.Family = FamilyFromName(model.Name);
  p.Task = base::ToLowerASCII(text("audio_cpp_task"));
  if (p.Task.empty()) p.Task = TaskFromType(model.Type, p.Family);
  p.Mode = base::ToLowerASCII(text("audio_cpp_mode"));
  if (p.Mode.empty()) p.Mode = (p.Task == "asr" || p.Task == "tts") ? "streaming" : "offline";
  ResolveModelPath(options, model, policy, p);
  p.Backend = audioCppBackendForVendor(vendor, text("backend"));
  p.Device = intParamMerged(options, params, "device", 0);
  p.Threads = intParamMerged(options, params, "threads", 1);
  p.DefaultRequestOptions = mapParamMerged(options, params, "audio_cpp_default_request_options");
  p.LoadOptions = mapParamMerged(options, params, "audio_cpp_load_options");
  p.SessionOptions = mapParamMerged(options, params, "audio_cpp_session_options");
  p.LiveIngest = mapParamMerged(options, params, "audio_cpp_live_ingest");
  return p;
}

base::OrderedJson audioCppServerConfigForModel(const std::string& model_name, const audioCppModelParams& params,
                                               int port) {
  base::OrderedJson entry = base::OrderedJson::object();
  entry["id"] = model_name;
  entry["family"] = params.Family;
  entry["path"] = params.ModelPath;
  entry["task"] = params.Task;
  entry["mode"] = params.Mode;
  // Objects of Json come out with their keys sorted.
  auto put_map = [&](const char* key, const Json& m) {
    // The trip through text converts the sorted Json into OrderedJson. Empty maps are left out of
    // the entry.
    if (m.is_object() && !m.empty()) entry[key] = base::OrderedJson::parse(m.dump());
  };
  put_map("default_request_options", params.DefaultRequestOptions);
  put_map("load_options", params.LoadOptions);
  put_map("session_options", params.SessionOptions);
  put_map("live_ingest", params.LiveIngest);

  base::OrderedJson c = base::OrderedJson::object();
  c["host"] = "127.0.0.1";
  c["port"] = port;
  c["backend"] = params.Backend;
  // Zero means not set for both numbers, so the key is omitted and the server's own default
  // applies.
  if (params.Device != 0) c["device"] = params.Device;
  if (params.Threads != 0) c["threads"] = params.Threads;
  c["lazy_load"] = true;
  c["busy_timeout_ms"] = 0;
  // These limits belong to the whole server and are written just for streaming recognition; the
  // map of the same name above belongs to the model entry.
  if (params.Task == "asr" && params.Mode == "streaming") {
    base::OrderedJson live = base::OrderedJson::object();
    live["idle_timeout_ms"] = 30000;
    live["total_timeout_ms"] = 600000;
    // 512 MiB for the whole body and 8 MiB for one chunk.
    live["max_body_bytes"] = std::int64_t{536870912};
    live["max_chunk_bytes"] = std::int64_t{8388608};
    live["send_timeout_ms"] = 30000;
    c["live_ingest"] = std::move(live);
  }
  // 2 GiB is one more than a 32-bit int can hold, hence the explicit 64-bit type.
  c["max_request_body_bytes"] = std::int64_t{2147483648};
  c["models"] = base::OrderedJson::array({std::move(entry)});
  return c;
}

// Makes a model name usable as part of a file name: "my/model:v1." becomes "my_model_v1." and then
// loses the final dot. A name made of separators alone, such as "...", becomes "model".
std::string safeTempName(std::string_view model_name) {
  std::string s(model_name);
  for (char& c : s) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ' ':
        c = '_';
        break;
      default:
        break;
    }
  }
  const auto trim = [](char c) { return c == '.' || c == '_' || c == '-'; };
  std::size_t b = 0, e = s.size();
  while (b < e && trim(s[b])) ++b;
  while (e > b && trim(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return "model";
  // Keeps the complete file name, with its prefix, number and suffix, well below the usual limit
  // of 255 bytes.
  return std::string(base::TruncateBytes(s, 80));
}

// On success the file stays on disk and its path is returned, so removing it is up to the caller.
base::Result<std::string> writeAudioCppServerConfig(const std::string& model_name, const base::OrderedJson& config) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return base::Err("create audio.cpp server config: {}", ec.message());
  const std::string prefix = "brindell-audiocpp-" + safeTempName(model_name) + "-";
  std::random_device rd;
  std::mt19937_64 rng((std::uint64_t{rd()} << 32) ^ rd());
  fs::path path;
  int fd = -1;
  // Another number is tried only when the name is taken; any other open error ends the search at
  // once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = dir / (prefix + std::to_string(rng() % 10000000000ULL) + ".json");
    // O_EXCL makes creation fail on an existing name, even a link, so no other file is
    // overwritten. Mode 0600 keeps the settings readable by the owner alone.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Err(base::ErrnoError("open " + path.string(), errno));
  }
  if (fd < 0) return base::Err("create audio.cpp server config: no free file name in {}", dir.string());
  std::string text = base::EncodeJSON(config, base::EncodeOptions{.indent = 2, .escape_html = true}) + "\n";
  base::Status st = base::WriteAll(fd, text);
  // Closed whether or not the write worked; a close error counts only if there was no write error
  // before it.
  const int closed = ::close(fd);
  if (st && closed != 0) st = base::Err(base::ErrnoError("close " + path.string(), errno));
  if (!st) {
    // No half-written file is left behind. Passing ec keeps a failed removal from throwing and
    // hiding the real error.
    fs::remove(path, ec);
    return tl::unexpected(st.error());
  }
  return path.string();
}

}  // namespace brindell::runtime::audio_cpp
