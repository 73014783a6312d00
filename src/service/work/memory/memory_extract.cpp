/*
 * Draws lasting facts from a session's latest exchange and writes them to the work memory store.
 * workAutoMemoryMessages picks out that exchange; extractAndCommit hands messages and the memories
 * already held to the extractor, then stores what comes back as updates or new memories.
 * safeWorkMemoryExtractor wraps another extractor and drops whatever breaks the prompt's rules. An
 * operation's scope and confidence travel as topics, so they must stay on it until
 * extractAndCommit has read them. Calls to the extractor take turns under extractMu_.
 */
#include "service/work/memory/memory_extract.h"

#include "base/text/text.h"
#include "service/work/memory/memory_store.h"
#include "service/work/workspace/identity.h"

#include <re2/re2.h>

namespace brindell::service::work {

namespace {

namespace memory = agent::memory;

// Memory text comes from a model and its user: RE2 matches in time linear in
// the text, where a backtracking matcher recurses per character.
bool HoldsPersonalData(std::string_view text) {
  // The patterns are function statics: each is compiled on the first call and then shared, since
  // compiling costs far more than a match.
  static const RE2 kEmail(R"((?i)\b[a-z0-9_.%+-]+@[a-z0-9_.-]+\.[a-z]{2,}\b)");
  // 12 to 18 digits, each with an optional blank or dash after it, and one closing digit: 13 to 19
  // digits in all, so "1234 5678 9012 3456" matches with 16.
  static const RE2 kCardLike(R"(\b(?:\d[ -]?){12,18}\d\b)");
  // Ten digits grouped 3-3-4 with optional separators, such as "555-010-0199" or the same digits
  // run together.
  static const RE2 kPhone(R"(\b\d{3}[- ]?\d{3}[- ]?\d{4}\b)");
  const re2::StringPiece in(text.data(), text.size());
  return RE2::PartialMatch(in, kEmail) || RE2::PartialMatch(in, kCardLike) || RE2::PartialMatch(in, kPhone);
}

// A value that is not a JSON string reads as empty, so get() cannot throw on a wrong type and
// callers need only handle blank text.
std::string StateText(const agent::session::Session& s, const std::string& key) {
  base::Json v = s.StateValue(key);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

// The prompt only asks; safeWorkMemoryExtractor::Extract enforces. The topic words used here must
// match the constants compared there, or good candidates are dropped without an error.
const char* const kWorkMemoryExtractionPrompt =
    "Extract only high-confidence durable facts from the provided real user and assistant messages. Ignore "
    "application-injected context. Do not store secrets, credentials, personal sensitive data, temporary errors, "
    "one-time command output, in-progress state, or unverified inference. Only add or update fact memories. Never "
    "create episodes and never delete or clear memories. Every candidate must include exactly one scope topic "
    "(scope:user or scope:workspace) and the topic confidence:high. Use scope:workspace for repository rules and "
    "project conventions, and scope:user for personal preferences and stable working methods. Omit any candidate "
    "whose scope or confidence is uncertain.";

// The check runs on the normalised text because that is the form that gets stored. A match rejects
// the whole memory; nothing is masked or cut out.
base::Result<std::string> normalizeAutoMemoryContent(std::string_view content) {
  auto out = normalizeMemoryContent(content);
  if (!out) return out;
  if (HoldsPersonalData(*out)) return base::Err("automatic memory contains personal sensitive material");
  return out;
}

// The first scope topic in list order decides, and an empty result means that none was found.
// Topics are trimmed and lower-cased before comparing, so the constants have to be lower-case
// themselves.
std::string autoMemoryScope(const std::vector<std::string>& topics) {
  for (const auto& t : topics) {
    std::string lower = base::ToLowerASCII(base::TrimSpace(t));
    if (lower == kMemoryTopicScopeUser) return std::string(kWorkMemoryScopeUser);
    if (lower == kMemoryTopicScopeWorkspace) return std::string(kWorkMemoryScopeWorkspace);
  }
  return "";
}

// Case is ignored, but blanks are trimmed only from the list's entries; the topic asked for must
// come without them.
bool hasMemoryTopic(const std::vector<std::string>& topics, std::string_view topic) {
  for (const auto& t : topics) {
    if (base::EqualFold(base::TrimSpace(t), topic)) return true;
  }
  return false;
}

// Works by prefix, so unknown values such as "scope:other" go too. Topics that stay keep their
// original spelling: {"Scope:user", "Editor", "confidence:high"} becomes {"Editor"}.
std::vector<std::string> stripMemoryControlTopics(const std::vector<std::string>& topics) {
  std::vector<std::string> out;
  for (const auto& t : topics) {
    std::string lower = base::ToLower(base::TrimSpace(t));
    if (base::HasPrefix(lower, "scope:") || base::HasPrefix(lower, "confidence:")) continue;
    out.push_back(t);
  }
  return out;
}

// A failure of the inner extractor is passed on, but a candidate that breaks a rule is merely left
// out, so one bad candidate does not cost the others.
base::Result<std::vector<memory::Operation>> safeWorkMemoryExtractor::Extract(
    const base::Context& ctx, const std::vector<agent::model::Message>& messages,
    const std::vector<memory::Entry>& existing) {
  auto ops = inner_->Extract(ctx, messages, existing);
  if (!ops) return ops;
  std::vector<memory::Operation> admitted;
  for (auto& op : *ops) {
    if (op.type != memory::kOpAdd && op.type != memory::kOpUpdate) continue;
    // An empty kind is let through and set to fact below; any other kind, such as an episode, is
    // dropped.
    if (!op.memory_kind.empty() && op.memory_kind != memory::kKindFact) continue;
    if (autoMemoryScope(op.topics).empty() || !hasMemoryTopic(op.topics, kMemoryTopicConfidenceHigh)) continue;
    auto content = normalizeAutoMemoryContent(op.memory);
    if (!content) continue;
    op.memory = std::move(*content);
    op.memory_kind = memory::kKindFact;
    // The topics leave here untouched, control topics included, because extractAndCommit reads
    // scope and confidence from them again.
    admitted.push_back(std::move(op));
  }
  return admitted;
}

std::vector<agent::model::Message> workAutoMemoryMessages(const agent::session::Session* s) {
  if (s == nullptr) return {};
  const auto events = s->Events();
  auto has_user = [](const agent::event::Event& ev) {
    if (!ev.response) return false;
    for (const auto& c : ev.response->choices) {
      if (c.message.role == agent::model::kRoleUser || c.delta.role == agent::model::kRoleUser) return true;
    }
    return false;
  };
  // Searching backwards finds the last event with a user role, where the latest turn begins. A
  // reverse iterator's base() points one element past it: with the user at index 3, base() is at
  // 4, and std::prev leads back to 3.
  auto start = std::find_if(events.rbegin(), events.rend(), has_user);
  if (start == events.rend()) return {};
  std::string user, assistant;
  for (auto it = std::prev(start.base()); it != events.end(); ++it) {
    if (!it->response) continue;
    for (const auto& c : it->response->choices) {
      if (c.message.role == agent::model::kRoleUser && !base::IsBlank(c.message.content)) {
        user = c.message.content;
      } else if (c.message.role == agent::model::kRoleAssistant && !base::IsBlank(c.message.content)) {
        // A full message replaces the text gathered so far, while deltas append to it. Deltas
        // "Hel" and "lo" followed by the message "Hello" therefore give "Hello", not the text
        // twice.
        assistant = c.message.content;
      } else if (c.delta.role == agent::model::kRoleAssistant && !c.delta.content.empty()) {
        assistant += c.delta.content;
      }
    }
  }
  // A turn without an answer yet, or without user text, yields no messages at all, never half an
  // exchange.
  if (base::IsBlank(user) || base::IsBlank(assistant)) return {};
  return {agent::model::Message::User(user), agent::model::Message::Assistant(assistant)};
}

std::string workMemoryWorkspaceFromSession(const agent::session::Session* s) {
  if (s == nullptr) return "";
  return normalizeWorkspaceRoot(StateText(*s, "workspace_root"));
}

std::string workMemoryRunID(const agent::session::Session* s) {
  if (s == nullptr) return "";
  if (auto run = base::TrimSpace(StateText(*s, "work.last_run_id")); !run.empty()) return std::string(run);
  const auto events = s->Events();
  // Newest first, so the id comes from the latest event that has one; with no such event the
  // result is empty.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!base::IsBlank(it->invocation_id)) return it->invocation_id;
  }
  return "";
}

base::Status workMemoryStore::extractAndCommit(const base::Context& ctx, const agent::session::Session& s,
                                               const std::vector<agent::model::Message>& messages) {
  if (!extractor_) return base::Err("work memory extraction is off");
  const std::string root = workMemoryWorkspaceFromSession(&s);
  auto existing = base_->ReadMemories(ctx, {.app_name = std::string(kWorkMemoryAppName), .user_id = userID_}, 0);
  if (!existing) return tl::unexpected(existing.error());
  // Without a workspace root only the user's own memories are read. With one, the workspace's are
  // added, so that the extractor can name entries of either kind in an update.
  if (!root.empty()) {
    auto ws = base_->ReadMemories(
        ctx, {.app_name = std::string(kWorkMemoryAppName), .user_id = workspaceMemoryKey(userID_, root)}, 0);
    if (!ws) return tl::unexpected(ws.error());
    existing->insert(existing->end(), ws->begin(), ws->end());
  }
  base::Result<std::vector<memory::Operation>> ops;
  {
    // The lock covers the extractor call alone; reading the memories and storing the results
    // happen outside it.
    std::lock_guard lock(extractMu_);
    ops = extractor_->Extract(ctx, messages, *existing);
  }
  if (!ops) return tl::unexpected(ops.error());
  if (auto st = ctx.Err(); !st) return st;
  const std::string run_id = workMemoryRunID(&s);
  for (const auto& op : *ops) {
    // Checked before each operation, so a cancelled run stops between writes. What was stored
    // before a cancellation or an error stays; nothing is rolled back.
    if (auto st = ctx.Err(); !st) return st;
    std::string scope = autoMemoryScope(op.topics);
    if (scope.empty() || !hasMemoryTopic(op.topics, kMemoryTopicConfidenceHigh)) continue;
    // A workspace fact from a session without a workspace has nowhere to belong and is skipped,
    // not turned into a user fact.
    if (scope == kWorkMemoryScopeWorkspace && root.empty()) continue;
    std::vector<std::string> topics = stripMemoryControlTopics(op.topics);
    if (op.type == memory::kOpUpdate && !base::IsBlank(op.memory_id)) {
      // Content, topics and kind are replaced, while the other fields keep their stored values.
      // When the id cannot be read, control falls through and the fact is remembered as a new one.
      if (auto stored = Get(ctx, op.memory_id)) {
        stored->Content = op.memory;
        stored->Topics = std::move(topics);
        stored->Kind = memory::kKindFact;
        if (auto r = Update(ctx, *stored); !r) return tl::unexpected(r.error());
        // Needed to keep the fact from being stored a second time below, with topics that have
        // already been moved away.
        continue;
      }
    }
    auto r = Remember(ctx, {.Scope = scope,
                            .WorkspaceRoot = root,
                            .Content = op.memory,
                            .Kind = std::string(memory::kKindFact),
                            .Topics = std::move(topics),
                            .Source = std::string(kWorkMemorySourceAuto),
                            .SourceThreadID = s.ID(),
                            .SourceRunID = run_id,
                            .Confidence = "high"});
    if (!r) return tl::unexpected(r.error());
  }
  return base::Ok();
}

}  // namespace brindell::service::work
