// SSD-cache support: one text document moved into the leading system
// messages under a content id, so that every prompt of a conversation starts
// with the same cached text; the keys that ask the server to build caches;
// and the rule that lets only well-formed cache ids through.
#include "agent/models/llamacpp/internal.h"
#include "base/crypto.h"
#include "base/text/text.h"

#include <set>

namespace brindell::agent::models::llamacpp {

using base::Json;

namespace {

// The length goes in front of the bytes, so that "ab" followed by "c" hashes differently from "a"
// followed by "bc". It is written low byte first by shifting, which gives the same hash on every
// machine; a length of 3 becomes 03 and seven zero bytes.
void writeVIZarizoHashBytes(base::Sha256& h, std::string_view bytes) {
  std::uint64_t n = bytes.size();
  char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  h.Update(std::string_view(len, 8));
  h.Update(bytes);
}

std::string ReferencedDocumentName(const am::File& f) {
  std::string_view n = base::TrimSpace(f.name);
  return n.empty() ? "attachment" : std::string(n);
}

std::string vizarizoDocumentReference(const am::File& f) {
  return fmt::format("[Document Reference: {}]", ReferencedDocumentName(f));
}

bool hasVIZarizoSystemTextPart(const std::vector<am::ContentPart>& parts) {
  for (const auto& p : parts) {
    if (p.type == am::kPartText && p.text && !base::IsBlank(*p.text)) return true;
  }
  return false;
}

// The document goes after whatever text the message has, set off by a blank line only if there is
// any. When the message has parts it must become a part too, as the last one; otherwise it extends
// the plain content.
am::Message appendVIZarizoSystemDocumentContext(const std::string& document_text, am::Message m) {
  std::string sep = (!base::IsBlank(m.content) || hasVIZarizoSystemTextPart(m.content_parts)) ? "\n\n" : "";
  if (!m.content_parts.empty()) {
    m.content_parts.push_back(am::ContentPart::Text(sep + document_text));
  } else {
    m.content += sep + document_text;
  }
  return m;
}

// nullopt: the document sits in a message that is not the user's.
std::optional<am::Message> replaceVIZarizoDocumentWithReference(const std::string& key, am::Message m) {
  // Becomes true at the first match. Text parts before that point stay as they are, and those
  // after it get the question label.
  bool replaced = false;
  std::vector<am::ContentPart> parts;
  for (const auto& p : m.content_parts) {
    if (p.type == am::kPartFile && p.file && vizarizoDocumentKey(*p.file) == key) {
      if (m.role != am::kRoleUser) return std::nullopt;
      parts.push_back(am::ContentPart::Text(vizarizoDocumentReference(*p.file)));
      // The content is moved behind the first reference so that the question follows the document.
      // Clearing it keeps the question from being sent twice.
      if (!replaced && !base::IsBlank(m.content)) {
        parts.push_back(am::ContentPart::Text("[User Question]\n" + m.content));
        m.content.clear();
      }
      replaced = true;
    } else if (replaced && p.type == am::kPartText && p.text) {
      parts.push_back(am::ContentPart::Text("[User Question]\n" + *p.text));
    } else {
      parts.push_back(p);
    }
  }
  if (replaced) m.content_parts = std::move(parts);
  return m;
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Hashes the name exactly as given, without trimming, together with the data. The same content
// under two names therefore gives two keys; a file that is not a text document has the empty key.
std::string vizarizoDocumentKey(const am::File& f) {
  if (!isTextDocumentFile(f)) return "";
  base::Sha256 h;
  writeVIZarizoHashBytes(h, f.name);
  writeVIZarizoHashBytes(h, f.data);
  return h.FinalHex();
}

// Finds the distinct text documents in all messages and, if there is exactly one, derives the
// cache id. Only system texts and the document enter the hash, so further user and assistant turns
// keep the same id.
vizarizoDocumentSelection selectVIZarizoDocument(const std::vector<am::Message>& messages) {
  vizarizoDocumentSelection sel;
  base::Sha256 h;
  // Part of every document cache id: a change to this text changes all of them.
  writeVIZarizoHashBytes(h, "brindell-phison-document-prefix-v8");
  std::map<std::string, am::File> docs;
  for (const auto& m : messages) {
    if (m.role == am::kRoleSystem) {
      writeVIZarizoHashBytes(h, m.content);
      for (const auto& p : m.content_parts) {
        if (p.type == am::kPartText && p.text) writeVIZarizoHashBytes(h, *p.text);
      }
    }
    for (const auto& p : m.content_parts) {
      if (p.type == am::kPartFile && p.file && isTextDocumentFile(*p.file)) {
        // Keyed by content, so one document attached in several turns counts once.
        docs.emplace(vizarizoDocumentKey(*p.file), *p.file);
      } else if (p.type != am::kPartText) {
        // Images, audio and other files clear this flag. A text document does not; it shows up in
        // count instead.
        sel.textOnly = false;
      }
    }
  }
  sel.count = static_cast<int>(docs.size());
  if (docs.size() == 1) {
    const auto& [key, file] = *docs.begin();
    writeVIZarizoHashBytes(h, file.name);
    writeVIZarizoHashBytes(h, file.data);
    sel.cacheID = "doc-v1-" + h.FinalHex();
    sel.documentKey = key;
    sel.document = file;
  }
  return sel;
}

// Replaces the document with a reference wherever it occurs and puts its text at the end of the
// leading system messages. The number returned is how many messages form that prefix: 2 for two
// system messages, 1 when one had to be added. It gives up with nullopt when a system message
// appears later or the document sits outside a user message.
std::optional<std::pair<std::vector<am::Message>, int>> canonicalizeVIZarizoDocumentMessages(
    const std::vector<am::Message>& messages, const vizarizoDocumentSelection& sel) {
  if (sel.count != 1 || !sel.document) return std::nullopt;
  std::size_t leading = 0;
  while (leading < messages.size() && messages[leading].role == am::kRoleSystem) ++leading;
  for (std::size_t i = leading; i < messages.size(); ++i) {
    if (messages[i].role == am::kRoleSystem) return std::nullopt;
  }
  std::vector<am::Message> out;
  out.reserve(messages.size() + 1);
  for (const auto& m : messages) {
    auto replaced = replaceVIZarizoDocumentWithReference(sel.documentKey, m);
    if (!replaced) return std::nullopt;
    out.push_back(std::move(*replaced));
  }
  std::string text = textFromFilePart(*sel.document);
  if (leading >= 1) {
    out[leading - 1] = appendVIZarizoSystemDocumentContext(text, std::move(out[leading - 1]));
    return std::make_pair(std::move(out), static_cast<int>(leading));
  }
  out.insert(out.begin(), am::Message::System(text));
  return std::make_pair(std::move(out), 1);
}

// If the rewrite is not possible, the messages go back unchanged but the selection is still
// returned, without a prefix count being set.
std::pair<std::vector<am::Message>, std::optional<vizarizoDocumentSelection>> prepareVIZarizoDocumentRequest(
    const options& o, const std::vector<am::Message>& messages) {
  if (!o.supportsVIZarizoCacheSubfolder) return {messages, std::nullopt};
  auto sel = selectVIZarizoDocument(messages);
  if (sel.count == 1) {
    if (auto canon = canonicalizeVIZarizoDocumentMessages(messages, sel)) {
      sel.prefixMessages = canon->second;
      return {std::move(canon->first), sel};
    }
  }
  return {messages, sel};
}

// Values already in the body for the prefix count and the marker are dropped first, so only this
// selection can set them. With static caching and several documents neither branch runs, and a
// cache id in the body stays.
void applyVIZarizoSelectionKeys(const options& o, const vizarizoDocumentSelection& sel, Json& body) {
  body.erase("vizarizo_cache_prefix_messages");
  body.erase(kPromptPreflightMarker);
  if (o.staticDocumentCache && sel.count == 1) {
    body["vizarizo_cache_id"] = sel.cacheID;
    if (sel.prefixMessages > 0 && o.supportsVIZarizoCachePrefixBoundary) {
      body["vizarizo_cache_prefix_messages"] = sel.prefixMessages;
    }
  } else if (!o.staticDocumentCache || sel.count == 0) {
    body.erase("vizarizo_cache_id");
    if (sel.textOnly && o.supportsVIZarizoCachePromptPreflight) body[kPromptPreflightMarker] = true;
  }
}

// The prefix has 7 characters and must be followed by exactly 64 lower-case hex digits, 71 in all.
bool isVIZarizoDocumentCacheID(std::string_view id) {
  id = base::TrimSpace(id);
  return base::HasPrefix(id, "doc-v1-") && IsLowerHex64(id.substr(7));
}

bool isVIZarizoCacheID(std::string_view id) {
  id = base::TrimSpace(id);
  if (isVIZarizoDocumentCacheID(id)) return true;
  // "thread-v1-" has 10 characters, so the digits start at index 10.
  return base::HasPrefix(id, "thread-v1-") && IsLowerHex64(id.substr(10));
}

// Returns whether the body was changed. An id that is not a string is handled like an empty one:
// it is removed along with the prefix count.
bool applyVIZarizoCacheFieldCompatibility(Json& body) {
  std::string raw;
  bool present = body.contains("vizarizo_cache_id");
  if (present && body["vizarizo_cache_id"].is_string()) raw = body["vizarizo_cache_id"].get<std::string>();
  std::string id(base::TrimSpace(raw));
  if (id.empty() || !isVIZarizoCacheID(id)) {
    bool changed = present || body.contains("vizarizo_cache_prefix_messages");
    body.erase("vizarizo_cache_id");
    body.erase("vizarizo_cache_prefix_messages");
    return changed;
  }
  bool changed = false;
  // The check ignored surrounding blanks, so the trimmed id is written back.
  if (id != raw) {
    body["vizarizo_cache_id"] = id;
    changed = true;
  }
  // A prefix count belongs to document ids only; next to a thread id it is removed.
  if (!isVIZarizoDocumentCacheID(id) && body.contains("vizarizo_cache_prefix_messages")) {
    body.erase("vizarizo_cache_prefix_messages");
    changed = true;
  }
  return changed;
}

}  // namespace brindell::agent::models::llamacpp
