// What an audio.cpp server is told about its one model: the parameters
// derived from the model's start options and manifest parameters (family,
// task, mode, backend, device, threads, model file, option maps), and the
// JSON configuration file the server is started with. The launch writes the
// file; the request side derives the same parameters to gate its requests.
// Plain data processing plus one file write.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::audio_cpp {

// A model's parameters; derived per use, never stored.
struct audioCppModelParams {
  std::string Family;  // case kept; may be blank
  std::string Task;    // lower case: "asr", "tts", "vdes", "gen", "music"; may be blank
  std::string Mode;    // lower case: "streaming" or "offline"
  std::string Backend;
  int Device = 0;
  int Threads = 0;
  std::string ModelPath;
  // Set when the model path names a place the model may not use (it is then empty).
  std::string ModelPathRefused;
  base::Json DefaultRequestOptions;  // each an object, or null when absent
  base::Json LoadOptions;
  base::Json SessionOptions;
  base::Json LiveIngest;
};

// Folders besides the model's own install folder where a manifest may point
// an absolute model path (the program's own models and runtimes folders).
struct ModelPathPolicy {
  std::vector<std::string> own_dirs;
};

// Derives the parameters from options (may be null: then from the model's
// parameters alone), the runtime's vendor and the model record. Never fails:
// blank family, task or mode are for the caller to judge.
audioCppModelParams audioCppModelParamsFromModelInfo(const base::Json& options, std::string_view vendor,
                                                     const ModelInfo& model, const ModelPathPolicy& policy = {});

// The requested backend lower-cased when it is set and not "auto"; otherwise
// "hip" for "amd", "cuda" for "nvidia" and "cpu" for anything else.
std::string audioCppBackendForVendor(std::string_view vendor, std::string_view requested);

// The options' integer under key when non-zero, else the parameters' value, else def.
int intParamMerged(const base::Json& options, const base::Json& parameters, std::string_view key, int def);
// The parameters' map under key with the options' entries laid over it; null when empty.
base::Json mapParamMerged(const base::Json& options, const base::Json& parameters, std::string_view key);
// The object under key with trimmed keys, blank ones dropped; null when nothing is left.
base::Json mapParam(const base::Json& m, std::string_view key);

// The configuration file's record, keys in their fixed order.
base::OrderedJson audioCppServerConfigForModel(const std::string& model_name, const audioCppModelParams& params,
                                               int port);

// Writes config to a new, exclusively created file in the system temporary
// folder named "brindell-audiocpp-<safe name>-<random>.json" (two-space JSON,
// <, > and & escaped, final newline) and returns its path; a half-written
// file is removed.
base::Result<std::string> writeAudioCppServerConfig(const std::string& model_name, const base::OrderedJson& config);

// The model name with \ / : * ? " < > | and blanks made "_", leading and
// trailing dots, underscores and hyphens trimmed, "model" when nothing is
// left, cut to 80 bytes.
std::string safeTempName(std::string_view model_name);

}  // namespace brindell::runtime::audio_cpp
