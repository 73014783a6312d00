// One media file that a skill operation wrote: the record the media bridge
// returns, skill control stores with the operation and the work agent saves
// into a thread, with the largest size any of them reads.
#pragma once

#include "base/text/json.h"

#include <cstdint>
#include <string>

namespace brindell::skillcontrol {

struct SkillMediaArtifact {
  std::string Path;      // the output folder joined with the file name
  std::string MIMEType;  // as the operation determined it, parameters kept; may be empty
  std::int64_t Bytes = 0;
  std::string SHA256;  // 64 lower-case hexadecimal digits
  std::string RequestID;
  std::string Model;
  bool operator==(const SkillMediaArtifact&) const = default;
};
// Every key is always written.
void to_json(base::OrderedJson& j, const SkillMediaArtifact& v);
void from_json(const base::Json& j, SkillMediaArtifact& v);

// The largest media result the bridge reads, downloaded or from a file.
inline constexpr std::uint64_t kSkillMediaLimit = 256u << 20;

}  // namespace brindell::skillcontrol
