/*
 * Decides whether a MinerU service is ready and new enough for a model. The required version comes
 * from the model's manifest and is handed to the health check, which probes one address and moves
 * to a second only if the first is unknown to the service. Each probe judges the status, then the
 * body, then the reported version. An empty version on either side switches the version gate off,
 * so a service that reports none still counts as ready.
 */
#include "runtime/mineru/health.h"

#include "base/text/json.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "manifest/platform.h"
#include "manifest/records.h"
#include "net/client/client.h"

#include <algorithm>
#include <vector>

namespace brindell::runtime::mineru {

std::string mineruRuntimeVersionError::Error() const {
  return fmt::format("mineru runtime version {} is older than required {}", current, required);
}

// Attaches a copy of this object to the error, so a caller can get both versions back with
// base::As instead of reading them out of the message.
base::Error mineruRuntimeVersionError::ToError() const {
  return base::Error(Error()).WithDetail(std::make_shared<mineruRuntimeVersionError>(*this));
}

namespace {

std::int64_t VersionPart(const std::vector<std::string>& parts, std::size_t i) {
  if (i >= parts.size()) return 0;
  return base::ParseInt<std::int64_t>(base::TrimSpace(parts[i])).value_or(0);
}

}  // namespace

bool mineruVersionLess(std::string_view current, std::string_view required) {
  current = base::TrimSpace(current);
  required = base::TrimSpace(required);
  // An empty text must leave here: further down it would count as 0 and look older than "0.1.7".
  if (current.empty() || required.empty() || current == required) return false;
  const std::vector<std::string> a = base::Split(current, ".");
  const std::vector<std::string> b = base::Split(required, ".");
  // Runs to the longer of the two, so "0.1" against "0.1.0" compares a missing third part as 0 and
  // ends equal.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::int64_t x = VersionPart(a, i);
    const std::int64_t y = VersionPart(b, i);
    // The first differing part decides, as a number: "0.1.10" against "0.1.7" gives 10 < 7, so it
    // is not older, though it would sort first as text.
    if (x != y) return x < y;
  }
  return false;
}

std::string mineruRequiredRuntimeVersion(std::string_view vendor, const ModelInfo& model) {
  if (!model.Manifest) return "";
  const manifest::Platform p = manifest::CurrentPlatform();
  const manifest::PlatformMatch match = model.Manifest->MatchPlatform(p.os, p.arch, vendor);
  if (!match) return "";
  return std::string(base::TrimSpace(match.xpu->runtime_version));
}

base::Status probeMinerUHealth(const base::Context& ctx, const std::string& url, std::string_view required) {
  auto resp = net::DefaultClient().Get(ctx, url);
  if (!resp) return tl::unexpected(resp.error());
  // Tested before the general status check because checkMinerUHealth needs this code to tell an
  // unknown route from a failing service.
  if (resp->status == 404) return base::Err(base::Error(std::string(kHealthNotFoundText), std::string(kHealthNotFoundCode)));
  if (resp->status < 200 || resp->status > 299) return base::Err("mineru health check returned status {}", resp->status);
  std::string version;
  if (!base::TrimSpace(resp->body).empty()) {
    auto body = base::ParseJSON(resp->body);
    if (!body) return base::WrapErr(body.error(), "invalid mineru health response: {}");
    if (!body->is_object()) return base::Err("invalid mineru health response: health body is not a JSON object");
    auto it = body->find("version");
    // A missing or null version leaves the text empty, which passes the gate below.
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) return base::Err("invalid mineru health response: version is not a text");
      version = it->get<std::string>();
    }
  }
  const std::string current(base::TrimSpace(version));
  if (mineruVersionLess(current, required)) {
    return base::Err(mineruRuntimeVersionError(current, std::string(base::TrimSpace(required))).ToError());
  }
  return base::Ok();
}

base::Result<std::string> checkMinerUHealth(const base::Context& ctx, const std::string& health_url,
                                            const std::string& fallback_url, std::string_view required) {
  auto st = probeMinerUHealth(ctx, health_url, required);
  if (st) return health_url;
  // A service that is failing or too old has answered on a known route, so its error stands and
  // the fallback is not asked.
  if (st.error().code() != kHealthNotFoundCode) return tl::unexpected(st.error());
  if (auto fb = probeMinerUHealth(ctx, fallback_url, required); !fb) return tl::unexpected(fb.error());
  return fallback_url;
}

}  // namespace brindell::runtime::mineru
