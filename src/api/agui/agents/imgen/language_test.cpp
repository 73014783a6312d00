/*
 * Checks both functions with tables of inputs and expected results; the rows are independent, and
 * a failing row prints its input.
 */
#include "api/agui/agents/imgen/imgen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindell::api::agui::agents::imgen {
namespace {

TEST(DetectStringLanguageTest, DecidedByHanCharactersAndASCIILetters) {
  struct Case {
    std::string text;
    LanguageClass want;
  };
  // The single marks 〇 (U+3007) and 々 (U+3005) each hit a range of one code point. In "café" the é
  // counts for neither side, so the three ASCII letters decide.
  std::vector<Case> cases = {
      {"", kLanguageUndetermined},
      {" \t\n\u3000", kLanguageUndetermined},
      {"12345", kLanguageUndetermined},
      {"！？…", kLanguageUndetermined},
      {"橘猫", kLanguageChinese},
      {"一只橘猫，在雨中！", kLanguageChinese},
      {"〇々", kLanguageChinese},
      {"\xF0\xA0\x80\x80", kLanguageChinese},  // U+20000, beyond the basic plane
      {"a cat in the rain", kLanguageEnglish},
      {"cat: 3 dogs!", kLanguageEnglish},
      {"café", kLanguageEnglish},
      {"画一只 cat", kLanguageMixed},
      {"AI 图像 2024!", kLanguageMixed},
      {"ねこ", kLanguageUndetermined},  // kana are not Han
      {"猫ねこ", kLanguageChinese},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectStringLanguage(c.text), c.want) << c.text;
}

TEST(CalcSizeByRatioTest, TheRatioTableInsideTheLargestSquare) {
  struct Case {
    std::string ratio;
    int width, height;
  };
  // The last four rows pin the exact match: an unlisted ratio, a leading space, a slash and an
  // empty string each give the 1:1 result.
  std::vector<Case> cases = {
      {"1:1", 1024, 1024}, {"2:3", 682, 1024},  {"3:2", 1024, 682},  {"3:4", 768, 1024},
      {"4:3", 1024, 768},  {"16:9", 1024, 576}, {"9:16", 576, 1024}, {"21:9", 1024, 1024},
      {" 16:9", 1024, 1024}, {"16/9", 1024, 1024}, {"", 1024, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalcSizeByRatio(1024, 1024, c.ratio), std::make_pair(c.width, c.height)) << c.ratio;
  }
  // A frame that is not square keeps the ratio inside both limits.
  EXPECT_EQ(CalcSizeByRatio(1024, 512, "1:1"), std::make_pair(512, 512));
  // Here the frame already has the ratio: 1920 / (16/9) rounds to 1080, which equals the limit, so
  // the full-width branch is taken.
  EXPECT_EQ(CalcSizeByRatio(1920, 1080, "16:9"), std::make_pair(1920, 1080));
}

}  // namespace
}  // namespace brindell::api::agui::agents::imgen
