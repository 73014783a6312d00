// Long-term memory: short texts an agent keeps about a user across sessions,
// with topics and a kind ("fact" or "episode"). A memory's id is the SHA-256
// of its content, application, user key and kind (MemoryID), so storing the
// same text again reaches the same entry. Services keep the entries and offer
// the memory tools; an Extractor proposes operations from a conversation.
#pragma once

#include "agent/model/model.h"
#include "agent/session/session.h"
#include "agent/tool/tool.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::agent::memory {

inline constexpr std::string_view kKindFact = "fact";
inline constexpr std::string_view kKindEpisode = "episode";

// Live memories one user key may hold.
inline constexpr int kDefaultMemoryLimit = 1000;

// Tool names; each can be switched on or off.
inline constexpr std::string_view kToolAdd = "memory_add";
inline constexpr std::string_view kToolUpdate = "memory_update";
inline constexpr std::string_view kToolDelete = "memory_delete";
inline constexpr std::string_view kToolClear = "memory_clear";
inline constexpr std::string_view kToolSearch = "memory_search";
inline constexpr std::string_view kToolLoad = "memory_load";

// Which tools a service offers, by name; names not listed take DefaultTools'.
using ToolSwitches = std::map<std::string, bool>;
// Every tool but memory_clear.
ToolSwitches DefaultTools();

struct UserKey {
  std::string app_name;
  std::string user_id;  // the user key: a user id or any key the caller scopes by
};

// Who wrote a memory, as far as its service knows.
inline constexpr std::string_view kAuthorModel = "model";    // a model, through a tool or by extraction
inline constexpr std::string_view kAuthorPerson = "person";  // the person, by hand

struct Memory {
  std::string memory;  // the text
  std::vector<std::string> topics;
  std::string kind;  // kKindFact or kKindEpisode
  std::chrono::system_clock::time_point last_updated;
  std::string author;        // kAuthorModel, kAuthorPerson, or empty when not recorded
  std::string conversation;  // the session it was written in, when known
};

struct Entry {
  std::string id;
  std::string app_name;
  std::string user_id;
  Memory memory;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
};

// sha256 hex of "memory:" + content + "|app:" + app + "|user:" + user key,
// followed by "|kind:" + kind unless the kind is "fact" (or empty).
std::string MemoryID(const UserKey& key, std::string_view content, std::string_view kind);

// "" and "fact" are "fact"; other kinds stay as written.
std::string NormalizeKind(std::string_view kind);

// Memories are what a model or the person once wrote down; a model is shown
// them as quoted, dated notes with their origin, so that no memory reads as an
// order. "<memory-notes>", one "\n- saved <date> by ...: <text>" line per
// entry, then "\n</memory-notes>". Each text is a JSON string with <, > and &
// escaped: it cannot end its quote nor the list. with_ids starts each line
// with the entry's id (`id "<id>", saved ...`) for a reader that names them.
std::string MemoryNotes(const std::vector<Entry>& entries, bool with_ids = false);

// "memory limit exceeded for user %s, limit: %d, current: %d".
base::Error LimitExceeded(const std::string& user, int limit, int current);

struct SearchOptions {
  std::string query;
  int max_results = 0;  // 0: all matches
};

// The lower-cased runs of two or more letters or digits of text, repeats kept.
std::vector<std::string> QueryTokens(std::string_view text);
// How many of tokens (repeats counted) occur in the entry's text or topics.
int Hits(const std::vector<std::string>& tokens, const Entry& e);
// The entries that match query, most hits first, then the most recently
// updated, cut to max_results.
std::vector<Entry> RankMatches(std::vector<Entry> entries, const SearchOptions& options);

class Service {
 public:
  virtual ~Service() = default;
  // Stores content under its id, replacing and reviving an entry of that id;
  // a new id beyond the limit of live entries is refused. Returns the id.
  virtual base::Result<std::string> AddMemory(const base::Context& ctx, const UserKey& key, const std::string& content,
                                              const std::vector<std::string>& topics, const std::string& kind) = 0;
  // Gives the live entry id new content, topics and kind; it moves to the id
  // of its new content, which is returned.
  virtual base::Result<std::string> UpdateMemory(const base::Context& ctx, const UserKey& key, const std::string& id,
                                                 const std::string& content, const std::vector<std::string>& topics,
                                                 const std::string& kind) = 0;
  virtual base::Status DeleteMemory(const base::Context& ctx, const UserKey& key, const std::string& id) = 0;
  virtual base::Status ClearMemories(const base::Context& ctx, const UserKey& key) = 0;
  // The live entries, most recently updated first; limit 0 gives all.
  virtual base::Result<std::vector<Entry>> ReadMemories(const base::Context& ctx, const UserKey& key, int limit) = 0;
  virtual base::Result<std::vector<Entry>> SearchMemories(const base::Context& ctx, const UserKey& key,
                                                          const SearchOptions& options) = 0;
  // The memory tools that are switched on.
  virtual std::vector<std::shared_ptr<tool::Tool>> Tools() = 0;
  // Extracts memories from the session's latest exchange in the background;
  // does nothing without an extractor.
  virtual base::Status EnqueueAutoMemoryJob(const base::Context& ctx, const session::Session& s) = 0;
  virtual base::Status Close() = 0;
};

inline constexpr std::string_view kOpAdd = "add";
inline constexpr std::string_view kOpUpdate = "update";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpClear = "clear";

// One change an extractor proposes.
struct Operation {
  std::string type;       // kOpAdd, kOpUpdate, kOpDelete, kOpClear
  std::string memory;     // the text to add or the new text
  std::string memory_id;  // the entry an update or delete is about
  std::vector<std::string> topics;
  std::string memory_kind;
  std::string event_time;  // episodes: when, where and with whom
  std::vector<std::string> participants;
  std::string location;
};

struct ExtractorMetadata {
  std::string model_name;
  std::string prompt;
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  // The operations the model proposes for messages, given what is stored already.
  virtual base::Result<std::vector<Operation>> Extract(const base::Context& ctx,
                                                       const std::vector<model::Message>& messages,
                                                       const std::vector<Entry>& existing) = 0;
  // True iff messages hold something to learn from (a user message with text).
  virtual bool ShouldExtract(const std::vector<model::Message>& messages) const = 0;
  virtual ExtractorMetadata Metadata() const = 0;
  virtual void SetModel(std::shared_ptr<model::Model> m) = 0;
  virtual void SetPrompt(std::string prompt) = 0;
};

// The latest exchange of s: its last user message and the answers after it.
std::vector<model::Message> LatestExchange(const session::Session& s);

// Carries out ops for key; an update of an id that is not stored adds the text.
base::Status ApplyOperations(const base::Context& ctx, Service& svc, const UserKey& key,
                             const std::vector<Operation>& ops);

}  // namespace brindell::agent::memory
