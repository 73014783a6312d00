// The request side of the sherpa-onnx kind: each transcription or synthesis
// runs one tool of the package with the model's options and a file, and
// live recognition is handed to the streaming model's own server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "platform/process/process.h"
#include "runtime/sherpa_onnx/output.h"
#include "runtime/sherpa_onnx/runtime.h"
#include "runtime/speech/audio_input.h"
#include "runtime/speech/params.h"

namespace brindell::runtime::sherpa_onnx {

namespace fs = std::filesystem;
using base::Json;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a measured duration.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The temporary file a synthesis writes to; deleted when dropped.
class TempWAV {
 public:
  TempWAV() = default;
  explicit TempWAV(std::string path) : path_(std::move(path)) {}
  // A moved-from string may still hold its text, so the source is cleared; otherwise its
  // destructor could delete the file that the new owner still needs.
  TempWAV(TempWAV&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempWAV(const TempWAV&) = delete;
  TempWAV& operator=(const TempWAV&) = delete;
  TempWAV& operator=(TempWAV&&) = delete;
  ~TempWAV() {
    // An empty path marks an object that owns no file.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new, empty "brindell-sherpa-tts-<random>.wav" in the temporary folder,
// created exclusively so that two requests never share one.
base::Result<TempWAV> CreateTempWAV() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return base::Err("temporary folder: {}", ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Eight bytes are exactly what n takes; memcpy avoids reading the string's buffer through a
    // wrongly aligned pointer.
    std::string random = base::RandomBytes(8);
    std::uint64_t n = 0;
    std::memcpy(&n, random.data(), sizeof n);
    std::string path = (dir / ("brindell-sherpa-tts-" + std::to_string(n) + ".wav")).string();
    // O_EXCL makes the open fail if the name is taken, and mode 0600 leaves the file to its owner.
    // The descriptor is not needed further, because the tool gets the path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return TempWAV(path);
    }
    // Only a taken name is worth another attempt; a missing folder or a full disk would fail the
    // same way each time.
    if (errno != EEXIST) return base::Err("create temporary file in {}: {}", dir.string(), std::strerror(errno));
  }
  return base::Err("create temporary file in {}: no free name", dir.string());
}

// A speaker that names a speaker id: an optional sign and decimal digits,
// nothing around them.
std::optional<std::int64_t> SpeakerID(const std::string& speaker) {
  if (speaker.empty()) return std::nullopt;
  std::size_t i = speaker[0] == '+' || speaker[0] == '-' ? 1 : 0;
  // A lone sign or any other character makes it a name and not an id: "-" and "zh-1" both give
  // nullopt, while "12" goes on to be parsed.
  if (i == speaker.size() || speaker.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
  return base::ParseInt<std::int64_t>(speaker);
}

}  // namespace

// Looks the model up by name and reads its parameters afresh. It is the first step of each
// request, and a model that is not loaded fails here before any file or process is made.
base::Result<std::pair<ModelInfo, sherpaOnnxModelParams>> SherpaOnnxRuntime::modelForRequest(const std::string& name) {
  // The entry is returned by value, so parsing runs after Read has finished and holds no reference
  // into the map.
  auto found = servers_.Read([&](const auto& map) -> std::optional<ModelInfo> {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second.entry;
  });
  if (!found) return base::Err("model {} not loaded in sherpa-onnx runtime", name);
  ModelInfo model = std::move(*found);
  auto params = parseSherpaOnnxModelParams(model);
  if (!params) return base::Err(params.error());
  return std::make_pair(std::move(model), std::move(*params));
}

// Returns standard output only. The tool runs in its own folder, so callers must hand over
// absolute file paths.
base::Result<std::string> SherpaOnnxRuntime::runSherpaCommand(const base::Context& ctx, const std::string& executable,
                                                              const std::vector<std::string>& args) {
  const std::string dir = fs::path(executable).parent_path().string();
  platform::CommandOptions opts;
  opts.env = sherpaToolEnv(dir);
  opts.dir = dir;
  const std::string tool = fs::path(executable).filename().string();
  // The run is its own job: an ended context kills the tool and what it started.
  auto fail = [&tool](const base::Error& cause, std::string_view stderr_text) {
    // The cause is attached as well as written into the text, so a caller can still examine the
    // original error.
    return base::Err(
        base::Error(fmt::format("{} failed: {}: {}", tool, cause.message(), stderr_text)).WithCause(cause));
  };
  auto r = platform::RunCommand(ctx, executable, args, opts);
  if (!r) return fail(r.error(), "");
  // The tool started but ended badly; here its error output is known and goes into the message,
  // unlike the failure above.
  if (!r->status.Success()) return fail(base::Error(r->status.String()), base::TrimSpace(r->error_output));
  // On success the error output is just logged, which keeps it out of the text that
  // parseSherpaTextOutput reads.
  if (!r->error_output.empty()) logr().Debug("sherpa-onnx stderr", {{"text", r->error_output}});
  return r->output;
}

// The port goes unused: even a streaming model transcribes a file through a command line tool and
// not through its server.
base::Result<ASRResult> SherpaOnnxRuntime::Transcribe(const base::Context& ctx, int, const ASRParams& params) {
  auto m = modelForRequest(params.Model);
  if (!m) return base::Err(m.error());
  auto& [model, p] = *m;
  std::string_view tool;
  if (p.task == "asr_offline") {
    tool = kOfflineASRTool;
  } else if (p.task == "asr_streaming") {
    tool = kStreamingASRTool;
  } else {
    return base::Err("model {} is not an ASR model", params.Model);
  }
  auto exe = findExecutable(tool);
  if (!exe) return base::Err(exe.error());
  speech::AudioInputTrust trust;
  trust.caller = params.Caller;
  trust.own_dirs = {ModelsDir(), RootPath()};
  // A temporary copy goes on every way out with audio.
  auto audio = speech::materializeAudioInput(ctx, params.Audio, trust);
  if (!audio) return base::Err(audio.error());
  // audio stays in scope until the function returns, since a temporary copy has to outlast the
  // tool's run.
  auto args = p.cliArgs(model.InstallPath);
  if (!args) return base::Err(args.error());
  // The file comes after the end of the options, so that no name is read as one.
  std::error_code ec;
  // A relative path would be looked up in the tool's folder, where runSherpaCommand starts it. If
  // no absolute form can be made, the path goes on as it is.
  fs::path file = fs::absolute(audio->path(), ec);
  args->push_back("--");
  args->push_back(ec ? audio->path() : file.string());
  const auto start = Clock::now();
  auto out = runSherpaCommand(ctx, *exe, *args);
  if (!out) return base::Err(out.error());
  ASRResult result;
  result.Text = parseSherpaTextOutput(*out);
  // Covers the whole tool run including its start, but not fetching the audio.
  result.InferenceTime = SecondsSince(start);
  // The language of the request goes before that of the manifest.
  result.Language = speech::firstNonEmpty({params.Language, p.language});
  return result;
}

// The shared path of both synthesis calls: the tool writes a temporary file, which is read into
// memory and deleted on return.
base::Result<SherpaOnnxRuntime::WAV> SherpaOnnxRuntime::synthesizeToBytes(const base::Context& ctx,
                                                                          const TTSParams& params) {
  auto m = modelForRequest(params.Model);
  if (!m) return base::Err(m.error());
  auto& [model, p] = *m;
  if (p.task != "tts") return base::Err("model {} is not a TTS model", params.Model);
  auto exe = findExecutable(kTTSTool);
  if (!exe) return base::Err(exe.error());
  // Created before the tool starts to reserve the name. From here on each return deletes it,
  // errors included.
  auto wav = CreateTempWAV();
  if (!wav) return base::Err(wav.error());
  auto args = p.cliArgs(model.InstallPath);
  if (!args) return base::Err(args.error());
  // A speed in the manifest wins over the request. Without one, a request speed of 0 or below
  // becomes 1.
  if (!argExists(*args, "speed")) {
    double speed = params.Speed > 0 ? params.Speed : 1;
    args->push_back("--speed=" + speech::paramText(Json(speed)));
  }
  // Here the request wins: speaker "5" replaces a manifest's "--sid=3", while a speaker that is no
  // number leaves it alone.
  if (auto sid = SpeakerID(params.Speaker)) *args = setArg(std::move(*args), "sid", Json(*sid));
  std::string text = normalizeSherpaTTSText(params.Text);
  // Checked after normalising, so a text of nothing but line breaks is refused as well.
  if (text.empty()) return base::Err("text is required");
  args->push_back("--output-filename=" + wav->path());
  // The text comes after the end of the options: a text that begins with
  // "-" is spoken, not read as an option.
  args->push_back("--");
  args->push_back(text);
  const auto start = Clock::now();
  // The tool's standard output is dropped, because the audio arrives through the file.
  if (auto out = runSherpaCommand(ctx, *exe, *args); !out) return base::Err(out.error());
  // What the engine wrote is read within the bound every audio file keeps.
  auto bytes = base::ReadFile(wav->path(), speech::kMaxAudioFileBytes);
  if (!bytes) return base::Err(bytes.error());
  // The rate is the one from the manifest; it is not read from the WAV data.
  return WAV{std::move(*bytes), p.sample_rate, SecondsSince(start)};
}

base::Result<TTSResult> SherpaOnnxRuntime::Synthesize(const base::Context& ctx, int, const TTSParams& params) {
  auto wav = synthesizeToBytes(ctx, params);
  if (!wav) return base::Err(wav.error());
  TTSResult out;
  // The audio travels inside the result itself, so nothing refers to the temporary file, which is
  // gone by now. Base64 makes it about a third larger.
  out.AudioURL = "data:audio/wav;base64," + base::Base64Encode(wav->bytes);
  out.SampleRate = static_cast<int>(wav->sample_rate);
  out.InferenceTime = wav->seconds;
  return out;
}

// The audio is complete before the single write, so a failed synthesis leaves out untouched. The
// returned string is the content type.
base::Result<std::string> SherpaOnnxRuntime::StreamSynthesize(const base::Context& ctx, int, const TTSParams& params,
                                                              ByteWriter& out) {
  auto wav = synthesizeToBytes(ctx, params);
  if (!wav) return base::Err(wav.error());
  if (auto st = out.Write(wav->bytes); !st) return base::Err(st.error());
  return std::string("audio/wav");
}

// Only builds the address from the given port. It neither connects nor checks that the server
// answers, but it does require a loaded model with the streaming task.
base::Result<TranscriptionStreamEndpoint> SherpaOnnxRuntime::TranscriptionStreamURL(const base::Context&, int port,
                                                                                    const ASRParams& params) {
  auto m = modelForRequest(params.Model);
  if (!m) return base::Err(m.error());
  if (m->second.task != "asr_streaming") return base::Err("model {} does not support streaming ASR", params.Model);
  TranscriptionStreamEndpoint out;
  out.URL = "ws://127.0.0.1:" + std::to_string(port) + "/";
  return out;
}

base::Result<AudioInfo> SherpaOnnxRuntime::GetAudioInfo(const base::Context&, int) {
  // A set, so a language shared by several models is listed once, in sorted order. A value such as
  // "zh,en" stays one entry.
  std::set<std::string> languages;
  servers_.Read([&](const auto& map) {
    for (const auto& [name, slot] : map) {
      // A model whose parameters cannot be read is passed over and does not fail the whole query.
      auto p = parseSherpaOnnxModelParams(slot.entry);
      if (p && !p->language.empty()) languages.insert(p->language);
    }
  });
  AudioInfo info;
  info.TTSLanguages.assign(languages.begin(), languages.end());
  // Both lists are the same, whatever the task of the models the languages came from.
  info.ASRLanguages = info.TTSLanguages;
  return info;
}

}  // namespace brindell::runtime::sherpa_onnx
