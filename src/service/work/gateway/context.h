// The system messages the gateway gives the agent for one run and never
// stores in the session: the caller's extra instruction, the persona chosen
// for the chat, the user's visible MEMORY.md and the list of files recently
// exchanged in the chat.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "base/sync/context.h"
#include "service/work/memoryfile/memoryfile.h"
#include "service/work/persona/persona.h"
#include "service/work/uploads/uploads.h"

namespace brindell::service::work::gateway {

// The most of a MEMORY.md put before the model, in bytes.
inline constexpr std::size_t kMemoryContextBytes = 8192;
inline constexpr int kUploadContextFiles = 6;

// The stores the context comes from; any may be missing.
struct contextStores {
  std::string appName;
  std::shared_ptr<persona::Store> personas;
  std::shared_ptr<memoryfile::Store> memoryFiles;
  std::shared_ptr<const uploads::Store> uploads;
};

// The channel a session id begins with ("telegram:dm:alice" -> "telegram"), else "http".
std::string channelFromSessionID(std::string_view sessionID);

std::vector<agent::model::Message> injectedContextMessages(const base::Context& ctx, const contextStores& stores,
                                                           std::string_view userID, std::string_view sessionID,
                                                           std::string_view requestSystemPrompt);

std::optional<agent::model::Message> requestSystemPromptMessage(std::string_view prompt);
std::optional<agent::model::Message> personaContextMessage(const contextStores& stores, std::string_view userID,
                                                           std::string_view sessionID);
std::vector<agent::model::Message> memoryFileContextMessages(const base::Context& ctx, const contextStores& stores,
                                                             std::string_view userID);
std::optional<agent::model::Message> uploadContextMessages(const base::Context& ctx, const contextStores& stores,
                                                           std::string_view userID, std::string_view sessionID);

// The text of the uploads message for files listed newest first.
std::string buildUploadContextText(const std::vector<uploads::ListedFile>& files);
// One "- name [kind, mime]" line.
std::string formatUploadContextLine(const uploads::ListedFile& f);
// "- kind: name" for the newest file of each kind other than "file".
std::string buildUploadKindSummary(const std::vector<uploads::ListedFile>& files);
// The name a file is shown by: its own, or a phrase for a channel's placeholder name.
std::string uploadContextName(const uploads::ListedFile& f);
// "file_" and digits before the first ".".
bool isUploadPlaceholderName(std::string_view name);

}  // namespace brindell::service::work::gateway
