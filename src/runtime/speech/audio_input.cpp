#include "runtime/speech/audio_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "runtime/speech/payload.h"
#include "runtime/speech/upload_names.h"

namespace brindell::runtime::speech {

namespace fs = std::filesystem;

namespace {

// An open temporary file that is deleted unless Keep() hands it over.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Status Write(std::string_view data) { return base::WriteAll(fd_, data); }

  // Closes the file and gives it to the caller.
  base::Result<AudioFile> Keep() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Err("close {}: {}", path_, std::strerror(errno));
    AudioFile out(path_, true);
    path_.clear();
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

// A new file in the temporary folder, created exclusively so that two
// requests never share one. The ending is fixed: the engines sniff the format.
base::Result<std::unique_ptr<TempFile>> CreateTempAudio() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return base::Err("temporary folder: {}", ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string random = base::RandomBytes(8);
    std::uint64_t n = 0;
    std::memcpy(&n, random.data(), sizeof n);
    std::string path = (dir / ("brindell-sherpa-audio-" + std::to_string(n) + ".wav")).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<TempFile>(fd, path);
    if (errno != EEXIST) return base::Err("create temporary audio file in {}: {}", dir.string(), std::strerror(errno));
  }
  return base::Err("create temporary audio file in {}: no free name", dir.string());
}

base::Result<AudioFile> WriteTemp(std::string_view data) {
  auto file = CreateTempAudio();
  if (!file) return base::Err(file.error());
  if (auto st = (*file)->Write(data); !st) return base::Err(st.error());
  return (*file)->Keep();
}

base::Status CheckStatus(int status) {
  if (status < 200 || status > 299) return base::Err("download audio failed with status {}", status);
  return {};
}

// A URL: only what the guarded fetch admits, within its cap and time-out;
// the cap also bounds what is held in memory before the write.
base::Result<AudioFile> DownloadGuarded(const base::Context& ctx, net::Client& client, const std::string& url,
                                        const net::GuardOptions& options) {
  net::ClientRequest req;
  req.url = url;
  auto resp = net::GuardedFetch(ctx, client, req, options);
  if (!resp) return base::Err(resp.error());
  if (auto st = CheckStatus(resp->status); !st) return base::Err(st.error());
  return WriteTemp(resp->body);
}

// A caller's own file, used in place once it is known to be a regular file
// within the bound (the check opens it without waiting on a FIFO).
base::Result<AudioFile> LocalAudioFile(const std::string& path) {
  auto fd = base::OpenBoundedRegularFile(path, kMaxAudioFileBytes);
  if (!fd) return base::Err(fd.error());
  ::close(*fd);
  return AudioFile(path, false);
}

}  // namespace

AudioFile::AudioFile(AudioFile&& other) noexcept : path_(std::move(other.path_)), temporary_(other.temporary_) {
  other.path_.clear();
  other.temporary_ = false;
}

AudioFile& AudioFile::operator=(AudioFile&& other) noexcept {
  if (this != &other) {
    Cleanup();
    path_ = std::move(other.path_);
    temporary_ = other.temporary_;
    other.path_.clear();
    other.temporary_ = false;
  }
  return *this;
}

void AudioFile::Cleanup() {
  if (temporary_ && !path_.empty()) ::unlink(path_.c_str());
  temporary_ = false;
}

base::Result<AudioFile> writeTempAudioBase64(std::string_view base64) {
  auto bytes = DecodeStandardBase64(base::TrimSpace(base64));
  if (!bytes) return base::Err(bytes.error());
  return WriteTemp(*bytes);
}

base::Result<AudioFile> materializeAudioInput(const base::Context& ctx, std::string_view audio,
                                              const AudioInputTrust& trust) {
  std::string text(base::TrimSpace(audio));
  if (text.empty()) return base::Err("audio is required");

  if (base::HasPrefix(text, "data:")) {
    std::size_t comma = text.find(',');
    if (comma == std::string::npos || text.substr(0, comma).find("base64") == std::string::npos) {
      return base::Err("unsupported data URL audio input");
    }
    return writeTempAudioBase64(std::string_view(text).substr(comma + 1));
  }

  if (base::HasPrefix(text, "http://") || base::HasPrefix(text, "https://")) {
    net::Client& client = trust.client ? *trust.client : net::DefaultClient();
    return DownloadGuarded(ctx, client, text, trust.fetch);
  }

  if (trust.caller == MediaCaller::kInProcess) {
    std::error_code ec;
    if (fs::exists(text, ec)) return LocalAudioFile(text);
    return writeTempAudioBase64(text);
  }

  // A client's path is honoured only inside the program's own folders; the
  // shared rules refuse other paths (and other URL schemes) outright.
  auto input = ResolveMediaInput(text, trust.caller, trust.own_dirs);
  if (!input) return base::Err(input.error());
  if (input->kind == MediaInputKind::kLocalFile) return LocalAudioFile(input->path);
  return writeTempAudioBase64(text);
}

base::Result<std::string> audioInputDataURL(const base::Context& ctx, std::string_view audio,
                                            const AudioInputTrust& trust) {
  auto file = materializeAudioInput(ctx, audio, trust);
  if (!file) return base::Err(file.error());
  // A temporary copy goes with file when this returns.
  auto bytes = base::ReadFile(file->path(), kMaxAudioFileBytes);
  if (!bytes) return base::Err(bytes.error());
  std::string mime = dataURIMIME(base::TrimSpace(audio));
  if (mime.empty()) mime = "audio/wav";
  return "data:" + mime + ";base64," + base::Base64Encode(*bytes);
}

}  // namespace brindell::runtime::speech
