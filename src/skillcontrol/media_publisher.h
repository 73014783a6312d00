// Media files that a skill operation wrote for a work thread, on their way
// into that thread's artifacts. Skill control fills the request after the
// operation and hands it to the publisher it was given (the work service).
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "skillcontrol/media_artifact.h"

#include <string>
#include <vector>

namespace brindell::skillcontrol {

struct MediaArtifactPublishRequest {
  std::string WorkThreadID;
  std::string OperationID;
  std::string Kind;  // the operation kind: "image_generate", "screenshot_capture", ...
  std::vector<SkillMediaArtifact> Artifacts;

  bool operator==(const MediaArtifactPublishRequest&) const = default;
};
// Keys "work_thread_id", "operation_id", "kind", "artifacts", each left out when empty.
void to_json(base::OrderedJson& j, const MediaArtifactPublishRequest& v);
// Absent keys stay empty; a key of the wrong type fails with base::Json's type error.
void from_json(const base::Json& j, MediaArtifactPublishRequest& v);

// Takes the media files of an operation that ran for a work thread.
class MediaArtifactPublisher {
 public:
  virtual ~MediaArtifactPublisher() = default;
  virtual base::Status PublishSkillMediaArtifacts(const base::Context& ctx, const MediaArtifactPublishRequest& req) = 0;
};

}  // namespace brindell::skillcontrol
