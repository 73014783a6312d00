// The GGUF probe: reads the metadata header of a model file that the user
// imports from somewhere on the disk, proposes a name, display texts, a model
// type, the context length and companion files (multimodal projector, DFlash
// draft) in the same folder, and checks the companions the user picked. It
// writes nothing; every call opens its own file, but for CachedGGUFFacts,
// which keeps what it read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"

namespace brindell::manager::localmodel {

using LocalizedText = std::map<std::string, std::string>;

// What the probe proposes for an import.
struct ProbeResult {
  std::string MainGGUFPath;  // trimmed and cleaned
  std::string DefaultName;   // the file stem
  LocalizedText DisplayName;
  LocalizedText Description;
  std::string Type;  // "text-generation" or "multimodal"
  std::string AutoDetectedMMProj;
  std::vector<std::string> MMProjCandidates;
  std::string AutoDetectedDFlash;
  std::vector<std::string> DFlashCandidates;
  base::Json DetectedParameters = base::Json::object();
  std::string DetectedArchitecture;
};
void to_json(base::OrderedJson& j, const ProbeResult& v);

// Reads the file's header; fails on a blank path, a name without ".gguf",
// a missing file or a header that does not read.
base::Result<ProbeResult> ProbeLocalModel(std::string_view path);
// The projector is a ".gguf" file that exists in the main file's folder.
base::Status ValidateMMProjPair(std::string_view main_path, std::string_view mmproj_path);
// An empty draft path is valid; otherwise a regular ".gguf" file in the main
// file's folder with another name than the main file.
base::Status ValidateDFlashPair(std::string_view main_path, std::string_view dflash_path);

// One decoded metadata value; the alternative's index is the GGUF type code.
struct GGUFValue;
using GGUFArray = std::vector<GGUFValue>;
struct GGUFValue {
  std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, float, bool,
               std::string, GGUFArray, std::uint64_t, std::int64_t, double>
      v;
};

// The decoded key/value section of a GGUF header.
struct ggufMetadata {
  std::map<std::string, GGUFValue, std::less<>> values;

  // The text under key, trimmed; empty when absent or not a text.
  std::string stringValue(std::string_view key) const;
  // The value as a whole number: integers (unsigned 64-bit only up to the
  // signed range), floats truncated, decimal texts; nullopt for the rest.
  std::optional<std::int64_t> uintAsInt(std::string_view key) const;
  // The model's context length: the first positive of the known keys, else
  // the largest positive context-like key.
  std::optional<std::int64_t> contextLength() const;
};

// Lengths and counts a damaged file may carry are checked against the bytes
// left in the file before anything is reserved, and arrays may nest only this
// deep: past it the read fails like any other read failure.
inline constexpr int kMaxGGUFArrayDepth = 16;

// The metadata of the file at path; tensor descriptions and data are never read.
base::Result<ggufMetadata> readGGUFMetadata(const std::string& path);

// What a model file says about itself, for the model's row: its
// quantisation, its parameter count (summed over the tensors, the way the
// file's publisher counts it), the context it was made for and what one
// token of context costs in memory.
struct GGUFFacts {
  std::string Quantization;          // "Q4_K_M", "F16"…; empty when the file does not say
  double ParameterCountB = 0;        // billions
  std::int64_t ContextLength = 0;    // 0 when the file does not say
  std::int64_t KVBytesPerToken = 0;  // keys and values at 16 bits; 0 when the header lacks the shape
};

// A tensor description names at most this many dimensions; past it the read
// fails like any other read failure.
inline constexpr std::uint32_t kMaxGGUFTensorDims = 8;

// Reads the key/value section and the tensor descriptions (never the tensor
// data); fails where readGGUFMetadata fails and on damaged descriptions.
base::Result<GGUFFacts> ReadGGUFFacts(const std::string& path);
// ReadGGUFFacts once per file as it stands (path, size and change time): the
// model rows and the model answers ask for the same files again and again,
// and a header's token list can take megabytes to read. nullopt for a path
// that is no regular file or does not read.
std::optional<GGUFFacts> CachedGGUFFacts(const std::string& path);
// The quantisation named by "general.file_type" ("" for a code it does not know).
std::string FileTypeName(std::int64_t file_type);
// The memory a model file takes to run at a context, in GiB: the weights as
// they lie on disk (mapped whole), the key/value cache for the context, and
// the engine's own buffers, reckoned as 64 MiB and a twentieth of the weights.
double EstimateGGUFMemoryGiB(std::int64_t file_bytes, std::int64_t kv_bytes_per_token, std::int64_t context);

// Helpers shared with the registry and the record builders.
// The extension from the last "." after the last "/" or "\" ("" when none).
std::string PathExt(std::string_view path);
// The folder of a cleaned path ("." when it has none).
std::string PathDir(std::string_view path);
// The last element of the path.
std::string PathBase(std::string_view path);
// The file's status, as stat reports it: "stat <path>: <reason>" on failure.
base::Status StatPath(const std::string& path);

std::string defaultModelName(std::string_view path);
bool isOpaqueModelName(std::string_view name);
std::string readableModelName(const std::vector<std::string>& names);
std::vector<std::string> scanMMProjCandidates(const std::string& dir, const std::string& main_path);
std::vector<std::string> scanDFlashCandidates(const std::string& dir, const std::string& main_path);
std::string detectModelType(const ggufMetadata& meta, const std::string& main_path);

}  // namespace brindell::manager::localmodel
