/*
 * Writes an engine's name and installed flag as JSON.
 */
#include "manager/catalog_support.h"

namespace brindell::manager {

void to_json(base::OrderedJson& j, const EngineInfo& v) { j = {{"name", v.name}, {"installed", v.installed}}; }

}  // namespace brindell::manager
