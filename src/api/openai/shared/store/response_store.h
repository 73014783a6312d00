// ResponseStore: the whole chat completions that clients asked to keep
// ("store": true), one JSON file per completion in one folder. There is no
// index: every list reads the folder. The chat route saves in the
// background; the Responses routes list, read and delete.
#pragma once

#include "api/openai/shared/store/chat_types.h"
#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "base/text/time.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::api::openai {

// The stored forms of an answer's message: the tool call keeps the function's
// name and arguments as the engine sent them.
struct StoredFunctionCall {
  std::string Name;
  std::string Arguments;
};

struct StoredToolCall {
  std::string ID;
  std::string Type;
  StoredFunctionCall Function;
};

struct StoredChatMessage {
  std::string Role;
  base::Json Content;                    // any JSON value, unchanged
  std::string Name;                      // written even when empty
  std::vector<StoredToolCall> ToolCalls;  // left out when empty
  std::string ToolCallID;                // left out when empty
};

struct StoredChatChoice {
  std::int64_t Index = 0;
  StoredChatMessage Message;
  std::string FinishReason;                  // left out when empty
  std::optional<openai::Logprobs> Logprobs;  // left out when absent
};

struct StoredResponse {
  std::string ID;
  std::string Object;
  std::int64_t Created = 0;  // the engine's Unix seconds; lists sort on it
  std::string Model;
  std::string SystemFingerprint;          // left out when empty
  std::vector<StoredChatChoice> Choices;  // null when the engine gave none
  std::optional<openai::Usage> Usage;     // left out when absent
  std::string ServiceTier;                // left out when empty
  std::map<std::string, std::string> Metadata;  // left out when empty
  base::Time StoredAt;                    // set by every save
};

template <class V>
void Fields(V& v, StoredFunctionCall& f) {
  v("name", f.Name);
  v("arguments", f.Arguments);
}
template <class V>
void Fields(V& v, StoredToolCall& t) {
  v("id", t.ID);
  v("type", t.Type);
  v("function", t.Function);
}
template <class V>
void Fields(V& v, StoredChatMessage& m) {
  v("role", m.Role);
  v("content", m.Content, base::kAnyJson);
  v("name", m.Name);
  v("tool_calls", m.ToolCalls, base::kOmitEmpty);
  v("tool_call_id", m.ToolCallID, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, StoredChatChoice& c) {
  v("index", c.Index);
  v("message", c.Message);
  v("finish_reason", c.FinishReason, base::kOmitEmpty);
  v("logprobs", c.Logprobs, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, StoredResponse& r) {
  v("id", r.ID);
  v("object", r.Object);
  v("created", r.Created);
  v("model", r.Model);
  v("system_fingerprint", r.SystemFingerprint, base::kOmitEmpty);
  v("choices", r.Choices);
  v("usage", r.Usage, base::kOmitEmpty);
  v("service_tier", r.ServiceTier, base::kOmitEmpty);
  v("metadata", r.Metadata, base::kOmitEmpty);
  v("stored_at", r.StoredAt);
}

// Decodes a chat-completion body (or a stored file); a member of the wrong type fails.
base::Result<StoredResponse> DecodeStoredResponse(std::string_view text);
// The record as JSON, members in their fixed order.
base::OrderedJson StoredResponseJSON(const StoredResponse& r);

// One page of a list. A folder that exists but holds no readable record
// gives an empty page that is written as null (null_data); a missing folder,
// or "after" naming the last record, an empty list written as [].
struct ResponsePage {
  std::vector<StoredResponse> records;
  bool null_data = false;
  bool has_more = false;
};

class ResponseStore {
 public:
  // The folder is made on the first save.
  explicit ResponseStore(std::filesystem::path dir);

  // Writes the record's file (stamping "stored_at" now), replacing one of the same name.
  base::Status Save(StoredResponse record);
  // The record; "response not found: <id>" when no file holds it.
  base::Result<StoredResponse> Get(const std::string& id) const;
  // Newest first ("created"); after an id, only the records behind it (the
  // whole list when it is not stored); at most limit when limit > 0.
  base::Result<ResponsePage> List(int limit, const std::string& after) const;
  base::Status Delete(const std::string& id);
  // The number of record files; 0 for a missing folder.
  base::Result<std::size_t> Count() const;

  // The file of an id: "/" and "\" become "_", then ".json".
  std::filesystem::path getFilename(const std::string& id) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  mutable std::shared_mutex mu_;  // serialises Save and Delete against each other and readers
};

}  // namespace brindell::api::openai
