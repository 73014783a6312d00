// The chat model restore state: chosen by the user, marked active at
// shutdown while it runs, relaunched at the next start. The record lives only
// in its file; every write replaces the file whole.
#include "manager/startup_state.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/context.h"

namespace brindell::manager {

namespace fs = std::filesystem;

namespace {

// Both conditions must hold: a chat model that is not installed fails just like an installed
// embedding model.
bool IsChatModel(const runtime::ModelInfo& m) {
  return m.Status == runtime::kInstallStatusInstalled && (m.Type == "text-generation" || m.Type == "multimodal");
}

}  // namespace

// The runtime and variant keys are left out when empty, and from_json reads a missing key as "",
// so a round trip gives the same state.
void to_json(base::OrderedJson& j, const StartupRestoreState& s) {
  j = base::OrderedJson::object();
  j["current_chat_model_name"] = s.CurrentChatModelName;
  j["last_exit_chat_model_active"] = s.LastExitChatModelActive;
  j["last_exit_chat_model_name"] = s.LastExitChatModelName;
  if (!s.LastExitRuntime.empty()) j["last_exit_runtime"] = s.LastExitRuntime;
  if (!s.LastExitLlamaCppVariant.empty()) j["last_exit_llama_cpp_variant"] = s.LastExitLlamaCppVariant;
  j["updated_at"] = s.UpdatedAt.FormatRFC3339Nano();
}

void from_json(const base::Json& j, StartupRestoreState& s) {
  // Thrown as a library exception because loadStartupRestoreState catches that family and turns it
  // into an error naming the file.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "startup state is not an object", &j);
  s = StartupRestoreState{};
  // A missing key takes the default, but a key with the wrong type throws:
  // "last_exit_chat_model_active": "yes" makes the whole state invalid.
  s.CurrentChatModelName = j.value("current_chat_model_name", "");
  s.LastExitChatModelActive = j.value("last_exit_chat_model_active", false);
  s.LastExitChatModelName = j.value("last_exit_chat_model_name", "");
  s.LastExitRuntime = j.value("last_exit_runtime", "");
  s.LastExitLlamaCppVariant = j.value("last_exit_llama_cpp_variant", "");
  // A missing or null time keeps the default value; a text that does not parse is an error.
  if (auto it = j.find("updated_at"); it != j.end() && !it->is_null()) {
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t) throw nlohmann::json::other_error::create(501, t.error().message(), &j);
    s.UpdatedAt = *t;
  }
}

namespace {

// The path is worked out anew on each call from the configuration passed in. A missing
// configuration or a blank data directory is an error, so nothing is written to a relative path by
// accident.
base::Result<std::string> startupRestoreStatePath(const config::Config* cfg) {
  if (!cfg) return base::Err("inference manager config is unavailable");
  const std::string dir(base::TrimSpace(cfg->General.DataDir));
  if (dir.empty()) return base::Err("data dir is empty");
  return (fs::path(dir) / "startup_state.json").string();
}

}  // namespace

namespace {

base::Result<StartupRestoreState> loadStartupRestoreState(const config::Config* cfg) {
  auto path = startupRestoreStatePath(cfg);
  if (!path) return tl::unexpected(path.error());
  // No file yet is the normal first start and gives an empty state. A file that exists but cannot
  // be read or parsed is an error, which keeps the writers from replacing it.
  if (!base::Exists(*path)) return StartupRestoreState{};
  auto text = base::ReadFile(*path);
  if (!text) return tl::unexpected(text.error());
  auto json = base::ParseJSON(*text);
  if (!json) return tl::unexpected(json.error());
  try {
    return json->get<StartupRestoreState>();
  } catch (const nlohmann::json::exception& e) {
    return base::Err("invalid {}: {}", *path, e.what());
  }
}

}  // namespace

namespace {

// Takes the state by value, so the time filled in below does not reach the caller's copy.
base::Status saveStartupRestoreState(const config::Config* cfg, StartupRestoreState state) {
  auto path = startupRestoreStatePath(cfg);
  if (!path) return tl::unexpected(path.error());
  if (state.UpdatedAt.IsZero()) state.UpdatedAt = base::Time::Now();
  // The directory has to exist before the file can be written. It is created with mode 0750, and
  // the file itself is readable and writable by its owner alone.
  if (auto st = base::MakeDirs(fs::path(*path).parent_path(), 0750); !st) return st;
  base::OrderedJson j = state;
  return base::WriteFileAtomic(*path, base::EncodeJSONIndent(j) + "\n", 0600);
}

}  // namespace

// Keeps plain pointers to the context, lookup and launcher, so all three must outlive this object.
ChatModelRestore::ChatModelRestore(ManagerContext& ctx, ModelLookup& lookup, ModelLauncher& launcher,
                                   RunStateFunc run_state)
    : ctx_(&ctx), lookup_(&lookup), launcher_(&launcher), run_state_(std::move(run_state)) {}

// The lock spans load, change and save. Without it a snapshot running at the same time could write
// back an older state and lose the new choice. The name is not checked here, and a blank one
// clears the choice.
base::Status ChatModelRestore::SetCurrentChatModel(const std::string& name) {
  std::lock_guard lock(state_mu_);
  auto state = loadStartupRestoreState(ctx_->GetConfig().get());
  if (!state) return tl::unexpected(state.error());
  state->CurrentChatModelName = std::string(base::TrimSpace(name));
  state->UpdatedAt = base::Time::Now();
  return saveStartupRestoreState(ctx_->GetConfig().get(), *state);
}

base::Status ChatModelRestore::SnapshotMainChatModelBeforeShutdown(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(state_mu_);
  auto loaded = loadStartupRestoreState(ctx_->GetConfig().get());
  if (!loaded) return tl::unexpected(loaded.error());
  StartupRestoreState next = *loaded;
  // The last exit is cleared before anything is looked up, so every early return below saves "not
  // active". Otherwise a model from an earlier session would be started again although it was not
  // running this time.
  next.LastExitChatModelActive = false;
  next.LastExitChatModelName.clear();
  next.LastExitRuntime.clear();
  next.LastExitLlamaCppVariant.clear();
  next.UpdatedAt = base::Time::Now();
  const std::string current(base::TrimSpace(next.CurrentChatModelName));
  if (current.empty()) return saveStartupRestoreState(ctx_->GetConfig().get(), next);
  auto model = lookup_->GetModelInfo(current);
  // A chosen model that can't be found is not a failure of the snapshot: the cleared state is
  // saved, and CurrentChatModelName stays for later.
  if (!model) {
    if (ctx_->log_) {
      ctx_->log_->Warn("startup restore snapshot skipped: current chat model not found",
                 {{"model", current}, {"error", model.error().message()}});
    }
    return saveStartupRestoreState(ctx_->GetConfig().get(), next);
  }
  if (!IsChatModel(*model)) {
    if (ctx_->log_) {
      ctx_->log_->Info("startup restore snapshot skipped: current model is not an installed chat model",
                 {{"model", current}, {"type", model->Type}, {"status", model->Status}});
    }
    return saveStartupRestoreState(ctx_->GetConfig().get(), next);
  }
  auto info = run_state_(current);
  // Only the running status counts. A model in any other state is recorded as not active.
  if (info && info->RunStatus == runtime::kRunStatusRunning) {
    next.LastExitChatModelActive = true;
    next.LastExitChatModelName = current;
    next.LastExitRuntime = info->InferenceEngine;
    next.LastExitLlamaCppVariant = std::string(base::TrimSpace(info->LlamaCppVariant));
    return saveStartupRestoreState(ctx_->GetConfig().get(), next);
  }
  // Logged only if the query itself failed; a model that answers with another status is saved as
  // inactive without a message.
  if (!info && ctx_->log_) {
    ctx_->log_->Info("startup restore snapshot inactive: current chat model is not running",
               {{"model", current}, {"error", info.error().message()}});
  }
  return saveStartupRestoreState(ctx_->GetConfig().get(), next);
}

// Goes by the model recorded at the last exit, not by the current choice, which may have been
// changed since.
ChatModelRestoreOutcome ChatModelRestore::RestoreLastActiveChatModel(const base::Context& ctx) {
  ChatModelRestoreOutcome out;
  if (ctx.Done()) {
    out.status = ctx.Err();
    return out;
  }
  auto state = loadStartupRestoreState(ctx_->GetConfig().get());
  if (!state) {
    out.status = tl::unexpected(state.error());
    return out;
  }
  const std::string name(base::TrimSpace(state->LastExitChatModelName));
  if (!state->LastExitChatModelActive || name.empty()) return out;
  // Set before the checks below, so it means that a restore was due, not that it worked; the
  // status tells that. Both together let the caller name the model that failed.
  out.restored = true;
  out.info.Name = name;
  // The recorded engine and variant serve as information for a failed restore. They are not handed
  // to the launch, and a successful one replaces the whole info with what was really started.
  out.info.InferenceEngine = std::string(base::TrimSpace(state->LastExitRuntime));
  out.info.LlamaCppVariant = std::string(base::TrimSpace(state->LastExitLlamaCppVariant));
  auto model = lookup_->GetModelInfo(name);
  if (!model) {
    out.status = tl::unexpected(model.error());
    return out;
  }
  if (!IsChatModel(*model)) {
    out.status = base::Err("model {} is not an installed chat model: type={} status={}", name, model->Type,
                           model->Status);
    return out;
  }
  // The manager chooses engine and options as for any start without options.
  auto launched = launcher_->LaunchModel(ctx, name, nullptr);
  if (!launched) {
    out.status = tl::unexpected(launched.error());
    return out;
  }
  out.info = std::move(*launched);
  return out;
}

// Reads the file on every call under the same lock as the writers; no copy is held in memory.
base::Result<StartupRestoreState> ChatModelRestore::GetStartupRestoreState() {
  std::lock_guard lock(state_mu_);
  return loadStartupRestoreState(ctx_->GetConfig().get());
}

}  // namespace brindell::manager
