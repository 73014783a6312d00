// What an agent announces to the client before a deliverable exists: the
// kind of a file by its extension ("image" for "png"), and the payload
// records that describe code, a document or an image. The image agent sends
// them in its artifact-start event; the work agent fills its own artifact
// events' kinds with GetArtifactType.
#pragma once

#include "base/text/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::agent::artifact::announce {

// The artifact kinds; "other" for every extension no list holds.
inline constexpr std::string_view kArtifactTypeDocument = "document";
inline constexpr std::string_view kArtifactTypeImage = "image";
inline constexpr std::string_view kArtifactTypeVideo = "video";
inline constexpr std::string_view kArtifactTypeAudio = "audio";
inline constexpr std::string_view kArtifactTypeCode = "code";
inline constexpr std::string_view kArtifactTypeOther = "other";

// The kind of a file extension given without its dot. The match is exact
// and case-sensitive ("PNG" and ".png" are "other"); the lists are asked in
// the order document, image, video, audio, code, and the first that holds
// the extension decides.
std::string GetArtifactType(std::string_view extension);

// A deliverable as the client shows it.
class Artifact {
 public:
  virtual ~Artifact() = default;
  virtual std::string Content() const = 0;
  virtual std::string Name() const = 0;
};

// Each record is written as a JSON object with all its keys, in declaration
// order, none left out when empty or zero.

struct ArtifactCode : Artifact {
  std::string Code;
  std::string Language;

  std::string Content() const override { return Code; }
  std::string Name() const override { return ""; }
};

struct ArtifactDocument : Artifact {
  std::string Content_;
  std::string Url;
  std::string Name_;
  std::int64_t Size = 0;
  std::int64_t CreatedAt = 0;
  std::string Type;

  std::string Content() const override { return Content_; }
  std::string Name() const override { return Name_; }
};

struct ArtifactImage : Artifact {
  std::string Url;
  std::string Name_;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t CreatedAt = 0;
  std::string Type;
  std::int64_t Duration = 0;

  std::string Content() const override { return Url; }
  std::string Name() const override { return Name_; }
};

void to_json(base::OrderedJson& j, const ArtifactCode& a);
void to_json(base::OrderedJson& j, const ArtifactDocument& a);
void to_json(base::OrderedJson& j, const ArtifactImage& a);

}  // namespace brindell::agent::artifact::announce
