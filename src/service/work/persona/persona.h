// Persona presets: a small fixed set of speaking styles for the work agent's
// conversations, and a store that remembers which one each conversation
// scope chose, in "personas.json". The message gateway reads the choice and
// puts the preset's prompt before the model.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::service::work::persona {

struct Preset {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Prompt;
  bool operator==(const Preset&) const = default;
};

// The built-in presets, "default" first.
const std::vector<Preset>& Presets();
// "persona: unknown preset", compared by identity (base::Is) in Set's error.
const base::Error& ErrUnknownPreset();

// The built-in preset for an id or alias ("off", "gf", ...), any case and spacing.
std::pair<Preset, bool> Lookup(std::string_view id);

// "first:kind:last" with first and last trimmed; empty when any part is blank.
std::string buildScopeKey(std::string_view first, std::string_view kind, std::string_view last);
// The persona scope of a conversation: the thread scope a session id
// carries, else the direct-message scope of the user.
std::string ScopeKeyFromSession(std::string_view channel, std::string_view user_id, std::string_view session_id);

// The format of personas.json.
struct storeState {
  int Version = 1;
  std::map<std::string, std::string> Scopes;  // scope key -> preset id
};

class Store {
 public:
  // A missing store: Get gives "default", Set fails with "persona: nil store".
  Store() = default;
  explicit Store(std::string path) : path_(std::move(path)) {}

  // The preset chosen for the scope, "default" when none (or no longer a preset) is.
  base::Result<Preset> Get(const std::string& scope_key);
  // Chooses a preset for the scope ("default" clears the choice) and writes
  // the file on a change.
  base::Result<Preset> Set(const base::Context& ctx, const std::string& scope_key, const std::string& preset_id);
  // Forgets the direct-message choice of a user; thread choices stay.
  base::Status ForgetUser(const base::Context& ctx, const std::string& channel, const std::string& user_id);

 private:
  friend base::Result<std::shared_ptr<Store>> NewStore(const std::string& path);
  bool Missing() const { return path_.empty(); }
  base::Status load();
  base::Status persistLocked(const base::Context& ctx);

  std::string path_;
  std::mutex mu_;  // guards state_ and every write of the file
  storeState state_;
};

// A store on path, loaded from it (a missing file is an empty store).
base::Result<std::shared_ptr<Store>> NewStore(const std::string& path);

}  // namespace brindell::service::work::persona
