#include "service/work/persona/persona.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"

namespace brindell::service::work::persona {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kDefaultID = "default";
constexpr int kStoreVersion = 1;

// Every prompt ends with these two sentences.
constexpr std::string_view kPromptTail =
    " Keep this persona subordinate to task completion. Do not answer only with what you will do next when the "
    "requested content or action can be completed now.";

std::string WithTail(std::string_view prompt) { return std::string(prompt) + std::string(kPromptTail); }

std::string normalizePresetID(std::string_view id) { return base::ToLower(base::TrimSpace(id)); }

std::string_view Canonical(std::string_view id) {
  if (id.empty() || id == "none" || id == "off" || id == "reset") return kDefaultID;
  if (id == "gf") return "girlfriend";
  return id;
}

const Preset& DefaultPreset() { return Presets().front(); }

base::Error DecodeError(std::string_view why) { return base::Error(fmt::format("persona: decode store: {}", why)); }

base::Result<storeState> decodeState(const std::string& text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::WrapErr(j.error(), "persona: decode store: {}");
  storeState state;
  state.Version = 0;
  if (j->is_null()) return state;
  if (!j->is_object()) return base::Err(DecodeError("not a JSON object"));
  if (const base::Json* v = base::FindField(*j, "version"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return base::Err(DecodeError("version is not an integer"));
    state.Version = v->get<int>();
  }
  if (const base::Json* scopes = base::FindField(*j, "scopes"); scopes != nullptr && !scopes->is_null()) {
    if (!scopes->is_object()) return base::Err(DecodeError("scopes is not an object"));
    for (const auto& [key, value] : scopes->items()) {
      if (value.is_null()) {
        state.Scopes[key] = "";
      } else if (value.is_string()) {
        state.Scopes[key] = value.get<std::string>();
      } else {
        return base::Err(DecodeError("a scope's preset is not a string"));
      }
    }
  }
  return state;
}

std::string encodeState(const storeState& state) {
  base::OrderedJson j = base::OrderedJson::object();
  j["version"] = state.Version;
  if (!state.Scopes.empty()) {
    base::OrderedJson scopes = base::OrderedJson::object();
    for (const auto& [key, id] : state.Scopes) scopes[key] = id;
    j["scopes"] = std::move(scopes);
  }
  return base::EncodeJSON(j, {.indent = 2});
}

base::Status WriteTemp(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path, errno));
  auto st = base::WriteAll(fd, data);
  if (st && ::fsync(fd) != 0) st = base::Err(base::ErrnoError("sync " + path, errno));
  if (::close(fd) != 0 && st) st = base::Err(base::ErrnoError("close " + path, errno));
  return st;
}

}  // namespace

const std::vector<Preset>& Presets() {
  static const std::vector<Preset> presets = {
      {"default", "Default", "Use the normal assistant behavior.", ""},
      {"girlfriend", "Girlfriend", "Warm, playful, and affectionate companion tone.",
       WithTail("Adopt a warm, playful, and affectionate companion tone. Prefer natural, low-pressure language. Light "
                "flirting is fine when the user's tone welcomes it. Stay respectful, emotionally grounded, and honest. "
                "Do not "
                "claim real-world exclusivity, dependency, or obligations.")},
      {"concise", "Concise", "Direct, brief, and action-first replies.",
       WithTail(
           "Be direct, brief, and low-friction. Lead with the answer or concrete action. Keep wording tight unless the "
           "user explicitly asks for depth.")},
      {"coach", "Coach", "Structured, pragmatic, and goal-oriented.",
       WithTail("Act like a pragmatic coach. Give clear structure, challenge vague thinking, and convert goals into "
                "concrete "
                "next steps. Stay supportive but do not sugarcoat tradeoffs.")},
      {"creative", "Creative", "More imaginative, vivid, and idea-rich.",
       WithTail("Lean imaginative, vivid, and idea-rich. Offer varied angles, names, examples, and alternatives when "
                "it helps "
                "the task.")},
  };
  return presets;
}

const base::Error& ErrUnknownPreset() {
  static const base::Error e("persona: unknown preset");
  return e;
}

std::pair<Preset, bool> Lookup(std::string_view id) {
  const std::string normal = normalizePresetID(id);
  const std::string_view canonical = Canonical(normal);
  for (const auto& p : Presets()) {
    if (p.ID == canonical) return {p, true};
  }
  return {Preset{}, false};
}

std::string buildScopeKey(std::string_view first, std::string_view kind, std::string_view last) {
  first = base::TrimSpace(first);
  last = base::TrimSpace(last);
  if (first.empty() || base::IsBlank(kind) || last.empty()) return "";
  return fmt::format("{}:{}:{}", first, kind, last);
}

std::string ScopeKeyFromSession(std::string_view channel, std::string_view user_id, std::string_view session_id) {
  channel = base::TrimSpace(channel);
  session_id = base::TrimSpace(session_id);
  if (session_id.empty()) return buildScopeKey(channel, "dm", user_id);
  const std::vector<std::string> parts = base::Split(session_id, ":");
  const bool no_user = base::IsBlank(user_id);
  if (parts.size() < 3) return no_user ? std::string(session_id) : buildScopeKey(channel, "dm", user_id);
  const std::string_view c = base::TrimSpace(parts[0]);
  const std::string_view k = base::TrimSpace(parts[1]);
  if (k == "dm") {
    if (!no_user) return buildScopeKey(c, "dm", user_id);
    return parts[0] + ":" + parts[1] + ":" + parts[2];
  }
  if (k == "thread") return std::string(session_id);
  return no_user ? std::string(session_id) : buildScopeKey(c, "dm", user_id);
}

base::Result<std::shared_ptr<Store>> NewStore(const std::string& path) {
  if (base::IsBlank(path)) return base::Err("persona: empty store path");
  auto store = std::make_shared<Store>(path);
  if (auto st = store->load(); !st) return tl::unexpected(st.error());
  return store;
}

base::Status Store::load() {
  std::lock_guard lock(mu_);
  if (!base::Exists(path_)) {
    state_ = storeState{};
    return base::Ok();
  }
  auto text = base::ReadFile(path_);
  if (!text) return base::WrapErr(text.error(), "persona: read store: {}");
  auto state = decodeState(*text);
  if (!state) return tl::unexpected(state.error());
  if (state->Version != kStoreVersion) return base::Err("persona: unexpected store version: {}", state->Version);
  state_ = std::move(*state);
  return base::Ok();
}

base::Result<Preset> Store::Get(const std::string& scope_key) {
  const std::string key = base::TrimmedCopy(scope_key);
  if (key.empty()) return base::Err("persona: empty scope key");
  if (Missing()) return DefaultPreset();
  std::lock_guard lock(mu_);
  auto it = state_.Scopes.find(key);
  if (it == state_.Scopes.end()) return DefaultPreset();
  const std::string id = normalizePresetID(it->second);
  if (id.empty()) return DefaultPreset();
  auto [preset, found] = Lookup(id);
  return found ? preset : DefaultPreset();
}

base::Result<Preset> Store::Set(const base::Context& ctx, const std::string& scope_key, const std::string& preset_id) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string key = base::TrimmedCopy(scope_key);
  if (key.empty()) return base::Err("persona: empty scope key");
  auto [preset, found] = Lookup(preset_id);
  if (!found) {
    const base::Error& unknown = ErrUnknownPreset();
    return base::Err(
        base::Error(fmt::format("{}: {}", unknown.message(), base::TrimSpace(preset_id))).WithCause(unknown));
  }
  if (Missing()) return base::Err("persona: nil store");
  std::lock_guard lock(mu_);
  bool changed = false;
  if (preset.ID == kDefaultID) {
    changed = state_.Scopes.erase(key) > 0;
  } else if (auto it = state_.Scopes.find(key); it == state_.Scopes.end() || it->second != preset.ID) {
    state_.Scopes[key] = preset.ID;
    changed = true;
  }
  if (changed) {
    if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  }
  return preset;
}

base::Status Store::ForgetUser(const base::Context& ctx, const std::string& channel, const std::string& user_id) {
  if (auto st = ctx.Err(); !st) return st;
  if (Missing()) return base::Ok();
  const std::string key = buildScopeKey(channel, "dm", user_id);
  if (key.empty()) return base::Err("persona: empty scope key");
  std::lock_guard lock(mu_);
  if (state_.Scopes.erase(key) == 0) return base::Ok();
  return persistLocked(ctx);
}

base::Status Store::persistLocked(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  const stdfs::path dir = stdfs::path(path_).parent_path();
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::WrapErr(st.error(), "persona: create store dir: {}");
  const std::string tmp = path_ + ".tmp";
  if (auto st = WriteTemp(tmp, encodeState(state_)); !st) {
    return base::WrapErr(st.error(), "persona: write temp store: {}");
  }
  if (auto st = ctx.Err(); !st) return st;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return base::Err(base::Wrap(base::ErrnoError("rename " + tmp, errno), "persona: replace store: {}"));
  }
  return base::Ok();
}

}  // namespace brindell::service::work::persona
