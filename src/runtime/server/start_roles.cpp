/*
 * Works out which build a start asks for, fills the start table to match and reads from a failed
 * start which build was missing. The TraitsStartRole methods check their traits first, so a kind
 * without by_variant gets an empty variant, no build keys and no missing variant. A blank variant
 * name counts as none given.
 */
#include "runtime/server/start_roles.h"

#include "base/text/text.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"
#include "runtime/server/start_error.h"

namespace brindell::runtime {

namespace {

std::string TrimmedString(const base::Json& table, std::string_view key) {
  auto v = base::GetString(table, key);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

}  // namespace

std::string VariantOrStandard(std::string_view v) {
  std::string t(base::TrimSpace(v));
  return t.empty() ? std::string("standard") : t;
}

std::string VariantForStart(const ModelStartOptions* options) {
  if (options == nullptr) return "standard";
  // The field wins over the options table, and in the table the cache flag wins over a named
  // variant: the flag together with "llama_cpp_variant" set to "cuda" still gives the accelerated
  // build.
  if (auto v = base::TrimSpace(options->LlamaCppVariant); !v.empty()) return std::string(v);
  if (options->Options) {
    const base::Json table = options->Options->ToMap();
    if (auto flag = base::GetBool(table, "enable_phison_aicache"); flag && *flag) {
      return std::string(kLlamaCppVariantPhison);
    }
    if (auto v = TrimmedString(table, "llama_cpp_variant"); !v.empty()) return v;
  }
  return "standard";
}

std::optional<std::string> MissingVariantOf(const base::Error& err, const ModelStartOptions* options) {
  if (options == nullptr) return std::nullopt;
  const StartModelError* start = AsStartModelError(err);
  if (start == nullptr || start->Code != kStartRuntimeNotInstalled) return std::nullopt;
  // The options name the variant only as a fallback; a non-blank variant_id in the error's detail
  // replaces it.
  std::string variant = VariantOrStandard(options->LlamaCppVariant);
  if (auto detail = base::GetString(start->Detail, "variant_id"); detail && !base::TrimSpace(*detail).empty()) {
    variant = std::string(base::TrimSpace(*detail));
  }
  std::string text = base::ToLowerASCII(base::TrimSpace(start->Message));
  // The error's full text holds the code as runtime_not_installed, whose underscores keep the code
  // alone from matching "not installed".
  if (text.empty()) text = base::ToLowerASCII(err.message());
  if (text.find("variant") == std::string::npos || text.find("not installed") == std::string::npos) {
    return std::nullopt;
  }
  return variant;
}

bool modelUsesIntelLaunchPlatform(const std::string& host_vendor, const ModelInfo& model) {
  const std::string vendor = base::ToLowerASCII(base::TrimSpace(model.Vendor));
  if (vendor == "intel") return true;
  // An open vendor leaves the choice to the host; any other named vendor gives false even on an
  // Intel host.
  if (vendor.empty() || vendor == "all") return base::EqualFoldASCII(base::TrimSpace(host_vendor), "intel");
  return false;
}

std::string TraitsStartRole::StartVariant(const ModelStartOptions* options) const {
  return traits_.by_variant ? VariantForStart(options) : std::string();
}

void TraitsStartRole::CompleteStartTable(const ModelStartOptions& options, int port, const PortPicker& pick_port,
                                         base::Json& table) const {
  // The first port is passed as the one to exclude, and an empty picker skips this step.
  if (!traits_.second_port_key.empty() && pick_port) {
    // Without a second port the kind's own start picks one or fails clearly.
    if (auto second = pick_port({port})) table[traits_.second_port_key] = *second;
  }
  if (!traits_.by_variant) return;
  const std::string requested(base::TrimSpace(options.LlamaCppVariant));
  // Without a named variant the table keeps what it had, including a cache flag set earlier.
  if (requested.empty()) return;
  table["llama_cpp_variant"] = requested;
  if (requested == kLlamaCppVariantPhison) table["enable_phison_aicache"] = true;
}

std::optional<std::string> TraitsStartRole::MissingVariant(const base::Error& err,
                                                           const ModelStartOptions* options) const {
  return traits_.by_variant ? MissingVariantOf(err, options) : std::nullopt;
}

}  // namespace brindell::runtime
