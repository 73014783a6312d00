/*
 * Cleans a transcript and, if it is still longer than the budget, keeps its head, its tail and a
 * window around a word from the user's note. Cleaning comes first, so the budget and the anchor
 * position both refer to the cleaned text. Text is decoded to code points for counting and
 * cutting, which keeps a cut from splitting a UTF-8 sequence, and is encoded again on the way out.
 */
#include "service/meeting/notes/notes_transcript.h"

#include <algorithm>
#include <array>

#include "base/text/text.h"
#include "service/meeting/store/transcript_text.h"

namespace brindell::service::meeting {
namespace {

constexpr std::size_t kRuneRunLongest = 6;
constexpr std::size_t kPhraseLongest = 12;
// Used twice: as the number of copies written and as the threshold inside
// repeatedTranscriptPhraseAt. Passing a smaller keep to collapseRepeatedPhraseRuns therefore still
// leaves runs of three or fewer alone.
constexpr std::size_t kPhraseKept = 3;
constexpr std::size_t kAnchorWordMin = 4;  // shorter note words match too much to point anywhere

// What separates words and clauses in a transcript line.
constexpr std::u32string_view kSeparators = U" \t\r\n，。；：、！？（）【】,.;:!?()[]";
// The separators plus brackets, quotes and marks that carry no speech.
constexpr std::u32string_view kWideSeparators = U" \t\r\n，。；：、！？（）【】,.;:!?()[]{}<>《》/\\|-_=+*`'\"“”‘’~…";

// Compared with text that is already lower case and free of wide separators, so an entry with a
// capital or a hyphen would never match.
constexpr std::array<std::string_view, 20> kFillerWords = {
    "对", "嗯", "呃", "啊",   "哦",   "好",  "是", "你", "我", "那",
    "哈", "呵", "ok", "okay", "yeah", "yes", "no", "um", "uh", "hmm",
};

bool isSeparator(char32_t r) { return kSeparators.find(r) != std::u32string_view::npos; }
bool isWideSeparator(char32_t r) { return kWideSeparators.find(r) != std::u32string_view::npos; }

// The pair has to go first; replacing a lone "\r" first would turn each "\r\n" into two line
// breaks.
std::string normalizeLineBreaks(std::string_view text) {
  return base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
}

}  // namespace

std::string condenseMeetingTranscriptForPrompt(std::string_view transcript, std::int64_t budget,
                                               std::string_view note) {
  const std::u32string t = transcriptRunes(base::TrimSpace(sanitizeMeetingTranscriptForPrompt(transcript)));
  const auto n = static_cast<std::int64_t>(t.size());
  if (n <= budget) return transcriptUTF8(t);

  const auto marker = static_cast<std::int64_t>(base::RuneCount(kMeetingTranscriptOmittedMarker));
  // A budget below the marker's own length keeps nothing but the marker.
  const std::int64_t net = std::max<std::int64_t>(budget - marker, 0);
  const std::int64_t anchor = transcriptNoteAnchorIndex(t, note);
  std::vector<textRange> ranges;
  if (anchor < 0) {
    // The tail takes the odd code point when net is odd. With 10000 code points and a budget of
    // 1000, net is 1000 - 58 = 942, giving {0, 471} and {9529, 10000}.
    ranges = {{0, net / 2}, {n - (net - net / 2), n}};
  } else {
    // A quarter of net goes to the note's passage. With net 942 and an anchor at 5000, the window
    // is 235 long and starts at 5000 - 117 = 4883, and the remaining 707 split into 353 and 354.
    const std::int64_t window = net / 4;
    const std::int64_t rest = net - window;
    textRange around{std::max<std::int64_t>(anchor - net / 8, 0), 0};
    around.end = around.start + window;
    // Near the end the window slides back instead of shrinking, so it keeps its full length.
    if (around.end > n) around = {std::max<std::int64_t>(n - window, 0), n};
    ranges = {{0, rest / 2}, around, {n - (rest - rest / 2), n}};
  }

  std::string out;
  std::int64_t last_end = -1;
  // The window may overlap the head or tail; merging keeps shared text from being written twice
  // and leaves a marker only at real gaps.
  for (const textRange& r : mergeTextRanges(std::move(ranges))) {
    if (last_end >= 0 && last_end < r.start) out += kMeetingTranscriptOmittedMarker;
    out += transcriptUTF8(std::u32string_view(t).substr(r.start, r.end - r.start));
    last_end = r.end;
  }
  return base::TrimmedCopy(out);
}

std::string sanitizeMeetingTranscriptForPrompt(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  const std::string normalized = normalizeLineBreaks(trimmed);
  std::vector<std::string> kept;
  for (const std::string& raw : base::Split(normalized, "\n")) {
    if (base::IsBlank(raw)) continue;
    std::string line = base::TrimmedCopy(collapseMeetingTranscriptRepeats(base::TrimSpace(raw)));
    if (line.empty() || isMeetingTranscriptFillerLine(line)) continue;
    // The comparison is with the last line kept, so two equal lines with only filler or blank
    // lines between them also become one.
    if (!kept.empty() && kept.back() == line) continue;
    kept.push_back(std::move(line));
  }
  std::string joined = base::TrimmedCopy(base::Join(kept, "\n"));
  if (!joined.empty()) return joined;
  // A transcript of nothing but filler still says something: better the
  // collapsed whole than an empty prompt.
  return base::TrimmedCopy(collapseMeetingTranscriptRepeats(normalized));
}

std::string collapseMeetingTranscriptRepeats(std::string_view text) {
  // Single characters go first. A run cut to six holds only three pairs, so the phrase pass then
  // leaves it as it is.
  return collapseRepeatedPhraseRuns(collapseRepeatedRuneRuns(text, kRuneRunLongest), kPhraseLongest, kPhraseKept);
}

std::string collapseRepeatedRuneRuns(std::string_view text, std::size_t longest) {
  const std::u32string runes = transcriptRunes(text);
  std::u32string out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < runes.size(); ++i) {
    run = (i > 0 && runes[i] == runes[i - 1]) ? run + 1 : 1;
    if (run <= longest) out.push_back(runes[i]);
  }
  return transcriptUTF8(out);
}

std::string collapseRepeatedPhraseRuns(std::string_view text, std::size_t longest, std::size_t keep) {
  const std::u32string runes = transcriptRunes(text);
  std::u32string out;
  for (std::size_t i = 0; i < runes.size();) {
    // When nothing is collapsed the scan moves on by one code point, so a repeated phrase may
    // start anywhere in the text.
    auto [length, count] = repeatedTranscriptPhraseAt(runes, i, longest);
    if (length > 0 && count > keep) {
      for (std::size_t k = 0; k < keep; ++k) out.append(runes, i, length);
      i += length * count;
    } else {
      out.push_back(runes[i]);
      ++i;
    }
  }
  return transcriptUTF8(out);
}

std::pair<std::size_t, std::size_t> repeatedTranscriptPhraseAt(std::u32string_view runes, std::size_t pos,
                                                               std::size_t longest) {
  // The pos test comes first because the unsigned subtraction would wrap. Four code points are the
  // least that can hold a two-character phrase twice.
  if (pos > runes.size() || runes.size() - pos < 4) return {0, 0};
  const std::size_t remaining = runes.size() - pos;
  // Shorter lengths are tried first, so "xyxyxyxy" is reported as "xy" four times and not as
  // "xyxy" twice.
  for (std::size_t length = 2; length <= std::min(longest, remaining / 2); ++length) {
    const std::u32string_view phrase = runes.substr(pos, length);
    if (!transcriptPhraseHasContent(phrase)) continue;
    std::size_t count = 1;
    while (pos + (count + 1) * length <= runes.size() && runes.substr(pos + count * length, length) == phrase) {
      ++count;
    }
    if (count > kPhraseKept) return {length, count};
  }
  return {0, 0};
}

bool transcriptPhraseHasContent(std::u32string_view runes) {
  return std::any_of(runes.begin(), runes.end(), [](char32_t r) { return !isWideSeparator(r); });
}

bool isMeetingTranscriptFillerLine(std::string_view line) {
  // "Yes, yes." becomes "yesyes", which is "yes" twice. A line of separators alone becomes empty
  // and counts as filler, while a mix such as "yesno" does not.
  const std::string rest = base::ToLower(stripMeetingTranscriptDelimiters(line));
  if (rest.empty()) return true;
  return std::any_of(kFillerWords.begin(), kFillerWords.end(),
                     [&](std::string_view word) { return rest == word || repeatedStringOnly(rest, word); });
}

std::string stripMeetingTranscriptDelimiters(std::string_view text) {
  std::u32string runes = transcriptRunes(text);
  std::erase_if(runes, isWideSeparator);
  return transcriptUTF8(runes);
}

bool repeatedStringOnly(std::string_view text, std::string_view unit) {
  if (unit.empty() || text.size() < 2 * unit.size() || text.size() % unit.size() != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += unit.size()) {
    if (text.substr(i, unit.size()) != unit) return false;
  }
  return true;
}

std::int64_t transcriptNoteAnchorIndex(std::u32string_view transcript, std::string_view note) {
  if (base::IsBlank(note)) return -1;
  const std::u32string runes = transcriptRunes(note);
  std::u32string best;
  std::size_t best_at = std::u32string::npos;
  std::u32string word;
  auto consider = [&] {
    // The strict comparison lets the earlier of two equally long words win. A word becomes best
    // only once it is found, so an absent long word cannot displace a shorter one that occurs.
    if (word.size() > best.size() && word.size() >= kAnchorWordMin) {
      std::size_t at = transcript.find(word);
      if (at != std::u32string_view::npos) {
        best = word;
        best_at = at;
      }
    }
    word.clear();
  };
  for (char32_t r : runes) {
    if (isSeparator(r)) {
      consider();
    } else {
      word.push_back(r);
    }
  }
  // The last word has no separator after it to trigger the check.
  consider();
  return best_at == std::u32string::npos ? -1 : static_cast<std::int64_t>(best_at);
}

std::vector<textRange> mergeTextRanges(std::vector<textRange> ranges) {
  for (textRange& r : ranges) {
    r.start = std::max<std::int64_t>(r.start, 0);
    r.end = std::max(r.end, r.start);
  }
  // Sorted by start, a range can only meet the last merged one. The max below keeps a range lying
  // inside that one from shortening it.
  std::sort(ranges.begin(), ranges.end(), [](const textRange& a, const textRange& b) { return a.start < b.start; });
  std::vector<textRange> merged;
  for (const textRange& r : ranges) {
    if (merged.empty() || r.start > merged.back().end) {
      merged.push_back(r);
    } else {
      merged.back().end = std::max(merged.back().end, r.end);
    }
  }
  return merged;
}

}  // namespace brindell::service::meeting
