/*
 * Maps manifest records to JSON and back. Text passes through a UTF-8 repair, the JSON parser and
 * a strict read into a record; writing goes through an ordered JSON value to indented text. The
 * path checks are separate from decoding, so a decoded model manifest can still hold paths that
 * CheckSafeFileNames refuses.
 */
#include "manifest/codec.h"

#include <nlohmann/json.hpp>

#include "base/text/record_json.h"
#include "base/text/text.h"

namespace brindell::manifest {

namespace {

using base::Json;
using base::OrderedJson;

template <typename T>
base::Result<T> FromJSON(const Json& j) {
  T out;
  if (base::Status st = base::ReadJSONStrict(j, out); !st) return tl::unexpected(st.error());
  return out;
}

template <typename T>
base::Result<T> Decode(std::string_view text) {
  // Strings with broken UTF-8 decode with U+FFFD in place instead of failing.
  std::string repaired;
  if (!base::IsValidUTF8(text)) {
    repaired = base::ToValidUTF8(text);
    // The view now points into repaired, which is declared outside this block so that its bytes
    // still live when ParseJSON reads them.
    text = repaired;
  }
  auto j = base::ParseJSON(text);
  if (!j) return tl::unexpected(j.error());
  return FromJSON<T>(*j);
}

}  // namespace

OrderedJson ToJSON(const ModelManifest& m) { return base::RecordToJSON(m); }
OrderedJson ToJSON(const RuntimeManifest& m) { return base::RecordToJSON(m); }
OrderedJson ToJSON(const AppManifest& m) { return base::RecordToJSON(m); }

base::Result<ModelManifest> ModelManifestFromJSON(const Json& j) { return FromJSON<ModelManifest>(j); }
base::Result<RuntimeManifest> RuntimeManifestFromJSON(const Json& j) { return FromJSON<RuntimeManifest>(j); }
base::Result<AppManifest> AppManifestFromJSON(const Json& j) { return FromJSON<AppManifest>(j); }

base::Result<ModelManifest> DecodeModelManifest(std::string_view text) { return Decode<ModelManifest>(text); }
base::Result<RuntimeManifest> DecodeRuntimeManifest(std::string_view text) { return Decode<RuntimeManifest>(text); }
base::Result<AppManifest> DecodeAppManifest(std::string_view text) { return Decode<AppManifest>(text); }

std::string EncodeModelManifest(const ModelManifest& m) { return base::EncodeJSONIndent(ToJSON(m)); }
std::string EncodeRuntimeManifest(const RuntimeManifest& m) { return base::EncodeJSONIndent(ToJSON(m)); }
std::string EncodeAppManifest(const AppManifest& m) { return base::EncodeJSONIndent(ToJSON(m)); }

bool IsSafeRelativePath(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() == '/' || p.front() == '\\') return false;
  // A drive letter is refused with or without a separator after it, so "c:x" fails like "C:\x".
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return false;
  }
  // Depth below the start folder. "a/../../b" gives 1, 0, -1 and fails at the second "..",
  // although "b" would bring the count back to 0; a test of the final depth alone would let it
  // pass.
  int depth = 0;
  std::size_t start = 0;
  // i runs up to p.size() so that the last segment, which no separator ends, is judged too.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    std::string_view seg = p.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

base::Status CheckSafeFileNames(const ModelManifest& m) {
  for (const auto& a : m.architectures) {
    for (const auto& x : a.xpus) {
      for (const auto& [key, list] : x.downloads) {
        for (const auto& d : list) {
          if (!IsSafeRelativePath(d.file_name)) return base::Err("unsafe file_name {}", base::Quote(d.file_name));
        }
      }
    }
  }
  // Reached only when every download name has passed; the first bad path ends the check.
  for (const auto& f : m.files) {
    if (!IsSafeRelativePath(f.path)) return base::Err("unsafe file path {}", base::Quote(f.path));
  }
  return base::Ok();
}

}  // namespace brindell::manifest
