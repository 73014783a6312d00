#include "service/meeting/audio/wav_merger.h"

#include "base/text/text.h"
#include "service/meeting/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxWAVData = 4294967259ULL;  // data size + 36 still fits 32 bits
constexpr std::size_t kCopyChunk = 12 * 16384;        // whole samples of 2, 3 and 4 bytes

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

struct fileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using filePtr = std::unique_ptr<std::FILE, fileCloser>;

void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::int64_t sampleAt(const char* p, int width) {
  std::uint64_t u = 0;
  for (int i = 0; i < width; ++i) u |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  const std::uint64_t sign = 1ULL << (8 * width - 1);
  return static_cast<std::int64_t>(u ^ sign) - static_cast<std::int64_t>(sign);
}

// a + b, sample by sample and clamped to the width, as long as the longer of
// the two rounded down to whole samples; a missing sample counts 0.
std::string mixSamples(std::string_view a, std::string_view b, int width) {
  const std::size_t len = std::max(a.size(), b.size()) / width * width;
  const std::int64_t hi = (1LL << (8 * width - 1)) - 1;
  std::string out(len, '\0');
  for (std::size_t i = 0; i < len; i += width) {
    std::int64_t s = (i + width <= a.size() ? sampleAt(a.data() + i, width) : 0) +
                     (i + width <= b.size() ? sampleAt(b.data() + i, width) : 0);
    s = std::clamp(s, -hi - 1, hi);
    for (int k = 0; k < width; ++k) out[i + k] = static_cast<char>((static_cast<std::uint64_t>(s) >> (8 * k)) & 0xff);
  }
  return out;
}

// Opens an input; null without an error when it does not exist.
base::Result<filePtr> openInput(const std::string& path) {
  filePtr f(std::fopen(path.c_str(), "rb"));
  if (!f && errno != ENOENT) return base::Err("open {}: {}", path, errnoText());
  return f;
}

// Reads up to n bytes; fewer only at the end of the file.
base::Result<std::string> readChunk(std::FILE* f, const std::string& path, std::size_t n) {
  std::string buf(n, '\0');
  const std::size_t got = f ? std::fread(buf.data(), 1, n, f) : 0;
  if (f && std::ferror(f)) return base::Err("read {}: {}", path, errnoText());
  buf.resize(got);
  return buf;
}

}  // namespace

bool fileHasData(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

base::Status writeWAVHeader(std::FILE* out, std::uint64_t data_size, const MeetingSettings& s) {
  if (data_size > kMaxWAVData) return base::Err("pcm data too large for wav container");
  std::string h;
  h += "RIFF";
  putLE(h, data_size + 36, 4);
  h += "WAVEfmt ";
  putLE(h, 16, 4);
  putLE(h, 1, 2);
  putLE(h, static_cast<std::uint64_t>(s.Channels), 2);
  putLE(h, static_cast<std::uint64_t>(s.SampleRate), 4);
  putLE(h, static_cast<std::uint64_t>(s.SampleRate * s.Channels * s.BitsPerSample / 8), 4);
  putLE(h, static_cast<std::uint64_t>(s.Channels * s.BitsPerSample / 8), 2);
  putLE(h, static_cast<std::uint64_t>(s.BitsPerSample), 2);
  h += "data";
  putLE(h, data_size, 4);
  if (std::fwrite(h.data(), 1, h.size(), out) != h.size()) return base::Err("write wav header: {}", errnoText());
  return base::Ok();
}

base::Result<std::uint64_t> writeWAVWithPlaceholder(std::FILE* out, const std::vector<std::string>& inputs,
                                                    const MeetingSettings& settings) {
  const std::string room(44, '\0');
  if (std::fwrite(room.data(), 1, room.size(), out) != room.size()) {
    return base::Err("write wav header: {}", errnoText());
  }
  std::vector<filePtr> files;
  std::vector<std::string> paths;  // of files
  for (const auto& path : inputs) {
    auto f = openInput(path);
    if (!f) return tl::unexpected(f.error());
    if (!*f) continue;
    files.push_back(std::move(*f));
    paths.push_back(path);
  }
  // One recording is copied as it is; two are played at once, so they are
  // mixed rather than laid end to end.
  const int width = static_cast<int>(settings.BitsPerSample / 8);
  const bool mix = files.size() > 1 && width >= 2 && width <= 4 && settings.BitsPerSample % 8 == 0;
  std::uint64_t size = 0;
  auto put = [&](std::string_view data) -> base::Status {
    if (std::fwrite(data.data(), 1, data.size(), out) != data.size()) return base::Err("write wav: {}", errnoText());
    size += data.size();
    return base::Ok();
  };
  if (mix) {
    for (;;) {
      std::string pieces[2];
      for (int i = 0; i < 2; ++i) {
        auto chunk = readChunk(files[i].get(), paths[i], kCopyChunk);
        if (!chunk) return tl::unexpected(chunk.error());
        pieces[i] = std::move(*chunk);
      }
      if (pieces[0].empty() && pieces[1].empty()) break;
      if (auto st = put(mixSamples(pieces[0], pieces[1], width)); !st) return tl::unexpected(st.error());
      if (pieces[0].size() < kCopyChunk && pieces[1].size() < kCopyChunk) break;
    }
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) {
      for (;;) {
        auto chunk = readChunk(files[i].get(), paths[i], kCopyChunk);
        if (!chunk) return tl::unexpected(chunk.error());
        if (chunk->empty()) break;
        if (auto st = put(*chunk); !st) return tl::unexpected(st.error());
      }
    }
  }
  for (auto& f : files) {
    if (std::fclose(f.release()) != 0) return base::Err("close input: {}", errnoText());
  }
  if (std::fseek(out, 0, SEEK_SET) != 0) return base::Err("seek wav: {}", errnoText());
  if (auto st = writeWAVHeader(out, size, settings); !st) return tl::unexpected(st.error());
  return size;
}

base::Status writeMergedWAV(const std::string& output, const std::vector<std::string>& inputs,
                            const MeetingSettings& settings) {
  const std::string tmp = output + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w+b");
  if (!f) return base::Err("create {}: {}", tmp, errnoText());
  auto written = writeWAVWithPlaceholder(f, inputs, settings);
  const bool flushed = std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0 && flushed;
  std::error_code ec;
  if (!written) {
    fs::remove(tmp, ec);
    return tl::unexpected(written.error());
  }
  if (!closed) {
    fs::remove(tmp, ec);
    return base::Err("close {}: {}", tmp, errnoText());
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::Err("rename {}: {}", tmp, ec.message());
  }
  return base::Ok();
}

MeetingSettings mergeSettingsForCapture(MeetingSettings settings, const capture::Request* request) {
  if (request) {
    settings.SampleRate = request->SampleRate;
    settings.Channels = request->Channels;
    settings.BitsPerSample = request->BitsPerSample;
  }
  return settings;
}

base::Result<std::string> wavMerger::MergePCMToWAV(const std::string& audio_dir, const MeetingSettings& settings) {
  MeetingSettings s = settings;
  normalizeSettings(s);
  std::error_code ec;
  fs::create_directories(audio_dir, ec);
  if (ec) return base::Err("create audio folder {}: {}", audio_dir, ec.message());
  const std::string dir = base::ReplaceAll(audio_dir, "\\", "/");
  std::vector<std::string> inputs;
  if (fileHasData(dir + "/mix.pcm")) {
    inputs = {dir + "/mix.pcm"};
  } else {
    inputs = {dir + "/mic.pcm", dir + "/speaker.pcm"};
  }
  const std::string output = dir + "/merged.wav";
  if (auto st = writeMergedWAV(output, inputs, s); !st) return tl::unexpected(st.error());
  return output;
}

}  // namespace brindell::service::meeting
