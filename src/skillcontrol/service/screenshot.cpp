// The "screenshot.capture" operation: the scope checked, the capture saved
// among the skill artifacts and handed to the caller's work thread.
#include "base/text/text.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/contract/input.h"
#include "skillcontrol/service/media.h"
#include "skillcontrol/service/service.h"

#include <nlohmann/json.hpp>

namespace brindell::skillcontrol {
ServiceOption WithScreenshotCapturer(std::shared_ptr<ScreenshotCapturer> capturer) {
  return [capturer = std::move(capturer)](Service& s) { s.screenshots_ = capturer; };
}

base::Result<base::OrderedJson> Service::captureScreenshot(const base::Context& ctx,
                                                           const std::optional<base::OrderedJson>& input) {
  ScreenshotCaptureInput in;
  if (auto st = DecodeInput(input, in); !st) return base::WrapErr(st.error(), "invalid screenshot input: {}");
  const std::string scope = normalizeScreenshotScope(in.Scope);
  if (scope != kScreenshotScopeVirtual && scope != kScreenshotScopePrimary) {
    return tl::unexpected(invalidRequestError("screenshot scope must be virtual or primary"));
  }
  std::shared_ptr<ScreenshotCapturer> capturer = screenshots_;
  if (!capturer) capturer = std::make_shared<osScreenshotCapturer>();
  auto artifact = capturer->CaptureScreenshot(ctx, in, artifactDir_);
  if (!artifact) return tl::unexpected(artifact.error());
  std::vector<SkillMediaArtifact> artifacts{*artifact};
  // The file stays when the hand-over fails; the caller hears of the failure.
  if (auto st = publishMediaArtifacts(ctx, in.WorkThreadID, "", kPublishKindScreenshotCapture, artifacts); !st) {
    return tl::unexpected(st.error());
  }
  base::OrderedJson out = base::OrderedJson::array();
  for (const SkillMediaArtifact& a : artifacts) out.push_back(a);
  return out;
}

}  // namespace brindell::skillcontrol
