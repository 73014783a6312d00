/*
 * Prepares request values for the prompts and turns a model's reply into something usable. The
 * normalisers accept exact matches only and fall back to a default. extractJSONObject trims the
 * reply, lets unfencedText remove a fence, then scans for the first complete object; postprocess
 * works later, on the decoded summary.
 */
#include "service/summary/prompts/text.h"

#include "base/text/text.h"

#include <fmt/format.h>

#include <array>

namespace brindell::service::summary {

namespace {

constexpr std::array<std::string_view, 6> kStyles = {kStyleGeneral,  kStyleStudy,    kStyleSlides,
                                                      kStyleMindmap, kStyleBusiness, kStyleTechnical};
constexpr std::array<std::string_view, 3> kLengths = {kLengthBrief, kLengthStandard, kLengthDetailed};

}  // namespace

SummaryStyle normalizeStyle(std::string_view style) {
  for (std::string_view known : kStyles) {
    if (style == known) return std::string(known);
  }
  return std::string(kStyleGeneral);
}

LengthLevel normalizeLength(std::string_view length) {
  for (std::string_view known : kLengths) {
    if (length == known) return std::string(known);
  }
  return std::string(kLengthStandard);
}

std::string unfencedText(std::string_view text) {
  if (!base::HasPrefix(text, "```")) return std::string(text);
  const std::size_t last = text.rfind("```");
  const std::size_t line_end = text.find('\n');
  // A closing fence must exist apart from the opening one and lie beyond the first line feed, or
  // the length computed below would wrap around. A block on a single line therefore comes back
  // unchanged.
  if (last == std::string_view::npos || last <= 3 || line_end == std::string_view::npos || line_end >= last) {
    return std::string(text);
  }
  return base::TrimmedCopy(text.substr(line_end + 1, last - line_end - 1));
}

std::string extractJSONObject(std::string_view reply) {
  // Trimming comes first because a fence is recognised only at the very first byte.
  const std::string text = unfencedText(base::TrimSpace(reply));
  const std::size_t start = text.find('{');
  if (start == std::string::npos) return text;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The scan starts on the opening brace, so depth is 1 again exactly when its partner is
      // reached.
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return text.substr(start);
}

void postprocess(SummaryResponse& response) {
  int counter = 1;
  std::vector<Citation> flat;
  for (std::size_t j = 0; j < response.Detailed.size(); ++j) {
    DetailedSection& section = response.Detailed[j];
    // The number is the section's position, so a section that brings its own anchor still uses one
    // up. This has to precede the citation loop, which hands the anchor on.
    if (section.Anchor.empty()) section.Anchor = fmt::format("sec-{}", j + 1);
    for (Citation& citation : section.Citations) {
      citation.Index = counter++;
      if (citation.Anchor.empty()) citation.Anchor = section.Anchor;
      // Copied only after number and anchor are set, so both lists agree.
      flat.push_back(citation);
    }
  }
  response.Citations = std::move(flat);
  for (std::size_t k = 0; k < response.Outline.size(); ++k) {
    OutlineItem& item = response.Outline[k];
    if (item.Anchor.empty()) item.Anchor = fmt::format("outline-{}", k + 1);
  }
}

std::string truncate(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(base::TruncateBytes(s, max_bytes)) + "...";
}

}  // namespace brindell::service::summary
