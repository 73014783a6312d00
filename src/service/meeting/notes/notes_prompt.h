// The words of a notes generation: the two languages and how a locale picks
// one, the six fixed sections with their headings and fallbacks, the system
// text, the prompt all six section requests share, and the per-section
// instruction with its body template. The model writes only section bodies;
// the title and headings come from here, so the validator can rely on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/meeting/store/collaborators.h"

namespace brindell::service::meeting {

inline constexpr std::string_view kMeetingSummaryTitleEnglish = "# Meeting Notes";
inline constexpr std::string_view kMeetingSummaryTitleChinese = "# 会议纪要";

// One fixed section of the notes. Heading is without its "## ".
struct meetingSummarySection {
  std::string Key;
  std::string Heading;
  std::string Fallback;
};

// "en-us" for a locale that begins with "en" once trimmed and lower-cased,
// "zh-cn" for every other one, the empty locale included.
std::string normalizeMeetingSummaryLocale(std::string_view locale);
bool isMeetingSummaryEnglish(std::string_view locale);

// The six sections of the locale's language, in document order.
std::vector<meetingSummarySection> meetingSummarySections(std::string_view locale);
// The document title line of the locale's language, without a line feed.
std::string_view meetingSummaryTitle(std::string_view locale);
// The system message of the locale's language.
std::string meetingSummarySystemText(std::string_view locale);

// The trimmed value, or the language's "not mentioned" when it is blank.
std::string unspecifiedLocale(std::string_view value, std::string_view locale);

// The prompt common to the six requests of a run, from the prepared input.
std::string buildMeetingSummarySharedPrompt(const SummaryInput& input);
// What one section's request asks for, ending with its body template.
std::string buildMeetingSummarySectionInstruction(std::string_view locale, std::string_view key,
                                                  std::string_view heading, std::string_view fallback);
std::string meetingSummarySectionBodyTemplate(std::string_view locale, std::string_view key, std::string_view heading,
                                              std::string_view fallback);

}  // namespace brindell::service::meeting
