#include "runtime/speech/edge_tts_client.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/text/text.h"

namespace brindell::runtime::edge_tts {

namespace fs = std::filesystem;

namespace {

bool IsCJKIdeograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

// The code points of UTF-8 text; a broken byte counts as U+FFFD.
bool HasCJKIdeograph(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (IsCJKIdeograph(c)) return true;
    i += len;
  }
  return false;
}

// An empty "brindell-edge-tts-<random>.mp3" in the temporary folder, closed.
base::Result<std::string> CreateTempMP3() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return base::Err("create temp file: {}", ec.message());
  std::string name = (dir / "brindell-edge-tts-XXXXXX.mp3").string();
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return base::Err("create temp file: {}", std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  return name;
}

}  // namespace

base::Result<std::string> SaveEdgeTTSMP3(const base::Context& ctx, EdgeTTSCommunicate& client) {
  auto path = CreateTempMP3();
  if (!path) return tl::unexpected(path.error());
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{*path};
  if (auto st = client.Save(ctx, *path, ""); !st) return base::WrapErr(st.error(), "edge tts save failed: {}");
  auto bytes = base::ReadFile(*path);
  if (!bytes) return base::WrapErr(bytes.error(), "read synthesized audio: {}");
  if (bytes->empty()) return base::Err("edge tts returned empty audio");
  return std::move(*bytes);
}

std::string EdgeTTSVoiceFor(std::string_view language, std::string_view text) {
  const std::string code = base::ToLowerASCII(base::TrimSpace(language));
  if (code == "zh" || code == "zh-cn" || code == "zh-hans") return "zh-CN-XiaoxiaoNeural";
  if (code == "zh-tw" || code == "zh-hant") return "zh-TW-HsiaoChenNeural";
  if (code == "ja" || code == "ja-jp") return "ja-JP-NanamiNeural";
  if (code == "ko" || code == "ko-kr") return "ko-KR-SunHiNeural";
  return HasCJKIdeograph(text) ? "zh-CN-XiaoxiaoNeural" : "en-US-AriaNeural";
}

}  // namespace brindell::runtime::edge_tts
