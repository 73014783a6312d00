#include "service/audio/transcode.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

namespace brindell::service::audio {

namespace {

constexpr std::size_t kChunk = 32 * 1024;
// ffmpeg's complaints are short; a runaway one is cut here.
constexpr std::size_t kMaxErrorOutput = 64 * 1024;

struct FormatInfo {
  std::string_view name;
  std::string_view content_type;
  std::vector<std::string_view> matches;
  std::vector<std::string_view> ffmpeg;
};

const std::vector<FormatInfo>& Formats() {
  static const std::vector<FormatInfo> kFormats = {
      {"pcm", "audio/pcm", {"audio/pcm", "audio/l16"}, {"-f", "s16le", "-codec:a", "pcm_s16le", "-ar", "24000", "-ac", "1"}},
      {"wav", "audio/wav", {"audio/wav", "audio/x-wav"}, {"-f", "wav", "-codec:a", "pcm_s16le"}},
      {"aac", "audio/aac", {"audio/aac"}, {"-f", "adts", "-codec:a", "aac"}},
      {"mp3", "audio/mpeg", {"audio/mpeg", "audio/mp3"}, {"-f", "mp3", "-codec:a", "libmp3lame"}},
      {"flac", "audio/flac", {"audio/flac", "audio/x-flac"}, {"-f", "flac", "-codec:a", "flac"}},
      {"opus", "audio/ogg", {"audio/ogg", "audio/opus"}, {"-f", "ogg", "-codec:a", "libopus"}},
  };
  return kFormats;
}

const FormatInfo* Find(const Format& f) {
  for (const FormatInfo& info : Formats()) {
    if (info.name == f.String()) return &info;
  }
  return nullptr;
}

// A fixed table rather than the system's mime.types, so that what a file
// name means does not depend on the machine.
std::string_view ExtensionType(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".aac", "audio/aac"},   {".flac", "audio/flac"}, {".m4a", "audio/mp4"},  {".mp3", "audio/mpeg"},
      {".oga", "audio/ogg"},   {".ogg", "audio/ogg"},   {".opus", "audio/opus"}, {".pcm", "audio/pcm"},
      {".wav", "audio/wav"},   {".weba", "audio/webm"}, {".webm", "audio/webm"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "";
}

// The path of a URL-like location, or the location itself when it has none.
std::string_view LocationPath(std::string_view location) {
  std::string_view path = location;
  if (auto scheme = location.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = location.substr(scheme + 3);
    auto slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? location : path;
}

base::Error SizeError(std::int64_t max_bytes) {
  return base::Error(fmt::format("audio source is larger than {} bytes", max_bytes));
}

class StringReader : public runtime::ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class FileReader : public runtime::ByteReader {
 public:
  explicit FileReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::Err(base::ErrnoError("read", errno));
    }
  }

 private:
  platform::UniqueFd fd_;
};

class ResponseReader : public runtime::ByteReader {
 public:
  explicit ResponseReader(std::unique_ptr<net::ClientResponse> r) : r_(std::move(r)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_->Body().Read(buf, n); }

 private:
  std::unique_ptr<net::ClientResponse> r_;
};

struct OpenedSource {
  std::unique_ptr<runtime::ByteReader> reader;
  std::string content_type;       // detected
  std::optional<std::int64_t> size;  // when the source tells it up front
};

base::Result<OpenedSource> openSource(const base::Context& ctx, std::string_view location,
                                      std::string_view content_type) {
  const std::string src(base::TrimSpace(location));
  if (src.empty()) return base::Err("audio source is empty");
  if (base::HasPrefix(src, "data:")) {
    const auto comma = src.find(',');
    if (comma == std::string::npos) return base::Err("invalid audio data URL");
    const std::string meta = src.substr(5, comma - 5);
    std::string payload = src.substr(comma + 1);
    if (base::ToLowerASCII(meta).find(";base64") != std::string::npos) {
      std::erase_if(payload, [](char c) { return c == '\r' || c == '\n'; });
      auto decoded = base::Base64Decode(payload);
      if (!decoded) return tl::unexpected(decoded.error());
      payload = std::move(*decoded);
    }
    OpenedSource out;
    out.content_type = meta.substr(0, meta.find(';'));
    out.size = static_cast<std::int64_t>(payload.size());
    out.reader = std::make_unique<StringReader>(std::move(payload));
    return out;
  }
  const std::string lower = base::ToLowerASCII(src);
  if (base::HasPrefix(lower, "http://") || base::HasPrefix(lower, "https://")) {
    net::ClientRequest req;
    req.url = src;
    auto resp = net::DefaultClient().Send(ctx, req);
    if (!resp) return tl::unexpected(resp.error());
    if ((*resp)->status < 200 || (*resp)->status > 299) {
      return base::Err("audio source returned HTTP {}", (*resp)->status);
    }
    OpenedSource out;
    out.content_type = (*resp)->header.Get("Content-Type");
    if (const std::string length = (*resp)->header.Get("Content-Length"); !length.empty()) {
      char* end = nullptr;
      const long long v = std::strtoll(length.c_str(), &end, 10);
      if (end != length.c_str() && *end == '\0' && v >= 0) out.size = v;
    }
    out.reader = std::make_unique<ResponseReader>(std::move(*resp));
    return out;
  }
  platform::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Err(base::ErrnoError("open " + src, errno));
  OpenedSource out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.size = static_cast<std::int64_t>(st.st_size);
  out.content_type = std::string(content_type);
  out.reader = std::make_unique<FileReader>(std::move(fd));
  return out;
}

// Reads the source in chunks, failing once more than max_bytes have come.
class LimitedSource {
 public:
  LimitedSource(runtime::ByteReader& r, std::int64_t max_bytes) : r_(r), max_(max_bytes) {}
  // The next chunk; empty at the end.
  base::Result<std::string_view> Next() {
    auto n = r_.Read(buf_, sizeof buf_);
    if (!n) return tl::unexpected(n.error());
    total_ += static_cast<std::int64_t>(*n);
    if (total_ > max_) return base::Err(SizeError(max_));
    return std::string_view(buf_, *n);
  }

 private:
  runtime::ByteReader& r_;
  std::int64_t max_;
  std::int64_t total_ = 0;
  char buf_[kChunk];
};

// Keeps SIGPIPE from a converter that stopped reading away from the process
// while this thread writes to it; a pipe error is then just EPIPE.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~BlockSigpipe() {
    if (!sigismember(&old_, SIGPIPE)) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_set_, old_;
};

// Writes data to the converter's input while ctx lasts. False when the
// converter closed its input (it has failed or needs no more) or ctx ended.
bool WriteToPipe(const base::Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    if (ctx.Done()) return false;
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

// What the converter's output threads share with the call that runs it.
struct RunState {
  std::mutex mu;  // guards everything below
  runtime::ByteWriter* out = nullptr;  // null once the call has returned
  std::optional<base::Error> write_error;
  std::string error_output;
};

}  // namespace

std::string Format::ContentType() const {
  const FormatInfo* info = Find(*this);
  return info ? std::string(info->content_type) : "application/octet-stream";
}

const base::Error& ErrToolUnavailable() {
  static const base::Error kErr("audio conversion tool is unavailable");
  return kErr;
}

ToolResolver SearchPathToolResolver() {
  return [](std::string_view name) -> base::Result<std::string> {
    auto path = platform::LookPath(name);
    if (!path) return tl::unexpected(path.error());
    return path->string();
  };
}

base::Result<Format> ParseFormat(std::string_view text) {
  const std::string name = base::ToLowerASCII(base::TrimSpace(text));
  if (name.empty()) return Format("mp3");
  Format f(name);
  if (Find(f) == nullptr) return base::Err(ErrInvalidAudioFormat());
  return f;
}

bool sourceMatchesFormat(std::string_view content_type, const Format& format) {
  const std::string media = base::ToLowerASCII(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (media.empty()) return false;
  const FormatInfo* info = Find(format);
  if (info == nullptr) return false;
  for (std::string_view m : info->matches) {
    if (m == media) return true;
  }
  return false;
}

std::string inferSourceContentType(std::string_view location) {
  if (base::HasPrefix(base::ToLowerASCII(location.substr(0, 5)), "data:")) {
    const auto comma = location.find(',');
    std::string_view meta = comma == std::string_view::npos ? std::string_view() : location.substr(0, comma);
    if (base::HasPrefix(meta, "data:")) meta.remove_prefix(5);
    return std::string(meta.substr(0, meta.find(';')));
  }
  const std::string_view path = LocationPath(location);
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(ExtensionType(base::ToLowerASCII(path.substr(i - 1))));
  }
  return "";
}

std::vector<std::string> ffmpegOutputArgs(const Format& format) {
  const FormatInfo* info = Find(format);
  if (info == nullptr) return {};
  return {info->ffmpeg.begin(), info->ffmpeg.end()};
}

std::vector<std::string> ffmpegArgs(const Format& format) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-i", "pipe:0", "-vn"};
  for (std::string& a : ffmpegOutputArgs(format)) args.push_back(std::move(a));
  args.push_back("pipe:1");
  return args;
}

Service::Service(ToolResolver resolve, std::int64_t max_bytes)
    : resolve_tool_(std::move(resolve)), max_bytes_(max_bytes) {}

std::shared_ptr<const Service> NewService(ToolResolver resolve, std::int64_t max_bytes) {
  return std::make_shared<const Service>(std::move(resolve), max_bytes);
}

base::Result<std::string> Service::resolveFFmpeg() const {
  if (!resolve_tool_) return base::WrapErr(ErrToolUnavailable(), "{}: ffmpeg");
  auto path = resolve_tool_("ffmpeg");
  if (!path) {
    return base::Err(base::Error(fmt::format("{}: {}", ErrToolUnavailable().message(), path.error().message()))
                         .WithCause(ErrToolUnavailable()));
  }
  return path;
}

base::Status Service::ValidateConversion(std::string_view source, std::string_view content_type,
                                         const Format& format) const {
  const std::string type = content_type.empty() ? inferSourceContentType(source) : std::string(content_type);
  if (sourceMatchesFormat(type, format)) return base::Ok();
  auto path = resolveFFmpeg();
  if (!path) return tl::unexpected(path.error());
  return base::Ok();
}

base::Status Service::WriteConverted(const base::Context& ctx, std::string_view source,
                                     std::string_view content_type, const Format& format,
                                     runtime::ByteWriter& out) const {
  auto opened = openSource(ctx, source, content_type);
  if (!opened) return tl::unexpected(opened.error());
  // A source that tells its size is refused before a byte goes out.
  if (opened->size && *opened->size > max_bytes_) return base::Err(SizeError(max_bytes_));
  LimitedSource in(*opened->reader, max_bytes_);

  if (sourceMatchesFormat(opened->content_type, format)) {
    for (;;) {
      auto chunk = in.Next();
      if (!chunk) return tl::unexpected(chunk.error());
      if (chunk->empty()) return base::Ok();
      if (auto st = out.Write(*chunk); !st) return st;
    }
  }

  auto ffmpeg = resolveFFmpeg();
  if (!ffmpeg) return tl::unexpected(ffmpeg.error());

  auto state = std::make_shared<RunState>();
  state->out = &out;
  auto [run_ctx, cancel_run] = base::WithCancel(ctx);
  // The output threads stop delivering once this call has returned.
  struct Detach {
    std::shared_ptr<RunState> state;
    ~Detach() {
      std::lock_guard lock(state->mu);
      state->out = nullptr;
    }
  } detach{state};

  platform::StartOptions so;
  so.executable = *ffmpeg;
  so.args = ffmpegArgs(format);
  so.std_in = platform::Stdio::Pipe();
  so.std_out = platform::Stdio::Writer([state, cancel = cancel_run](std::string_view bytes) {
    std::lock_guard lock(state->mu);
    if (state->out == nullptr || state->write_error) return;
    if (auto st = state->out->Write(bytes); !st) {
      state->write_error = st.error();
      cancel();  // the client is gone: stop the converter
    }
  });
  so.std_err = platform::Stdio::Writer([state](std::string_view bytes) {
    std::lock_guard lock(state->mu);
    if (state->error_output.size() < kMaxErrorOutput) {
      state->error_output.append(bytes.substr(0, kMaxErrorOutput - state->error_output.size()));
    }
  });
  auto proc = platform::StartProcess(std::move(so));
  if (!proc) return base::WrapErr(proc.error(), "audio conversion failed: {}");

  std::optional<base::Error> feed_error;
  {
    platform::UniqueFd stdin_fd = (*proc)->TakeStdin();
    int flags = ::fcntl(stdin_fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(stdin_fd.get(), F_SETFL, flags | O_NONBLOCK);
    BlockSigpipe no_sigpipe;
    for (;;) {
      auto chunk = in.Next();
      if (!chunk) {
        feed_error = chunk.error();
        break;
      }
      if (chunk->empty() || !WriteToPipe(run_ctx, stdin_fd.get(), *chunk)) break;
    }
  }  // closing the input lets the converter finish

  auto kill_and_reap = [&] {
    (*proc)->CloseJob();
    (void)(*proc)->Wait(base::Context());
  };
  if (feed_error) {
    kill_and_reap();
    return base::Err(*feed_error);
  }
  auto status = (*proc)->Wait(run_ctx);
  if (!status) kill_and_reap();
  (*proc)->CloseJob();

  std::lock_guard lock(state->mu);
  if (auto st = ctx.Err(); !st) return st;
  if (state->write_error) return base::Err(*state->write_error);
  if (!status) return tl::unexpected(status.error());
  if (!status->Success()) {
    const base::Error run(status->String());
    return base::Err(base::Error(fmt::format("audio conversion failed: {}: {}", run.message(),
                                             base::TrimSpace(state->error_output)))
                         .WithCause(run));
  }
  return base::Ok();
}

}  // namespace brindell::service::audio
