// The toolchain manager's download sources: the list of a row, the
// preferred hub, parallel probes within their deadlines, and the question
// whether any toolchain download can be reached.
#include "service/work/toolchains/toolchains.h"

#include "base/text/text.h"
#include "runtime/toolchain/toolchain.h"

#include <algorithm>

namespace brindell::service::work {

// Turns a manifest row into a clean list of addresses, then either orders that list for an install
// or filters it down to the sources that answer. Normalising comes first on the row-based paths,
// because an empty list is how the manager recognises a system program. Ordering combines the
// selector's preference with one parallel probe, while the readiness check uses a shorter probe
// and ignores preference. Both probes share one helper whose answers line up with the sources by
// index.
std::vector<workToolchainDownloadSource> workToolchainManager::normalizeToolchainDownloadSources(
    const workToolchainManifest& row) {
  std::vector<workToolchainDownloadSource> out;
  auto add = [&out](std::string name, std::string_view url_in) {
    std::string url(base::TrimSpace(url_in));
    if (url.empty()) return;
    for (const auto& have : out) {
      // The first entry with a URL wins, so its name is the one kept.
      if (have.URL == url) return;
    }
    if (name.empty()) name = "direct";
    out.push_back({std::move(name), std::move(url)});
  };
  // Mirrors go in before the main URL: a row whose "github" mirror repeats its URL yields one
  // source named "github", not "direct".
  for (const workToolchainDownloadSource& m : row.Mirrors) add(base::ToLowerASCII(base::TrimSpace(m.Source)), m.URL);
  add("direct", row.URL);
  return out;
}

std::string workToolchainManager::preferredDownloadSource(const base::Context& ctx) const {
  if (!sourceSelector_) return "";
  const std::string picked = sourceSelector_->Select(ctx);
  if (picked == "modelscope") return "modelscope";
  // Preference is matched against source names, and the built-in rows use "github" where the
  // selector says "huggingface".
  if (picked == "huggingface") return "github";
  return "";
}

std::vector<workToolchainDownloadSource> workToolchainManager::orderSources(
    const base::Context& ctx, std::vector<workToolchainDownloadSource> sources, const std::string& preferred) const {
  if (sources.size() < 2) return sources;
  if (!preferred.empty()) {
    // Stable, so sources within each group keep their list order. The probe then regroups by
    // reachability: with "github" preferred, [modelscope, github] becomes [github, modelscope],
    // but ends as [modelscope, github] if only modelscope answers.
    std::stable_partition(sources.begin(), sources.end(),
                          [&](const workToolchainDownloadSource& s) { return s.Source == preferred; });
  }
  return probeToolchainDownloadSources(ctx, sources);
}

std::vector<workToolchainDownloadSource> workToolchainManager::toolchainDownloadSources(
    const base::Context& ctx, const workToolchainManifest& row) const {
  std::vector<workToolchainDownloadSource> sources = normalizeToolchainDownloadSources(row);
  // Returning here also spares the selector call, which may use the network.
  if (sources.size() < 2) return sources;
  return orderSources(ctx, std::move(sources), preferredDownloadSource(ctx));
}

std::vector<std::optional<bool>> workToolchainManager::probeAll(const base::Context& ctx,
                                                                const std::vector<workToolchainDownloadSource>& sources,
                                                                std::chrono::milliseconds bound) const {
  std::vector<std::string> urls;
  urls.reserve(sources.size());
  for (const workToolchainDownloadSource& s : sources) urls.push_back(s.URL);
  return runtime::toolchain::ProbeURLs(ctx, *client_, urls, bound);
}

std::vector<workToolchainDownloadSource> workToolchainManager::probeToolchainDownloadSources(
    const base::Context& ctx, const std::vector<workToolchainDownloadSource>& sources,
    std::chrono::milliseconds bound) const {
  const std::vector<std::optional<bool>> answers = probeAll(ctx, sources, bound);
  // An absent value means no report in time. One such gap keeps the whole given order, since a
  // slow source is not known to be dead.
  if (std::any_of(answers.begin(), answers.end(), [](const std::optional<bool>& a) { return !a; })) return sources;
  std::vector<workToolchainDownloadSource> out;
  out.reserve(sources.size());
  // Two passes keep the incoming order inside each group, and sources that failed stay in the list
  // as later fallbacks.
  for (bool want : {true, false}) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (*answers[i] == want) out.push_back(sources[i]);
    }
  }
  return out;
}

std::vector<workToolchainDownloadSource> workToolchainManager::readyToolchainDownloadSources(
    const base::Context& ctx, const workToolchainManifest& row) const {
  return readyToolchainDownloadSourcesFrom(ctx, normalizeToolchainDownloadSources(row));
}

std::vector<workToolchainDownloadSource> workToolchainManager::readyToolchainDownloadSourcesFrom(
    const base::Context& ctx, const std::vector<workToolchainDownloadSource>& sources) const {
  const std::vector<std::optional<bool>> answers = probeAll(ctx, sources, kReadyProbeBound);
  std::vector<workToolchainDownloadSource> out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Here a missing report counts as no answer, unlike in the ordering above.
    if (answers[i].value_or(false)) out.push_back(sources[i]);
  }
  return out;
}

bool workToolchainManager::probeToolchainDownloadSource(const base::Context& ctx, std::string_view address) const {
  const std::string url(base::TrimSpace(address));
  if (url.empty() || !client_) return false;
  return runtime::toolchain::ProbeSource(ctx, *client_, url);
}

bool workToolchainManager::ProbeToolchainNetwork(const base::Context& ctx) const {
  for (const workToolchainManifest& row : toolchains_) {
    if (row.OS != os_ || row.Arch != arch_) continue;
    // Stops at the first row with a reachable source. System rows have no sources and so never
    // make this true.
    if (!readyToolchainDownloadSources(ctx, row).empty()) return true;
  }
  return false;
}

}  // namespace brindell::service::work
