/*
 * Maps a failed model lookup to an HTTP answer by the error's code, and compares or picks names
 * without regard to surrounding blanks. ModelNotFoundError sets the code that
 * writeModelResolutionError later turns into a 404.
 */
#include "api/openai/shared/media.h"

#include "api/openai/shared/errors.h"
#include "base/text/text.h"

namespace brindell::api::openai {

base::Error ModelNotFoundError(std::string_view name) {
  return base::Error("model not found: " + std::string(name), std::string(kModelNotFoundCode));
}

void writeModelResolutionError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, kModelStartFailedCode)) {
    // Only this branch removes engine addresses from the message.
    WriteError(w, 500, WithoutEngineAddress(err.message()), kServerError, kModelStartFailedCode);
    return;
  }
  if (base::Is(err, kModelNotFoundCode)) {
    WriteError(w, 404, err.message(), kInvalidRequestError, kModelNotFoundCode);
    return;
  }
  // The code string equals that of the 404 above, so only the status tells the two answers apart.
  WriteInvalidRequest(w, err.message(), "model_not_found");
}

bool containsStringFoldOpenAI(const std::vector<std::string>& list, std::string_view text) {
  // A blank text becomes "" and therefore matches a blank entry.
  const std::string want = base::ToLower(base::TrimSpace(text));
  for (const std::string& s : list) {
    if (base::ToLower(base::TrimSpace(s)) == want) return true;
  }
  return false;
}

std::string firstNonEmptyOpenAI(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

}  // namespace brindell::api::openai
