#include "runtime/speech/upload_names.h"

#include "base/text/text.h"
#include "runtime/speech/payload.h"

#include <map>

namespace brindell::runtime::speech {

std::pair<std::string, std::string> decodeAudioDataURIWithFilename(std::string_view data_url, std::string_view filename) {
  std::string bytes(data_url);
  auto at = data_url.rfind("base64,");
  if (at != std::string_view::npos) {
    if (auto decoded = DecodeStandardBase64(data_url.substr(at + 7))) bytes = std::move(*decoded);
  }
  return {std::move(bytes), fallbackAudioFilename(filename, dataURIMIME(data_url))};
}

std::string dataURIMIME(std::string_view text) {
  if (!base::HasPrefix(text, "data:")) return "";
  std::string_view rest = text.substr(5);
  rest = rest.substr(0, rest.find(','));
  rest = rest.substr(0, rest.find(';'));
  return std::string(base::TrimSpace(rest));
}

std::string fallbackAudioFilename(std::string_view filename, std::string_view mime) {
  if (!base::TrimSpace(filename).empty()) {
    std::string_view name = filename;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.remove_prefix(2);
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    auto sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
    // Only separators: the path's own last element is the separator itself.
    if (name.empty()) return filename.find('/') != std::string_view::npos || filename.find('\\') != std::string_view::npos ? "\\" : "";
    return std::string(name);
  }
  std::string ext = audioExtensionFromMIME(mime);
  return ext.empty() ? "audio.wav" : "audio" + ext;
}

std::string audioExtensionFromMIME(std::string_view mime) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mime));
  m = std::string(base::TrimSpace(std::string_view(m).substr(0, m.find(';'))));
  static const std::map<std::string, std::string, std::less<>> kEndings = {
      {"audio/wav", ".wav"},   {"audio/wave", ".wav"},     {"audio/x-wav", ".wav"}, {"audio/vnd.wave", ".wav"},
      {"audio/mpeg", ".mp3"},  {"audio/mp3", ".mp3"},      {"audio/mp4", ".m4a"},   {"audio/m4a", ".m4a"},
      {"audio/x-m4a", ".m4a"}, {"audio/flac", ".flac"},    {"audio/x-flac", ".flac"}, {"audio/ogg", ".ogg"},
      {"application/ogg", ".ogg"}, {"audio/webm", ".webm"}};
  if (auto it = kEndings.find(m); it != kEndings.end()) return it->second;
  if (!base::HasPrefix(m, "audio/")) return "";
  std::string kept;
  for (char c : m.substr(6)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
  }
  return kept.empty() ? "" : "." + kept;
}

std::string normalizedASRLanguage(std::string_view code) {
  std::string c = base::ToLower(base::TrimSpace(code));
  return c == "auto" ? "" : c;
}

}  // namespace brindell::runtime::speech
