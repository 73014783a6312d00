// What a sherpa-onnx model is and how its tools are called: the manifest's
// "parameters" object read into sherpaOnnxModelParams (task, sample rate,
// language, provider, the model files by option name and further options),
// and the tools' option list built from it. The runtime reads the
// parameters afresh at every start and request; nothing here keeps state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

namespace brindell::runtime::sherpa_onnx {

struct sherpaOnnxModelParams {
  std::string task;  // "tts", "asr_offline" or "asr_streaming"
  std::int64_t sample_rate = 16000;
  std::string language;
  std::string audio_format;
  std::string provider;
  std::map<std::string, std::string> files;  // option name -> paths joined by ","
  std::map<std::string, std::string> args;   // option name -> value

  // The tools' options: the resolved files and the further options, each in
  // byte order of their names, then "--provider" and (recognition only)
  // "--sample-rate" unless given already. Fails on a required file that
  // cannot be resolved inside model_dir.
  base::Result<std::vector<std::string>> cliArgs(const std::string& model_dir) const;
  // True iff the file option key may be missing: a speech model's phoneme
  // data folder when the model has a lexicon or a dictionary folder.
  bool optionalMissingFile(std::string_view key) const;
};

// Reads and checks model.Parameters against model.Type.
base::Result<sherpaOnnxModelParams> parseSherpaOnnxModelParams(const ModelInfo& model);

// The paths of value (split at ","; blank pieces skipped), each joined to
// model_dir, which must exist and stay inside model_dir; joined again by ",".
base::Result<std::string> resolveSherpaFileArg(const std::string& model_dir, std::string_view value);

// True iff args holds "--<name>=..." or "--<name>" (leading dashes of name dropped).
bool argExists(const std::vector<std::string>& args, std::string_view name);

// Replaces the first "--<name>=..." or "--<name>" of args with
// "--<name>=<value as text>", or appends it.
std::vector<std::string> setArg(std::vector<std::string> args, std::string_view name, const base::Json& value);

}  // namespace brindell::runtime::sherpa_onnx
