#include "service/summary/words.h"

#include "base/text/text.h"
#include "service/summary/convert/bounds.h"

namespace brindell::service::summary {

namespace {

constexpr SummaryWords kEnglish{
    .NoOneLiner = "No one-line summary was written.",
    .WholeDocument = "The whole document",
    .TextLeftOut = "_The rest of this document was left out: a summary reads at most the first 4 MiB of its text._",
};

constexpr SummaryWords kChinese{
    .NoOneLiner = "未写出一句话总结。",
    .WholeDocument = "全文摘要",
    .TextLeftOut = "_本文档其余部分未收录：摘要最多读取正文的前 4 MiB。_",
};

// The note and the blank line before it fit in the room the converters leave.
static_assert(kEnglish.TextLeftOut.size() + 3 <= kDocumentNoteRoom && kChinese.TextLeftOut.size() + 3 <= kDocumentNoteRoom);
static_assert(kDocumentTextBound == 4u << 20, "the note names the bound");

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
