// ConversationStore: the dialogues that local clients keep on the server,
// one JSON file per conversation in one folder. The conversation routes
// create, read and delete whole conversations; the Responses route reads
// one as history and appends each finished turn to it.
#pragma once

#include "api/openai/shared/store/response_types.h"
#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::api::openai {

// A "message" item, or a tool call's two halves: a "function_call" the
// model made and the "function_call_output" the client answered it with,
// both naming the call by its call_id.
struct ConversationItem {
  std::string ID;
  std::string Type;                      // "message", "function_call" or "function_call_output"
  std::string Role;                      // "user" or "assistant"; left out when empty
  std::vector<ResponseContent> Content;  // left out when empty
  std::string CallID;                    // these four left out when empty
  std::string Name;
  std::string Arguments;  // the call's JSON text
  std::string Output;     // the tool's answer
  std::int64_t CreatedAt = 0;  // Unix seconds when the item was added
};

struct Conversation {
  std::string ID;
  std::string Object = "conversation";
  std::int64_t CreatedAt = 0;
  std::vector<ConversationItem> Items;          // always written, [] when empty
  std::map<std::string, std::string> Metadata;  // left out when empty
};

template <class V>
void Fields(V& v, ConversationItem& i) {
  v("id", i.ID);
  v("type", i.Type);
  v("role", i.Role, base::kOmitEmpty);
  v("content", i.Content, base::kOmitEmpty);
  v("call_id", i.CallID, base::kOmitEmpty);
  v("name", i.Name, base::kOmitEmpty);
  v("arguments", i.Arguments, base::kOmitEmpty);
  v("output", i.Output, base::kOmitEmpty);
  v("created_at", i.CreatedAt);
}
template <class V>
void Fields(V& v, Conversation& c) {
  v("id", c.ID);
  v("object", c.Object);
  v("created_at", c.CreatedAt);
  v("items", c.Items);
  v("metadata", c.Metadata, base::kOmitEmpty);
}

// A conversation as files and answers carry it, "items" always a list.
base::OrderedJson ConversationJSON(const Conversation& c);

class ConversationStore {
 public:
  // Nothing is created on disk until the first conversation is.
  explicit ConversationStore(std::filesystem::path dir);

  // A new empty conversation with a fresh "conv_<32 hex digits>" id of 128
  // random bits. An id that is already stored (by another process on the
  // same folder, however unlikely) is never replaced: another is drawn.
  base::Result<Conversation> Create(std::map<std::string, std::string> metadata);
  // The stored conversation; "conversation not found: <id>" when there is none.
  base::Result<Conversation> Get(const std::string& id) const;
  // Appends items behind the stored ones in one step under the write lock,
  // so concurrent appends never lose items. A missing conversation is not recreated.
  base::Status AddItems(const std::string& id, const std::vector<ConversationItem>& items);
  base::Status Delete(const std::string& id);
  base::Result<std::vector<ConversationItem>> GetItems(const std::string& id) const;
  // Every readable conversation, oldest first (by creation time, then id), cut
  // to limit when limit > 0.
  base::Result<std::vector<Conversation>> List(int limit) const;

  // Removes what a kill in the middle of a write left in the folder: the
  // temporary files of atomic writes and the staged records of Create
  // (".conv_<id>.json.new"). Only while no other process writes the folder
  // (start-up, as the one running instance). Returns the paths removed.
  std::vector<std::filesystem::path> RemoveWriteLeftovers();

  // The file of an id: "/" and "\" become "_", then ".json".
  std::filesystem::path getFilename(const std::string& id) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // Write and read one file; the caller holds mu_.
  base::Status save(const Conversation& c) const;
  base::Result<Conversation> getUnsafe(const std::string& id) const;

  std::filesystem::path dir_;
  mutable std::shared_mutex mu_;  // serialises writers of the folder against each other and readers
};

}  // namespace brindell::api::openai
