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

std::size_t wholeCharactersLength(std::string_view text) {
  // The last lead byte among the final four says how long its character is.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xc0) == 0x80) continue;
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

std::pair<std::string_view, bool> boundDocumentText(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return {text, false};
  return {base::TruncateBytes(text, bound), true};
}

}  // namespace brindell::service::summary
