// The chat model to bring back after a restart: which chat model the user
// chose and whether it was running when the program last shut down.
// ChatModelRestore, the inference manager's part behind
// InferenceManager::ChatRestore, keeps it in "startup_state.json" of the data
// folder.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "runtime/contract/types.h"

namespace brindell::manager {

struct StartupRestoreState {
  std::string CurrentChatModelName;
  bool LastExitChatModelActive = false;
  std::string LastExitChatModelName;
  std::string LastExitRuntime;          // omitted when empty
  std::string LastExitLlamaCppVariant;  // omitted when empty
  base::Time UpdatedAt;
  bool operator==(const StartupRestoreState&) const = default;
};

void to_json(base::OrderedJson& j, const StartupRestoreState& s);
void from_json(const base::Json& j, StartupRestoreState& s);

// What a restore at start-up did: restored tells that a launch was tried;
// on failure info names the model, engine and variant that were tried.
struct ChatModelRestoreOutcome {
  runtime::ModelRuntimeInfo info;
  bool restored = false;
  base::Status status;
};

struct ManagerContext;
class ModelLookup;
class ModelLauncher;

// The running instance of a model, else its last known run state (the
// manager's status).
using RunStateFunc = std::function<base::Result<runtime::ModelRuntimeInfo>(const std::string& name)>;

class ChatModelRestore {
 public:
  ChatModelRestore(ManagerContext& ctx, ModelLookup& lookup, ModelLauncher& launcher, RunStateFunc run_state);

  // Remembers the user's chat model (trimmed; empty clears it).
  base::Status SetCurrentChatModel(const std::string& name);
  // Records whether the current chat model runs now, for the next start.
  base::Status SnapshotMainChatModelBeforeShutdown(const base::Context& ctx);
  // Launches the chat model that ran at the last shutdown, without options.
  ChatModelRestoreOutcome RestoreLastActiveChatModel(const base::Context& ctx);
  base::Result<StartupRestoreState> GetStartupRestoreState();

 private:
  ManagerContext* ctx_;
  ModelLookup* lookup_;
  ModelLauncher* launcher_;
  RunStateFunc run_state_;
  std::mutex state_mu_;  // serialises the load-modify-save of startup_state.json
};

}  // namespace brindell::manager
