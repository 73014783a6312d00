// Helpers the recorder's own files share.
#pragma once

#include <string_view>

#include "base/text/json.h"

namespace brindell::service::work::debugrecorder::internal {

// Sets out[key] to v unless v is empty: how every record leaves out empty texts.
void PutText(base::OrderedJson& out, const char* key, std::string_view v);

}  // namespace brindell::service::work::debugrecorder::internal
