// The texts the summary service itself writes into a summary, in the
// language the page that asked for it shows (English unless it asked for
// Chinese). Earlier runs stored them in Chinese, and as the unfinished
// "文档摘要生成中"; those are still known for what they mean.
#pragma once

#include <string_view>

namespace brindell::service::summary {

struct SummaryWords {
  std::string_view NoOneLiner;     // the one-liner of a summary that ended without one
  std::string_view WholeDocument;  // the title of the one section of a document with no outline
  std::string_view TextLeftOut;    // ends a document's text that was cut at the bound
};

// The Chinese words for a language beginning with "zh" (in any case, blanks
// around), the English ones for any other.
const SummaryWords& summaryWordsFor(std::string_view language);

// True for a one-liner the service wrote in place of the model's, in any
// language and by any earlier run.
bool isFixedOneLiner(std::string_view text);
// True for the whole-document title in any language.
bool isWholeDocumentTitle(std::string_view text);

}  // namespace brindell::service::summary
