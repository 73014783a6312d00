/*
 * Turns the raw flag texts of commands into checked values, and returns every refusal as an error
 * instead of printing it. The model start input is built up key by key in one ordered JSON object,
 * and the first bad flag ends the build. For audio, a named path is only checked for existence,
 * while "-" is drained into a fresh temporary file whose removal travels back to the caller inside
 * the result. From then on the caller owns that file and has to run the cleanup or hand the duty
 * on.
 */
#include "skillcontrol/command/inputs.h"

#include "base/file.h"
#include "base/text/text.h"
#include "skillcontrol/audio_input.h"
#include "skillcontrol/command/output.h"
#include "skillcontrol/service/sandbox_caller.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace brindell::skillcontrol {
namespace {

// PutObject turns away null and objects before it calls this, so only numbers reach the last line.
// Called earlier, a null would be reported as a number.
const char* KindOf(const base::OrderedJson& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

// The trimmed text as a JSON object for key, named by flag in the messages.
base::Status PutObject(base::OrderedJson& input, const char* key, const char* flag, std::string_view text) {
  auto parsed = base::ParseOrderedJSON(base::TrimSpace(text));
  if (!parsed) return base::Err("{} must be a JSON object: {}", flag, parsed.error().message());
  if (parsed->is_null()) return base::Err("{} must be a JSON object", flag);
  if (!parsed->is_object()) return base::Err("{} must be a JSON object: cannot read {} as an object", flag, KindOf(*parsed));
  input[key] = std::move(*parsed);
  return base::Ok();
}

// Reads fd to its end into out.
base::Status ReadAllFd(int fd, std::string& out, std::string_view what) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return base::Ok();
    if (n < 0) {
      // A signal that interrupts the read before any byte arrived is no failure, so the read is
      // simply tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError(fmt::format("read {}", what), errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Copies fd to its end into the file out, at most limit bytes.
base::Status CopyFd(int in, int out, std::uint64_t limit) {
  char buf[1 << 16];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return base::Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError("read /dev/stdin", errno));
    }
    total += static_cast<std::uint64_t>(n);
    // Checked before the chunk is written, so out never holds more than limit bytes. Exactly limit
    // bytes pass: with a limit of 100, reads of 60 and 40 are copied, and one further byte makes
    // 101 and is refused.
    if (total > limit) return base::Err("standard input is larger than {} bytes", limit);
    // write may take only part of a chunk. If 40000 of 65536 bytes go out, the next round starts
    // at buf + 40000 with the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return tl::unexpected(base::ErrnoError("write temporary audio input", errno));
      done += w;
    }
  }
}

}  // namespace

base::Result<base::OrderedJson> buildStartModelInput(std::string_view model, std::string_view engine,
                                                     std::string_view variant, std::string_view llamacpp_json,
                                                     std::string_view audio_json) {
  const std::string_view name = base::TrimSpace(model);
  // The model is checked before the JSON texts, so a blank model is the error reported even when
  // those are wrong too.
  if (name.empty()) return base::Err("--model is required");
  base::OrderedJson input{{"model", std::string(name)}};
  if (auto e = base::TrimSpace(engine); !e.empty()) input["inference_engine"] = std::string(e);
  if (auto v = base::TrimSpace(variant); !v.empty()) input["llama_cpp_variant"] = std::string(v);
  if (!base::IsBlank(llamacpp_json)) {
    // Refused before either text is parsed, so two valid objects, even "{}" twice, still give this
    // message.
    if (!base::IsBlank(audio_json)) return base::Err("--llamacpp-json and --audio-json cannot be used together");
    if (auto st = PutObject(input, "llamacpp", "--llamacpp-json", llamacpp_json); !st) return tl::unexpected(st.error());
  }
  if (!base::IsBlank(audio_json)) {
    if (auto st = PutObject(input, "audio_cpp", "--audio-json", audio_json); !st) return tl::unexpected(st.error());
  }
  return input;
}

base::Result<AudioInput> audioInputPath(std::string_view value, int stdin_fd) {
  const std::string path(base::TrimSpace(value));
  if (path.empty()) return base::Err("--input-file is required");
  if (path != "-") {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tl::unexpected(base::ErrnoError("stat " + path, errno));
    return AudioInput{path, nullptr};
  }
  // Asked once and kept, because the folder, the size limit and copiedWhileAnswered below must all
  // follow the same answer.
  const bool sandboxed = dialsSandboxSocket();
  std::string name;
  if (sandboxed) {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) return base::Err("the current folder: {}", ec.message());
    name = (here / ("." + std::string(kAudioInputPrefix) + "XXXXXX" + std::string(kAudioInputSuffix))).string();
  } else {
    const char* tmp = std::getenv("TMPDIR");
    name = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    name = (std::filesystem::path(name) / (std::string(kAudioInputPrefix) + "XXXXXX" + std::string(kAudioInputSuffix)))
               .string();
  }
  // mkstemps replaces the six X in name itself, so name holds the real path afterwards. The length
  // tells it how much text follows the X: 4 for ".pcm".
  const int fd = ::mkstemps(name.data(), static_cast<int>(kAudioInputSuffix.size()));
  if (fd < 0) {
    if (sandboxed) {
      return tl::unexpected(base::ErrnoError(
          "copy standard input into the current folder " + std::filesystem::path(name).parent_path().string() +
              " (run the command in a folder of the workspace it may write)",
          errno));
    }
    return tl::unexpected(base::ErrnoError("create temporary audio input", errno));
  }
  const std::uint64_t limit = sandboxed ? kSandboxInputLimit : std::numeric_limits<std::uint64_t>::max();
  // A failed or oversized copy leaves no partial file behind, since the caller gets no cleanup
  // along with an error.
  if (auto st = CopyFd(stdin_fd, fd, limit); !st) {
    ::close(fd);
    ::unlink(name.c_str());
    return tl::unexpected(st.error());
  }
  if (::close(fd) != 0) {
    // Saved first, because unlink may overwrite errno and the message would then give the wrong
    // reason.
    const int err = errno;
    ::unlink(name.c_str());
    return tl::unexpected(base::ErrnoError("close " + name, err));
  }
  // The lambda holds its own copy of name, so the cleanup still works after this function has
  // returned.
  return AudioInput{name, [name] { ::unlink(name.c_str()); }, sandboxed};
}

std::vector<std::string> splitCSV(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(value, ",")) {
    std::string_view trimmed = base::TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

base::Result<std::string> speechText(const std::string& text, const std::string& input_file, bool allow_stdin,
                                     int stdin_fd) {
  if (!text.empty() && !input_file.empty()) return base::Err("use either --text or --input-file");
  // With neither flag given this returns the empty text as a success; refusing it is left to the
  // commands.
  if (input_file.empty()) return text;
  if (allow_stdin && input_file == "-") {
    std::string all;
    if (auto st = ReadAllFd(stdin_fd, all, "/dev/stdin"); !st) return tl::unexpected(st.error());
    return all;
  }
  return base::ReadFile(input_file);
}

std::string workThreadIDFromEnv() {
  const char* v = std::getenv("BRINDELL_WORK_THREAD_ID");
  return v == nullptr ? std::string() : base::TrimmedCopy(v);
}

}  // namespace brindell::skillcontrol
