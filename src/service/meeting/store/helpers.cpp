/*
 * Supplies the meeting feature with time stamps, source names, transcript row keys and cleaned
 * string lists, keeping no state of its own. Row keys are built on the normalised source, so "
 * MIC" and "mic" lead to the same row.
 */
#include "service/meeting/store/helpers.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "base/text/time.h"

#include <fmt/format.h>

#include <unordered_set>

namespace brindell::service::meeting {

std::string nowString() { return base::Time::Now().FormatRFC3339Nano(); }

std::string normalizeSource(std::string_view source) {
  std::string s = base::ToLower(base::TrimSpace(source));
  if (s == "mic" || s == "speaker" || s == "mix" || s == "clean_mic") return s;
  return "";
}

std::string transcriptSegmentStorageID(std::string_view meeting_id, std::string_view source,
                                       std::string_view segment_id) {
  std::string_view meeting = base::TrimSpace(meeting_id);
  std::string src = normalizeSource(source);
  std::string_view segment = base::TrimSpace(segment_id);
  // An unknown source counts as blank, since normalizeSource turned it into "".
  if (meeting.empty() || src.empty() || segment.empty()) return "transcript-" + base::NewUUID();
  return fmt::format("transcript-{}-{}-{}", meeting, src, segment);
}

std::vector<std::string> cleanStringSlice(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& v : values) {
    std::string s(base::TrimSpace(v));
    // insert reports false for a repeat, so the first occurrence fixes the position: "b", "a", "b"
    // gives "b", "a".
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace brindell::service::meeting
