// Builds the catalogue side of a ModelInfo from its model manifest: sizes and
// expert counts, the agent tool tier, the KV-cache recommendation, the
// llama.cpp variants of this machine's platform entry, scope, tags, the
// playground and whether the model is local or cloud. Used wherever a model
// record is made from a manifest (the model scan, the cloud kinds, imports).
#pragma once

#include "manifest/platform.h"
#include "manifest/records.h"
#include "runtime/contract/types.h"

#include <string>
#include <string_view>

namespace brindell::runtime {

// The manifest's own description of the model: name, type, capabilities,
// display name, description, icon and author.
void ApplyManifestIdentity(ModelInfo* info, const manifest::ModelManifest& manifest);

// The catalogue fields of manifest copied into info for vendor (the NPU
// runtime passes its NPU vendor) on platform. Nothing happens when either is null.
void ApplyManifestCatalogFieldsForVendor(ModelInfo* info, const manifest::ModelManifest* manifest,
                                         std::string_view vendor,
                                         const manifest::Platform& platform = manifest::CurrentPlatform());

// "local" or "cloud", or a source type the manifest or the record already
// gives: an explicit type wins, then cloud markers of the record (vendor
// "cloud", parameters "source_type" or "import_source"), then cloud entries of
// the manifest (an XPU of type "cloud", a format "online" or
// "openai-compatible"), else "local".
std::string InferModelSourceType(const manifest::ModelManifest* manifest, std::string_view vendor,
                                 const ModelInfo& info,
                                 const manifest::Platform& platform = manifest::CurrentPlatform());

}  // namespace brindell::runtime
