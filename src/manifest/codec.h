// JSON form of the manifest records. Decoding ignores unknown keys and fails
// on a value of the wrong type; encoding writes fields in declaration order,
// map keys sorted, leaves out the omittable empty fields and writes null for
// an absent list or map that is not omittable. Used by Loader and by anyone
// who carries a manifest inside another record.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/text/json.h"
#include "manifest/records.h"

namespace brindell::manifest {

base::OrderedJson ToJSON(const ModelManifest& m);
base::OrderedJson ToJSON(const RuntimeManifest& m);
base::OrderedJson ToJSON(const AppManifest& m);

base::Result<ModelManifest> ModelManifestFromJSON(const base::Json& j);
base::Result<RuntimeManifest> RuntimeManifestFromJSON(const base::Json& j);
base::Result<AppManifest> AppManifestFromJSON(const base::Json& j);

// Parses one document; invalid UTF-8 inside strings becomes U+FFFD first.
base::Result<ModelManifest> DecodeModelManifest(std::string_view text);
base::Result<RuntimeManifest> DecodeRuntimeManifest(std::string_view text);
base::Result<AppManifest> DecodeAppManifest(std::string_view text);

// The two-space-indented document, without a final line feed.
std::string EncodeModelManifest(const ModelManifest& m);
std::string EncodeRuntimeManifest(const RuntimeManifest& m);
std::string EncodeAppManifest(const AppManifest& m);

// Fails when a download file_name or a files path of m is absolute or climbs
// out of the model folder with "..". Manifests that come from outside the
// executable must pass this before anyone installs from them.
base::Status CheckSafeFileNames(const ModelManifest& m);
// True iff p is a relative path that stays inside its folder after cleaning;
// both "/" and "\" separate, and a drive prefix ("C:") counts as absolute.
bool IsSafeRelativePath(std::string_view p);

}  // namespace brindell::manifest
