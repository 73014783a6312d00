/*
 * Maps a file extension to an artifact kind by searching fixed lists, and turns the payload
 * records into JSON objects. The lookup walks a table that pairs each kind name with a view of its
 * list, so a new kind needs both a list and a table row. The JSON library finds the to_json
 * overloads by argument-dependent lookup when a record is converted, which is why they have to
 * stay in the records' namespace.
 */
#include "agent/artifact/announce/artifact.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace brindell::agent::artifact::announce {

namespace {


// The lists as the client knows them; "wma" and "rb" stand twice, which the
// first-match lookup makes harmless.
constexpr std::string_view kDocument[] = {"doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf",  "txt",
                                  "md",  "markdown", "tex", "rtf", "csv", "html", "epub"};
constexpr std::string_view kImage[] = {"jpg", "jpeg", "png", "gif", "bmp", "svg", "webp", "tif",
                               "tiff", "psd", "ai", "eps", "ico", "raw", "heic", "heif"};
constexpr std::string_view kVideo[] = {"mp4", "mkv", "avi", "wmv", "mov", "flv", "webm", "m4v", "m2v", "m3u8", "3gp", "rmvb"};
constexpr std::string_view kAudio[] = {"mp3", "wav", "ogg", "aac", "flac", "m4a", "wma", "amr", "aiff", "ape", "mid", "midi", "wma"};
constexpr std::string_view kCode[] = {"c",    "cpp",  "python", "java", "py",     "go",   "rb",  "php", "js",   "ts", "tsx",
                              "json", "xml",  "yml",    "yaml", "sql",    "sh",   "bat", "ps1", "vbs",  "vb", "cs",
                              "fs",   "rs",   "scala",  "kt",   "swift",  "m",    "mm",  "h",   "hpp",  "asm", "s",
                              "pl",   "pm",   "rb",     "erl",  "elixir", "conf", "clj", "cljs", "cljc"};

// Row order is search order. The spans only point at the arrays above. The size must follow the
// rows: with fewer rows than 5 the rest would compile as unnamed kinds with empty lists.
constexpr std::array<std::pair<std::string_view, std::span<const std::string_view>>, 5> kKinds = {{
    {kArtifactTypeDocument, kDocument},
    {kArtifactTypeImage, kImage},
    {kArtifactTypeVideo, kVideo},
    {kArtifactTypeAudio, kAudio},
    {kArtifactTypeCode, kCode},
}};

}  // namespace

std::string GetArtifactType(std::string_view extension) {
  for (const auto& [kind, list] : kKinds) {
    // "csv" is found in the first list and returns "document" at once; an empty extension equals
    // no entry and falls through to "other".
    if (std::find(list.begin(), list.end(), extension) != list.end()) return std::string(kind);
  }
  return std::string(kArtifactTypeOther);
}

void to_json(base::OrderedJson& j, const ArtifactCode& a) {
  // Resetting j drops whatever it held, so the keys appear purely in the order of the assignments
  // below.
  j = base::OrderedJson::object();
  j["code"] = a.Code;
  j["language"] = a.Language;
}

void to_json(base::OrderedJson& j, const ArtifactDocument& a) {
  j = base::OrderedJson::object();
  j["content"] = a.Content_;
  j["url"] = a.Url;
  j["name"] = a.Name_;
  j["size"] = a.Size;
  j["created_at"] = a.CreatedAt;
  j["type"] = a.Type;
}

void to_json(base::OrderedJson& j, const ArtifactImage& a) {
  j = base::OrderedJson::object();
  j["url"] = a.Url;
  j["name"] = a.Name_;
  j["width"] = a.Width;
  j["height"] = a.Height;
  j["created_at"] = a.CreatedAt;
  j["type"] = a.Type;
  j["duration"] = a.Duration;
}

}  // namespace brindell::agent::artifact::announce
