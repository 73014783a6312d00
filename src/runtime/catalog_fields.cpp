/*
 * Fills the catalogue part of a model record from its manifest and decides whether the model is
 * local or cloud. The field copy matches the manifest against a platform and vendor, takes the
 * variants and quantization from that match, and calls the source type inference with the partly
 * filled record, so what the caller put there beforehand affects the outcome.
 */
#include "runtime/catalog_fields.h"

#include "base/text/record_json.h"
#include "base/text/text.h"

#include <memory>

namespace brindell::runtime {

namespace {

// Blanks and case are ignored, so " Online " counts as a cloud format.
bool IsCloudFormat(std::string_view format) {
  std::string f = base::ToLowerASCII(base::TrimSpace(format));
  return f == "online" || f == "openai-compatible";
}

bool IsCloudXPUType(std::string_view type) { return base::EqualFoldASCII(base::TrimSpace(type), "cloud"); }

// Null stands for a manifest without a playground, so callers have to test the pointer before
// reading it.
std::shared_ptr<const base::OrderedJson> PlaygroundJSON(const manifest::ModelManifest& m) {
  if (!m.playground) return nullptr;
  return std::make_shared<const base::OrderedJson>(base::RecordToJSON(*m.playground));
}

}  // namespace

// An explicit type is returned exactly as written, without trimming or a change of case.
std::string InferModelSourceType(const manifest::ModelManifest* manifest, std::string_view vendor,
                                 const ModelInfo& info, const manifest::Platform& platform) {
  if (manifest && !manifest->source_type.empty()) return manifest->source_type;
  if (!info.SourceType.empty()) return info.SourceType;
  if (base::EqualFoldASCII(base::TrimSpace(info.Vendor), "cloud")) return "cloud";
  if (ParameterStringForModelSource(info.Parameters, "source_type") == "cloud") return "cloud";
  if (ParameterStringForModelSource(info.Parameters, "import_source") == "openai-compatible") return "cloud";
  // The markers on the record were checked above, so an imported cloud model is recognized without
  // a manifest; everything below needs one.
  if (!manifest) return "local";

  manifest::PlatformMatch match = manifest->MatchPlatform(platform.os, platform.arch, vendor);
  if (match.architecture) {
    for (const auto& xpu : match.architecture->xpus) {
      if (IsCloudXPUType(xpu.type)) return "cloud";
    }
    if (IsCloudFormat(match.architecture->format)) return "cloud";
  }
  // Looks at every entry, not just the matching one: a cloud entry for Windows makes the model
  // "cloud" on Linux too.
  for (const auto& arch : manifest->architectures) {
    if (IsCloudFormat(arch.format)) return "cloud";
    for (const auto& xpu : arch.xpus) {
      if (IsCloudXPUType(xpu.type)) return "cloud";
    }
  }
  return "local";
}

void ApplyManifestCatalogFieldsForVendor(ModelInfo* info, const manifest::ModelManifest* manifest,
                                         std::string_view vendor, const manifest::Platform& platform) {
  if (!info || !manifest) return;
  const manifest::ModelManifest& m = *manifest;
  info->ParameterCount = m.parameter_count;
  info->IsMoE = m.is_moe;
  info->NumExperts = static_cast<int>(m.num_experts);
  info->ActiveExperts = static_cast<int>(m.active_experts);
  info->ActiveParameters = m.active_parameters;
  info->AgentToolTier = manifest::NormalizeAgentToolTier(m.agent_tool_tier);
  info->RecommendedKvQuant = m.ResolveRecommendedKvQuant(vendor);

  manifest::PlatformMatch match = m.MatchPlatform(platform.os, platform.arch, vendor);
  // Assigned even without a match, so a list left from an earlier fill does not survive. The next
  // line reads this list and has to follow it.
  info->LlamaCppVariants = match.xpu ? match.xpu->llama_cpp_variants : std::vector<std::string>{};
  info->SupportsPhisonKV = LlamaCppVariantAllowed(info->LlamaCppVariants, kLlamaCppVariantPhison);
  info->CreatedAt = m.created_at;
  info->SelectionScope = manifest::NormalizeModelSelectionScope(m.selection_scope);
  info->Tags = m.tags;
  info->Scenarios = m.scenarios;
  info->Playground = PlaygroundJSON(m);
  // A source type already on the record is kept unless the manifest names one, so filling the same
  // record again does not infer it anew.
  info->SourceType = InferModelSourceType(manifest, vendor, *info, platform);

  // The matched entry's quantization, else the first one any entry names.
  info->Quantization.clear();
  if (match.architecture && !match.architecture->quantization.empty()) {
    info->Quantization = match.architecture->quantization;
  } else {
    for (const auto& arch : m.architectures) {
      if (!arch.quantization.empty()) {
        info->Quantization = arch.quantization;
        break;
      }
    }
  }
}

// Expects a non-null info, unlike the function above, and leaves version, status and size to the
// caller.
void ApplyManifestIdentity(ModelInfo* info, const manifest::ModelManifest& manifest) {
  info->Name = manifest.name;
  info->Type = manifest.type;
  info->Capabilities = manifest.capabilities;
  info->DisplayName = manifest.display_name;
  info->Description = manifest.description;
  info->Icon = manifest.icon;
  info->Author = manifest.author;
}

}  // namespace brindell::runtime
