/*
 * Turns a model's manifest parameters into the option list of a sherpa-onnx command line tool.
 * Parsing comes first and stops at the first broken rule; cliArgs then works on the parsed result,
 * resolving each file entry against the model folder and appending the further options and the
 * defaults. File entries pass through resolveSherpaFileArg, which refuses paths that lead out of
 * that folder or do not exist. The argument list helpers at the end serve cliArgs and can also
 * adjust a finished list for a single request. No state is kept between calls.
 */
#include "runtime/sherpa_onnx/params.h"

#include <filesystem>
#include <system_error>

#include "base/text/text.h"
#include "runtime/speech/params.h"

namespace brindell::runtime::sherpa_onnx {

namespace fs = std::filesystem;

namespace {

// Drops every leading dash, so "sid", "-sid" and "--sid" name one option. The result is a view
// into the caller's text and must not outlive it.
std::string_view StripDashes(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return name;
}

// An entry with an empty value counts the same as a missing one.
bool NonEmpty(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  return it != table.end() && !it->second.empty();
}

// True iff path, already clean and absolute, is dir or lies below it.
bool Inside(const fs::path& path, const fs::path& dir) {
  // The comparison goes by path element, not by character, so "/m/ab" is not inside "/m/a".
  // Reaching the end of dir means that all its elements matched.
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

}  // namespace

base::Result<sherpaOnnxModelParams> parseSherpaOnnxModelParams(const ModelInfo& model) {
  const base::Json& p = model.Parameters;
  if (!p.is_object()) return base::Err("sherpa-onnx model {} has no parameters", model.Name);
  sherpaOnnxModelParams out;
  // Lower case is applied before the comparisons below, so "TTS" is accepted as "tts", and later
  // code can compare task exactly.
  out.task = base::ToLower(speech::stringParam(p, "sherpa_task"));
  if (out.task.empty()) return base::Err("sherpa_task is required");
  if (out.task == "tts") {
    if (model.Type != "tts") return base::Err("sherpa_task {} requires model type tts", out.task);
  } else if (out.task == "asr_offline" || out.task == "asr_streaming") {
    if (model.Type != "asr") return base::Err("sherpa_task {} requires model type asr", out.task);
  } else {
    return base::Err("unsupported sherpa_task {}", base::Quote(out.task));
  }
  // 16000 stands in when the manifest gives no rate; an explicit 0 or negative rate is an error
  // and is not replaced.
  out.sample_rate = speech::intParam(p, "sample_rate", 16000);
  if (out.sample_rate <= 0) return base::Err("sample_rate must be positive");
  out.language = speech::stringParam(p, "language");
  out.audio_format = base::ToLower(speech::stringParam(p, "audio_format"));
  if (out.audio_format.empty()) return base::Err("audio_format is required");
  out.provider = speech::stringParam(p, "provider");
  if (out.provider.empty()) out.provider = "cpu";
  auto files = speech::stringMapParam(p, "sherpa_files");
  if (!files || files->empty()) return base::Err("sherpa_files is required");
  out.files = std::move(*files);
  // Further options are optional, unlike the files, so their absence becomes an empty map.
  out.args = speech::stringMapParam(p, "sherpa_args").value_or(std::map<std::string, std::string>{});
  return out;
}

base::Result<std::string> resolveSherpaFileArg(const std::string& model_dir, std::string_view value) {
  std::error_code ec;
  // Normalising "/m/" keeps an empty last element that would match no file in Inside, so the loop
  // below drops it and stops at the root.
  fs::path dir = fs::absolute(model_dir, ec).lexically_normal();
  if (ec) return base::Err("model folder {}: {}", model_dir, ec.message());
  while (!dir.empty() && !dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  std::vector<std::string> out;
  // With the folder "/m", the value "a.txt, b.txt" becomes "/m/a.txt,/m/b.txt". One bad piece
  // fails the whole value.
  for (const std::string& raw : base::Split(value, ",")) {
    std::string piece(base::TrimSpace(raw));
    if (piece.empty()) continue;
    // Manifests are written with either separator.
    piece = base::ReplaceAll(piece, "\\", "/");
    fs::path rel(piece);
    // A manifest names files of the model's own folder only, relative to it
    // or by their full path.
    fs::path joined = (rel.is_absolute() ? rel : dir / rel).lexically_normal();
    // "dict/" ends in an empty file name; its parent is the same folder without the closing slash.
    if (!joined.has_filename()) joined = joined.parent_path();
    if (!Inside(joined, dir)) return base::Err("file path {} is not inside the model folder", piece);
    if (!fs::exists(joined, ec)) {
      // For a path that is simply absent, exists returns false and leaves ec clear, so an error is
      // supplied for the message.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return base::Err("stat {}: {}", joined.string(), ec.message());
    }
    out.push_back(joined.string());
  }
  if (out.empty()) return base::Err("empty file path");
  return base::Join(out, ",");
}

// Asked by cliArgs after a file failed to resolve. It looks only at the manifest's entries: the
// lexicon or dictionary itself is resolved in its own turn and still fails if it is missing.
bool sherpaOnnxModelParams::optionalMissingFile(std::string_view key) const {
  if (task != "tts") return false;
  const std::string name(StripDashes(key));
  static const char* const kDataDirs[] = {"vits-data-dir", "kitten-data-dir", "kokoro-data-dir", "matcha-data-dir",
                                          "zipvoice-data-dir"};
  if (std::find(std::begin(kDataDirs), std::end(kDataDirs), name) == std::end(kDataDirs)) return false;
  if (!NonEmpty(files, name)) return false;
  for (const char* alt :
       {"vits-lexicon", "matcha-lexicon", "kokoro-lexicon", "zipvoice-lexicon", "vits-dict-dir", "kokoro-dict-dir"}) {
    if (NonEmpty(files, alt)) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> sherpaOnnxModelParams::cliArgs(const std::string& model_dir) const {
  std::vector<std::string> out;
  // std::map keeps its keys in byte order.
  for (const auto& [key, value] : files) {
    auto resolved = resolveSherpaFileArg(model_dir, value);
    if (!resolved) {
      if (optionalMissingFile(key)) continue;
      return base::WrapErr(resolved.error(), "required sherpa file {}={} missing: {}", key, value);
    }
    std::string name(StripDashes(key));
    // The rename happens after sorting, so the option keeps the place of its original key.
    if (task == "tts" && name == "kokoro-rule-fsts") name = "tts-rule-fsts";
    out.push_back("--" + name + "=" + *resolved);
  }
  for (const auto& [key, value] : args) out.push_back("--" + std::string(StripDashes(key)) + "=" + value);
  // Both defaults are checked against the finished list, so a manifest entry among the files or
  // the further options prevents a duplicate.
  if (!argExists(out, "provider")) out.push_back("--provider=" + provider);
  if (task != "tts" && !argExists(out, "sample-rate")) out.push_back("--sample-rate=" + std::to_string(sample_rate));
  return out;
}

bool argExists(const std::vector<std::string>& args, std::string_view name) {
  const std::string flag = "--" + std::string(StripDashes(name));
  // The "=" in the prefix keeps "si" from matching "--sid=3".
  for (const auto& a : args) {
    if (base::HasPrefix(a, flag + "=") || a == "--" + std::string(name)) return true;
  }
  return false;
}

// Works on its own copy of the list and returns it. Only the first match changes; a later
// duplicate stays as it is.
std::vector<std::string> setArg(std::vector<std::string> args, std::string_view name, const base::Json& value) {
  const std::string flag = "--" + std::string(StripDashes(name));
  const std::string entry = flag + "=" + speech::paramText(value);
  for (auto& a : args) {
    if (base::HasPrefix(a, flag + "=") || a == flag) {
      a = entry;
      return args;
    }
  }
  args.push_back(entry);
  return args;
}

}  // namespace brindell::runtime::sherpa_onnx
