/*
 * Holds the rules that memory stores and their callers share: how entries are shown to a model,
 * how an id is derived, how a search ranks entries, and how proposed operations reach a Service.
 * RankMatches splits the query with QueryTokens and scores entries with Hits. LatestExchange picks
 * the messages of the last turn out of a session, and ApplyOperations carries out a list of
 * operations in order. The code keeps no state of its own.
 */
#include "agent/memory/memory.h"

#include "base/crypto.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/time.h"

#include <algorithm>

namespace brindell::agent::memory {

// Clearing is the one tool that is off unless switched on, as it removes all of a user's memories
// at once.
ToolSwitches DefaultTools() {
  return {{std::string(kToolAdd), true},   {std::string(kToolUpdate), true}, {std::string(kToolDelete), true},
          {std::string(kToolClear), false}, {std::string(kToolSearch), true}, {std::string(kToolLoad), true}};
}

// Writes one line per entry. Ids, topics and texts are JSON-encoded, so a line break inside a
// memory becomes \n and cannot start what looks like another entry.
std::string MemoryNotes(const std::vector<Entry>& entries, bool with_ids) {
  std::string text = "<memory-notes>";
  for (const auto& e : entries) {
    // A default time_point means that updated_at was not set; the memory's own date stands in.
    const auto when = e.updated_at != std::chrono::system_clock::time_point{} ? e.updated_at : e.memory.last_updated;
    text += "\n- ";
    if (with_ids) text += "id " + base::EncodeJSON(base::Json(e.id)) + ", ";
    text += "saved " + base::Time::FromSystem(when).UTC().Format("%Y-%m-%d");
    if (e.memory.author == kAuthorModel) {
      text += " by a model";
    } else if (e.memory.author == kAuthorPerson) {
      text += " by the user";
    } else {
      text += ", origin not recorded";
    }
    if (!e.memory.conversation.empty()) text += " in conversation " + base::EncodeJSON(base::Json(e.memory.conversation));
    if (!e.memory.topics.empty()) text += "; topics " + base::EncodeJSON(base::Json(e.memory.topics));
    text += ": " + base::EncodeJSON(base::Json(e.memory.memory));
  }
  return text + "\n</memory-notes>";
}

std::string NormalizeKind(std::string_view kind) {
  if (kind.empty() || kind == kKindFact) return std::string(kKindFact);
  return std::string(kind);
}

// The same content, app, user and kind give the same id, so a repeated memory can be recognised by
// it. Topics do not count. The kind is added only when it is not the default, so an empty kind and
// kKindFact share an id.
std::string MemoryID(const UserKey& key, std::string_view content, std::string_view kind) {
  std::string text = "memory:";
  text += content;
  text += "|app:" + key.app_name + "|user:" + key.user_id;
  std::string k = NormalizeKind(kind);
  if (k != kKindFact) text += "|kind:" + k;
  return base::Sha256Hex(text);
}

base::Error LimitExceeded(const std::string& user, int limit, int current) {
  return base::Error(fmt::format("memory limit exceeded for user {}, limit: {}, current: {}", user, limit, current));
}

namespace {

bool IsWordRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // Outside ASCII, everything but white space and the common punctuation
  // blocks counts as a letter: words of any script, CJK runs included.
  if (base::IsSpace(r)) return false;
  if (r >= 0x2000 && r <= 0x206F) return false;  // general punctuation
  if (r >= 0x3000 && r <= 0x303F) return false;  // CJK symbols and punctuation
  if (r >= 0xFF00 && r <= 0xFF0F) return false;  // full-width punctuation
  // U+FFFD stands for bytes that could not be decoded, so it separates words.
  if (r == 0xFFFD) return false;
  return true;
}

}  // namespace

std::vector<std::string> QueryTokens(std::string_view text) {
  std::string lower = base::ToLower(text);
  std::vector<std::string> out;
  std::string current;
  std::size_t runes = 0;
  auto flush = [&] {
    if (runes >= 2) out.push_back(current);
    current.clear();
    runes = 0;
  };
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(lower, i, &size);
    // Without a decoded size i would not advance and the loop would not end.
    if (size == 0) break;
    if (IsWordRune(r)) {
      current.append(lower, i, size);
      ++runes;
    } else {
      flush();
    }
    i += size;
  }
  // A word that reaches the end of the text has no separator after it to flush it.
  flush();
  return out;
}

// Matches substrings, so "art" also hits "party". A token counts once however often it occurs in
// the entry.
int Hits(const std::vector<std::string>& tokens, const Entry& e) {
  std::string hay = base::ToLower(e.memory.memory + " " + base::Join(e.memory.topics, " "));
  int hits = 0;
  for (const auto& t : tokens) {
    if (hay.find(t) != std::string::npos) ++hits;
  }
  return hits;
}

// Entries without a hit are dropped, so a query with no usable token finds nothing. More hits come
// first, then the newer update, then the smaller id, which keeps the order the same from run to
// run.
std::vector<Entry> RankMatches(std::vector<Entry> entries, const SearchOptions& options) {
  auto tokens = QueryTokens(options.query);
  std::vector<std::pair<int, Entry>> scored;
  for (auto& e : entries) {
    int h = Hits(tokens, e);
    if (h > 0) scored.emplace_back(h, std::move(e));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second.updated_at != b.second.updated_at) return a.second.updated_at > b.second.updated_at;
    return a.second.id < b.second.id;
  });
  std::vector<Entry> out;
  for (auto& [h, e] : scored) {
    // A max_results of 0 or less sets no limit.
    if (options.max_results > 0 && static_cast<int>(out.size()) >= options.max_results) break;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<model::Message> LatestExchange(const session::Session& s) {
  auto events = s.Events();
  std::vector<model::Message> out;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (session::EventRole(*it) != model::kRoleUser || !it->response || it->response->choices.empty()) continue;
    out.push_back(it->response->choices[0].message);
    // The base of a reverse iterator is the element after the one it points to. With events u1,
    // a1, u2, a2 the search stops at u2, and this loop starts at a2.
    for (auto fwd = it.base(); fwd != events.end(); ++fwd) {
      if (!fwd->response || fwd->IsError() || fwd->IsPartial()) continue;
      if (fwd->response->object != model::kObjectChatCompletion) continue;
      for (const auto& c : fwd->response->choices) {
        // Messages that call tools are steps on the way and not answers, so they are left out even
        // when they carry text.
        if (c.message.role == model::kRoleAssistant && !c.message.content.empty() && c.message.tool_calls.empty()) {
          out.push_back(c.message);
        }
      }
    }
    break;
  }
  return out;
}

// Stops at the first operation that fails and returns its error; those before it stay applied. An
// unknown type changes nothing and is no error.
base::Status ApplyOperations(const base::Context& ctx, Service& svc, const UserKey& key,
                             const std::vector<Operation>& ops) {
  for (const auto& op : ops) {
    std::string type = base::ToLowerASCII(base::TrimSpace(op.type));
    std::string text(base::TrimSpace(op.memory));
    base::Status st;
    if (type == kOpAdd) {
      if (text.empty()) continue;
      auto r = svc.AddMemory(ctx, key, text, op.topics, op.memory_kind);
      if (!r) st = tl::unexpected(r.error());
    } else if (type == kOpUpdate) {
      if (text.empty()) continue;
      // An update without an id, or one the service refuses, is added as a new memory, so the text
      // is not lost. Only a failure of that add counts as an error.
      auto r = op.memory_id.empty() ? base::Result<std::string>(base::Err("no id"))
                                    : svc.UpdateMemory(ctx, key, op.memory_id, text, op.topics, op.memory_kind);
      if (!r) {
        auto added = svc.AddMemory(ctx, key, text, op.topics, op.memory_kind);
        if (!added) st = tl::unexpected(added.error());
      }
    } else if (type == kOpDelete) {
      if (!op.memory_id.empty()) st = svc.DeleteMemory(ctx, key, op.memory_id);
    } else if (type == kOpClear) {
      st = svc.ClearMemories(ctx, key);
    }
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace brindell::agent::memory
