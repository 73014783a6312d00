// What the media route groups (speech, documents and OCR) and translation
// share: how a failed model resolution is answered, and the small text
// helpers they match names with.
#pragma once

#include "base/error/error.h"
#include "net/http/http.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::openai {

// The code of a resolution error that is a failed model start: such a
// start is answered as what it is, a server error, not a missing model.
inline constexpr std::string_view kModelStartFailedCode = "model_start_failed";

// The code of a resolution error that names no known model: answered 404,
// as the OpenAI API answers an unknown model.
inline constexpr std::string_view kModelNotFoundCode = "model_not_found";

// "model not found: <name>", coded kModelNotFoundCode.
base::Error ModelNotFoundError(std::string_view name);

// Answers a failed model resolution: a failed start is a server error, an
// unknown model 404, the rest the caller's mistake (400).
void writeModelResolutionError(net::ResponseWriter& w, const base::Error& err);

// True iff some entry equals text once both are trimmed and lower-cased.
bool containsStringFoldOpenAI(const std::vector<std::string>& list, std::string_view text);

// The first text that is not blank, trimmed; "" when all are blank.
std::string firstNonEmptyOpenAI(const std::vector<std::string>& texts);

}  // namespace brindell::api::openai
