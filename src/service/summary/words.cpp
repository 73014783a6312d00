#include "service/summary/words.h"

#include "base/text/text.h"

namespace brindell::service::summary {

namespace {

constexpr SummaryWords kEnglish{
    .NoOneLiner = "No one-line summary was written.",
    .WholeDocument = "The whole document",
};

constexpr SummaryWords kChinese{
    .NoOneLiner = "未写出一句话总结。",
    .WholeDocument = "全文摘要",
};

// What runs before the words followed the page wrote as the one-liner.
constexpr std::string_view kOlderFixedOneLiner = "文档摘要生成中";

}  // namespace

const SummaryWords& summaryWordsFor(std::string_view language) {
  return base::HasPrefix(base::ToLower(base::TrimSpace(language)), "zh") ? kChinese : kEnglish;
}

bool isFixedOneLiner(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  return t == kEnglish.NoOneLiner || t == kChinese.NoOneLiner || t == kOlderFixedOneLiner;
}

bool isWholeDocumentTitle(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  return t == kEnglish.WholeDocument || t == kChinese.WholeDocument;
}

}  // namespace brindell::service::summary
