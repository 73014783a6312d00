// The chat model to bring back after a restart: which chat model the user
// chose and whether it was running when the program last shut down. The
// inference manager keeps it in "startup_state.json" of the data folder.
#pragma once

#include <string>

#include "base/error/error.h"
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

}  // namespace brindell::manager
