// How much of a document the conversion roads take: the text is bounded to
// what a summary can use, and the bytes an archive inflates to find it are
// bounded too, so a small file that claims gigabytes costs no more than a
// document of the bound's size. The converters gather their text through
// documentText and say whether they left something out; the service ends
// such a text with its note.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::service::summary {

// The most text a document keeps. Every stage of a summary sends the whole
// text to a local chat model, and 4 MiB is about a million tokens: past any
// local model's context, so nothing beyond it could reach a summary anyway.
inline constexpr std::size_t kDocumentTextBound = 4u << 20;
// Room kept under the bound for the note that ends a cut text.
inline constexpr std::size_t kDocumentNoteRoom = 512;
// The text a converter hands back at most, the note's room left free.
inline constexpr std::size_t kConvertedTextBound = kDocumentTextBound - kDocumentNoteRoom;
// The most bytes one document inflates in all, its archive's parts together:
// the work agent's document reader refuses a larger document.xml.
inline constexpr std::size_t kDocumentInflateBound = 64u << 20;

// Text taken up to a bound: what would pass it is left out, and the cut falls
// on a character boundary.
class documentText {
 public:
  explicit documentText(std::size_t bound = kConvertedTextBound) : bound_(bound) {}

  // Appends what fits of piece; false once anything was left out.
  bool Append(std::string_view piece);
  // Says that the document held more than was taken (a part was not read).
  void MarkCut() { cut_ = true; }
  // True once something was left out; no more text is taken then.
  bool Cut() const { return cut_; }
  // The bytes that may still be appended.
  std::size_t Room() const { return bound_ - text_.size(); }
  const std::string& Text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::size_t bound_;
  std::string text_;
  bool cut_ = false;
};

// text cut to at most bound bytes on a character boundary, and whether it was cut.
std::pair<std::string_view, bool> boundDocumentText(std::string_view text, std::size_t bound = kConvertedTextBound);

}  // namespace brindell::service::summary
