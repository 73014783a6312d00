// The base64 that speech requests carry: the standard alphabet with "="
// padding and nothing else, where line breaks (a mail-style wrapped payload)
// are skipped. The shared decoder is laxer (URL-safe letters, no padding),
// which would let a text that is no audio payload pass as one.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace brindell::runtime::speech {

// The bytes of text, or an error naming the first offending byte.
base::Result<std::string> DecodeStandardBase64(std::string_view text);

}  // namespace brindell::runtime::speech
