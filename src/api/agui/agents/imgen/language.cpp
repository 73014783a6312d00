/*
 * Sorts text by script and fits an aspect ratio into a pixel frame; the two jobs share no state.
 * The language side decodes one code point at a time, looks each up in a sorted range table and
 * decides from two counters alone. The size side turns a ratio string into a width and height that
 * stay within both limits.
 */
#include "api/agui/agents/imgen/imgen.h"

#include "base/text/text.h"

#include <algorithm>
#include <array>

namespace brindell::api::agui::agents::imgen {

namespace {

struct Range {
  char32_t first, last;
};

// The code points of the Unicode script Han (Unicode 15), in order.
constexpr std::array<Range, 21> kHan = {{
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
    {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
    {0x31350, 0x323AF},
}};

bool IsHan(char32_t r) {
  // Finds the first range that starts after r, which leaves the one before it as the only
  // candidate; this needs the table sorted and free of overlaps. For U+3006 the search stops at
  // 0x3007, steps back to 0x3005..0x3005 and answers false.
  auto it = std::upper_bound(kHan.begin(), kHan.end(), r, [](char32_t v, const Range& x) { return v < x.first; });
  // Below 0x2E80 there is no earlier range, and stepping back would leave the array.
  if (it == kHan.begin()) return false;
  --it;
  return r >= it->first && r <= it->last;
}

bool IsASCIILetter(char32_t r) { return (r >= U'A' && r <= U'Z') || (r >= U'a' && r <= U'z'); }

}  // namespace

LanguageClass DetectStringLanguage(std::string_view text) {
  // Other code points are walked past: beside Han or ASCII letters they
  // change nothing, and alone they decide nothing.
  int han = 0, ascii = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(text, i, &size);
    // A decode that reports size 0 still moves on one byte, or the loop would never end.
    i += size == 0 ? 1 : size;
    if (base::IsSpace(r)) continue;
    if (IsHan(r)) {
      ++han;
    } else if (IsASCIILetter(r)) {
      ++ascii;
    }
  }
  if (han > 0 && ascii > 0) return kLanguageMixed;
  if (han > 0) return kLanguageChinese;
  if (ascii > 0) return kLanguageEnglish;
  return kLanguageUndetermined;
}

std::pair<int, int> CalcSizeByRatio(int max_width, int max_height, std::string_view ratio) {
  struct Ratio {
    std::string_view text;
    int w, h;
  };
  static constexpr Ratio kRatios[] = {{"1:1", 1, 1},  {"2:3", 2, 3},   {"3:2", 3, 2},  {"3:4", 3, 4},
                                      {"4:3", 4, 3},  {"16:9", 16, 9}, {"9:16", 9, 16}};
  // A ratio outside the table keeps 1:1; the match is exact, with no trimming.
  int w = 1, h = 1;
  for (const auto& r : kRatios) {
    if (r.text == ratio) {
      w = r.w;
      h = r.h;
      break;
    }
  }
  // Single precision on purpose: the panel's sizes (682 for 2:3) come from it.
  const float r = static_cast<float>(w) / static_cast<float>(h);
  const float width = static_cast<float>(max_width);
  const float height = static_cast<float>(max_height);
  // The full width is used when its height fits. For 2:3 in 1024x1024, 1024 / 0.667 is 1536, too
  // tall, so the height stays 1024 and the width 682.67 is cut to 682.
  if (height >= width / r) return {max_width, static_cast<int>(width / r)};
  return {static_cast<int>(r * height), max_height};
}

}  // namespace brindell::api::agui::agents::imgen
