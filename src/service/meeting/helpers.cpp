/*
 * Stamps the current time and reduces a source name to one of four known spellings, or to an empty
 * string.
 */
#include "service/meeting/helpers.h"

#include "base/text.h"
#include "base/time.h"

namespace brindell::service::meeting {

std::string nowString() { return base::Time::Now().FormatRFC3339Nano(); }

std::string normalizeSource(std::string_view source) {
  std::string s = base::ToLower(base::TrimSpace(source));
  if (s == "mic" || s == "speaker" || s == "mix" || s == "clean_mic") return s;
  return "";
}

}  // namespace brindell::service::meeting
