/*
 * Decides whether the Visual C++ runtime needs repair by merging up to three probes into one
 * CheckResult. The library inspection has the first word, the registry's installed value decides
 * when no library has an issue, and the elevation probe adds information without changing the
 * verdict. A probe that is unset is skipped, and a failed one becomes text in the result instead
 * of an error to the caller. Both JSON conversions run through one template, so they cannot drift
 * apart.
 */
#include "envfix/vcruntime.h"

#include "base/text/text.h"
#include "envfix/detached.h"
#include "platform/hardware/perf.h"
#include "platform/registry.h"

#include <fmt/format.h>

namespace brindell::envfix {

namespace {

// With the ordered JSON type the order of these assignments is the key order of the output, so
// moving a line changes the report's layout.
template <typename J>
void FillJSON(J& j, const CheckResult& r) {
  j = J::object();
  j["platform"] = r.Platform;
  j["vc_runtime_ok"] = r.VcRuntimeOK;
  j["vc_redist_installed"] = r.VcRedistInstalled;
  if (!r.MinimumVCRuntimeVersion.empty()) j["minimum_vc_runtime_version"] = r.MinimumVCRuntimeVersion;
  // Maps keep sorted keys whatever the record's own order.
  if (!r.DLLVersions.empty()) j["dll_versions"] = base::Json(r.DLLVersions);
  if (!r.DLLPaths.empty()) j["dll_paths"] = base::Json(r.DLLPaths);
  if (!r.MissingDLLs.empty()) j["missing_dlls"] = r.MissingDLLs;
  if (!r.OutdatedDLLs.empty()) j["outdated_dlls"] = r.OutdatedDLLs;
  if (!r.VcRuntimeError.empty()) j["vc_runtime_error"] = r.VcRuntimeError;
  if (!r.VcRedistCheckError.empty()) j["vc_redist_check_error"] = r.VcRedistCheckError;
  j["need_repair"] = r.NeedRepair;
  // Left out when false, so a missing key covers not elevated, not probed and failed; only the
  // last also writes elevation_check_error.
  if (r.Elevated) j["elevated"] = true;
  if (!r.ElevationCheckError.empty()) j["elevation_check_error"] = r.ElevationCheckError;
}

}  // namespace

std::string vcRuntimeVersion::String() const { return fmt::format("{}.{}.{}.{}", Major, Minor, Build, Revision); }

bool vcRuntimeVersion::lessThan(const vcRuntimeVersion& o) const {
  // 14.44.35210.99 is less than 14.44.35211.0: the builds differ, so the larger revision is never
  // looked at.
  if (Major != o.Major) return Major < o.Major;
  if (Minor != o.Minor) return Minor < o.Minor;
  if (Build != o.Build) return Build < o.Build;
  return Revision < o.Revision;
}

void to_json(base::OrderedJson& j, const CheckResult& r) { FillJSON(j, r); }
void to_json(base::Json& j, const CheckResult& r) { FillJSON(j, r); }

std::string NotApplicableText(std::string_view platform) {
  return fmt::format("the Visual C++ runtime is not applicable on {}", platform);
}

std::function<base::Result<std::optional<std::uint64_t>>()> RegistryInstalledValue(
    std::shared_ptr<platform::Registry> registry) {
  // The captured shared_ptr keeps the registry alive as long as the returned function.
  return [registry]() -> base::Result<std::optional<std::uint64_t>> {
    if (!registry) return base::Err("registry is not available");
    auto v = registry->GetInteger(std::string(kVC14RuntimeRegPath), std::string(kVC14InstalledValue));
    if (!v) {
      // A missing key or value is an answer, not a failure: Check turns it into a repair, whereas
      // a real read error asks for none.
      if (base::Is(v.error(), platform::kRegistryNotFoundCode)) return std::optional<std::uint64_t>();
      return tl::unexpected(v.error());
    }
    return std::optional<std::uint64_t>(*v);
  };
}

VCRuntimeProbes DefaultVCRuntimeProbes() {
  VCRuntimeProbes p;
  // This build runs on Linux, where no engine links the Visual C++ runtime.
  p.platform = fmt::format("linux/{}", platform::HostArchitecture());
  p.applicable = false;
  p.is_elevated = [] { return IsProcessElevated(); };
  return p;
}

CheckResult Check() { return Check(DefaultVCRuntimeProbes()); }

CheckResult Check(const VCRuntimeProbes& probes) {
  CheckResult r;
  r.MinimumVCRuntimeVersion = kMinimumVCRuntimeVersion.String();
  r.Platform = probes.platform.empty() ? std::string(kWindowsPlatform) : probes.platform;

  if (!probes.applicable) {
    r.VcRuntimeOK = true;
    r.NeedRepair = false;
    // The explanation travels in the error field although the check passes, so a filled
    // VcRedistCheckError alone does not mean failure.
    r.VcRedistCheckError = NotApplicableText(r.Platform);
  } else {
    std::vector<vcRuntimeDLLInspection> inspections;
    if (probes.inspect) inspections = probes.inspect();
    std::vector<std::string> issues;
    std::vector<std::string> missing, outdated;
    for (const auto& d : inspections) {
      if (!d.Path.empty()) r.DLLPaths[d.Name] = d.Path;
      if (!d.LoadErr && !d.VersionErr) r.DLLVersions[d.Name] = d.Version.String();
      if (d.LoadErr) {
        missing.push_back(d.Name);
        issues.push_back(fmt::format("{}: {}", d.Name, d.LoadErr->message()));
      } else if (d.VersionErr) {
        // An unreadable version forces a repair but enters neither the missing nor the outdated
        // list; only the error text names the library.
        issues.push_back(fmt::format("{} version: {}", d.Name, d.VersionErr->message()));
      } else if (d.Version.lessThan(kMinimumVCRuntimeVersion)) {
        outdated.push_back(d.Name);
        issues.push_back(fmt::format("{} version {} is older than required {}", d.Name, d.Version.String(),
                                     kMinimumVCRuntimeVersion.String()));
      }
    }
    if (!issues.empty()) {
      r.MissingDLLs = std::move(missing);
      r.OutdatedDLLs = std::move(outdated);
      r.VcRuntimeError = base::Join(issues, "; ");
    }

    bool redist_error = false;
    if (probes.installed_value) {
      auto v = probes.installed_value();
      if (!v) {
        redist_error = true;
        r.VcRedistCheckError = v.error().message();
      } else {
        // The has_value test must come before the dereference. Nullopt, 0 and 2 all count as not
        // installed.
        r.VcRedistInstalled = v->has_value() && **v == 1;
      }
    }

    // A library issue outweighs the registry: with Installed at 1 and one outdated library, the
    // result still asks for repair.
    if (!issues.empty()) {
      r.VcRuntimeOK = false;
      r.NeedRepair = true;
    } else if (redist_error) {
      // The libraries load and are recent enough, so an unreadable registry is only noted;
      // VcRedistInstalled stays false beside an OK verdict.
      r.VcRuntimeOK = true;
      r.NeedRepair = false;
    } else {
      r.VcRuntimeOK = r.VcRedistInstalled;
      r.NeedRepair = !r.VcRedistInstalled;
    }
  }

  if (probes.is_elevated) {
    auto e = probes.is_elevated();
    if (!e) {
      r.ElevationCheckError = e.error().message();
    } else {
      r.Elevated = *e;
    }
  }
  return r;
}

}  // namespace brindell::envfix
