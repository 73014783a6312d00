#include "service/summary/convert/bounds.h"

#include "agent/tools/docx/docx.h"
#include "base/text/text.h"

namespace brindell::service::summary {

// One bound for both readers of the same files.
static_assert(kDocumentInflateBound == agent::tools::DocxOptions{}.max_xml_bytes);
static_assert(kConvertedTextBound < kDocumentTextBound);

bool documentText::Append(std::string_view piece) {
  if (cut_) return false;
  if (piece.size() <= Room()) {
    text_.append(piece);
    return true;
  }
  // The first piece past the room takes its share at once, and never more.
  if (text_.capacity() < bound_) text_.reserve(bound_);
  text_.append(base::TruncateBytes(piece, Room()));
  cut_ = true;
  return false;
}

std::pair<std::string_view, bool> boundDocumentText(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return {text, false};
  return {base::TruncateBytes(text, bound), true};
}

}  // namespace brindell::service::summary
