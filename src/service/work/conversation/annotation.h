// The conversation annotation: a small JSON object a messaging channel puts
// in a message request's extensions under "zuduvozu:conversation:v1" to say,
// among other things, under which identity the conversation's files are
// stored (a chat may have a storage scope apart from its writer's).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace brindell::service::work::conversation {

inline constexpr std::string_view kAnnotationKey = "zuduvozu:conversation:v1";

// Request extensions: raw JSON texts by key.
using Extensions = std::map<std::string, std::string>;

struct Annotation {
  std::string HistoryMode;                         // "history_mode"
  std::string StorageUserID;                       // "storage_user_id": the chat's storage scope
  std::string UserStorageID;                       // "user_storage_id": the writer's own scope
  std::string ActorID;                             // "actor_id"
  std::string ActorLabel;                          // "actor_label"
  std::map<std::string, std::string> ActorLabels;  // "actor_labels", by actor id
  std::string QuoteText;                           // "quote_text"
  bool operator==(const Annotation&) const = default;
};

// The normalised annotation of the extensions: none when there is no
// annotation or it holds nothing; a parse error when it is no valid annotation.
base::Result<std::optional<Annotation>> AnnotationFromRequestExtensions(const Extensions& extensions);

}  // namespace brindell::service::work::conversation
