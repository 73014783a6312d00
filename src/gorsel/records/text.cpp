/*
 * Builds comparison keys, filtered lists and prompt-ready text with functions that keep no state
 * between calls. A streamed answer goes through responseText chunk by chunk inside
 * collectResponseText, while messageText reads one whole message. The case-blind word tests rest
 * on containsAnyFold, and the Chinese test decodes the text rune by rune and puts each rune to
 * IsCJKIdeograph.
 */
#include "gorsel/records/text.h"

#include <unordered_set>

#include "base/text/text.h"
#include "quarrix/search/url.h"

namespace brindell::gorsel {

std::string canonicalResultKey(const SearchResult& r) {
  std::string_view url = base::TrimSpace(r.URL);
  if (url.empty()) {
    // Trimming the joined text keeps blanks around the line feed, and leaves an empty key when
    // both parts are blank.
    return base::ToLower(base::TrimSpace(r.Title + "\n" + r.Content));
  }
  auto parsed = quarrix::search::ParseURL(url);
  if (!parsed) return base::ToLower(url);
  parsed->fragment.clear();
  // Folds path and query as well as the host, so URLs that differ only in letter case share a key.
  return base::ToLower(parsed->String());
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : list) {
    std::string trimmed = base::TrimmedCopy(entry);
    if (trimmed.empty()) continue;
    // The set holds lower-case forms and out the trimmed originals: "WinML" followed by "winml"
    // leaves "WinML".
    if (!seen.insert(base::ToLower(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

bool containsAny(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (base::Contains(text, p)) return true;
  }
  return false;
}

bool containsAnyFold(std::string_view text, std::span<const std::string_view> words) {
  const std::string lower = base::ToLower(text);
  for (std::string_view w : words) {
    if (base::Contains(lower, base::ToLower(w))) return true;
  }
  return false;
}

std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(t);
  }
  return "";
}

std::string joinSources(const std::vector<SearchSource>& sources) { return base::Join(sources, ", "); }

std::string messageText(const agent::model::Message& m) {
  if (!base::IsBlank(m.content)) return base::TrimmedCopy(m.content);
  std::vector<std::string> texts;
  for (const auto& part : m.content_parts) {
    // A text part may carry no text, so the optional is tested before it is read.
    if (part.type == agent::model::kPartText && part.text) texts.push_back(*part.text);
  }
  return base::TrimmedCopy(base::Join(texts, "\n"));
}

std::string responseText(const agent::model::Response* chunk) {
  if (chunk == nullptr) return "";
  std::string out;
  for (const auto& choice : chunk->choices) {
    if (base::IsBlank(choice.message.content)) continue;
    out += choice.message.content;
  }
  return base::TrimmedCopy(out);
}

base::Result<std::string> collectResponseText(const base::Context& ctx, agent::model::ResponseStream& stream) {
  std::string out;
  for (;;) {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    std::optional<agent::model::Response> chunk = stream.Recv(ctx);
    if (!chunk) {
      // Asked again because the context may have ended during Recv; otherwise a partial answer
      // would be returned as a complete one.
      if (ctx.Done()) return tl::unexpected(ctx.Err().error());
      return out;
    }
    // Each chunk is trimmed on its own, so blanks at chunk borders are lost: " hello" and " world
    // " give "helloworld".
    out += responseText(&*chunk);
  }
}

std::string xmlishEscape(std::string_view text) {
  // The ampersand goes first; later, it would turn a fresh "&lt;" into "&amp;lt;".
  std::string out = base::ReplaceAll(text, "&", "&amp;");
  out = base::ReplaceAll(out, "<", "&lt;");
  out = base::ReplaceAll(out, ">", "&gt;");
  return base::ReplaceAll(out, "\"", "&quot;");
}

bool IsCJKIdeograph(char32_t r) { return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF); }

bool asksForForeignSources(std::string_view text) {
  static constexpr std::string_view kForeignSourceWords[] = {
      "english", "英文", "global source", "global sources", "international source", "international sources"};
  return containsAnyFold(text, kForeignSourceWords);
}

bool ContainsChinese(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(text, i, &size);
    if (IsCJKIdeograph(r)) return true;
    // Moves on by at least one byte, so the loop ends even when decoding reports a size of 0.
    i += size == 0 ? 1 : size;
  }
  return false;
}

}  // namespace brindell::gorsel
