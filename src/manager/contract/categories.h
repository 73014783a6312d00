// The model categories the web panel browses by (dialog, image processing,
// voice processing, retrieval, NPU models) and the rules that decide whether
// a model belongs to a category and subcategory. The rules read only the
// model's record and its manifest, never a runtime.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "runtime/contract/types.h"

namespace brindell::manager {

// Category → allowed subcategories ("all" included in each).
const std::map<std::string, std::set<std::string>, std::less<>>& ModelCategoryTable();

// Trims and lower-cases both names in place and checks them against the
// table: an empty subcategory of a category becomes "all"; without a
// category only an empty or "all" subcategory passes, and is cleared.
base::Status normalizeModelCategoryFilter(runtime::ModelFilter& filter);

// Whether model belongs to the category and subcategory, both already
// trimmed and lower-cased; names outside the table match nothing.
bool modelMatchesCategory(std::string_view category, std::string_view subcategory, const runtime::ModelInfo& model);

// The same after trimming and lower-casing both names; an empty subcategory
// matches nothing.
bool ModelMatchesCategory(std::string_view category, std::string_view subcategory, const runtime::ModelInfo& model);

// "low", "mid" or "high": the model's own tier, else its manifest's, else
// one from the parameter count (billions).
std::string resolveAgentToolTier(const runtime::ModelInfo& model);

}  // namespace brindell::manager
