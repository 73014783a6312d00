/*
 * Finds keys in a settings patch that the configuration records do not declare, and lists the tool
 * switches the "full" profile overrides. The key check walks the patch and the record types
 * together: UnknownKey matches an object's keys against a record's field list, and UnknownIn steps
 * into each matched value by its field type and comes back to UnknownKey for nested records. The
 * path grows on the way down, and the first unknown key ends the walk.
 */
#include "config/setting_keys.h"

#include "base/error/invalid_request.h"
#include "base/text/record_json.h"

#include <optional>
#include <type_traits>

namespace brindell::config {

namespace {

using base::Json;

// Declared ahead because UnknownIn and UnknownKey call each other.
template <class T>
std::optional<std::string> UnknownKey(const Json& obj, const std::string& path);

std::string Joined(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The first unknown key inside v, the value of a field of type F at path.
// Plain values and free JSON have no keys of their own to judge.
template <class F>
std::optional<std::string> UnknownIn(const Json& v, const std::string& path) {
  using namespace base::record_detail;
  // An optional adds no level to the JSON, so the path stays the same.
  if constexpr (IsOptional<F>::value) {
    return UnknownIn<typename F::value_type>(v, path);
  } else if constexpr (MapType<F>) {
    if (!v.is_object()) return std::nullopt;
    // A map's own keys are free names and are not judged, only the values under them.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto deeper = UnknownIn<typename F::mapped_type>(it.value(), Joined(path, it.key()))) return deeper;
    }
    return std::nullopt;
  } else if constexpr (ListType<F>) {
    if (!v.is_array()) return std::nullopt;
    // List items are named by index, so a bad key in the first item of "a" reads "a.0.key".
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto deeper = UnknownIn<typename F::value_type>(v[i], Joined(path, std::to_string(i)))) return deeper;
    }
    return std::nullopt;
  } else if constexpr (base::DeclaresFields<F>) {
    if (!v.is_object()) return std::nullopt;
    return UnknownKey<F>(v, path);
  } else {
    return std::nullopt;
  }
}

// The first key of obj that the record T does not declare, or the first
// unknown key inside a value that T declares.
template <class T>
std::optional<std::string> UnknownKey(const Json& obj, const std::string& path) {
  // Only supplies fields for the visitor to run over; its values are never read.
  T probe{};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    std::optional<std::string> deeper;
    // Fields calls this for each field of T and cannot be stopped early, hence the known flag. The
    // defaulted last argument accepts fields listed with or without flags.
    auto visit = [&](const char* key, auto& field, unsigned = base::kFieldPlain) {
      if (known || it.key() != key) return;
      known = true;
      deeper = UnknownIn<std::decay_t<decltype(field)>>(it.value(), Joined(path, key));
    };
    Fields(visit, probe);
    // With {"api": {"port": 8081, "prot": 1}}, "api" matches and the walk goes in with path "api";
    // there "port" matches, "prot" does not, and "api.prot" comes back through deeper.
    if (!known) return Joined(path, it.key());
    if (deeper) return deeper;
  }
  return std::nullopt;
}

template <class T>
base::Status CheckKeys(const Json& patch, const std::string& path) {
  if (!patch.is_object()) return base::Ok();
  std::optional<std::string> unknown = UnknownKey<T>(patch, path);
  if (!unknown) return base::Ok();
  return base::Err(UnknownSettingError(*unknown));
}

}  // namespace

base::Error UnknownSettingError(std::string_view path) {
  return base::AsClientFault(base::Error(fmt::format("unknown setting {}", path), std::string(kErrSettingUnknown)));
}

base::Status CheckConfigKeys(const base::Json& patch) { return CheckKeys<Config>(patch, ""); }

base::Status CheckWorkConfigKeys(const base::Json& patch) { return CheckKeys<WorkConfig>(patch, "work"); }

std::vector<std::string> ToolSwitchesIgnoredByProfile(const WorkConfig& work) {
  if (NormalizeWorkToolProfile(work.ToolProfile) != "full") return {};
  const WorkToolsConfig& t = work.Tools;
  std::vector<std::string> out;
  // The first pair spells out its type, and the braced ones after it take theirs from it.
  for (const auto& [key, on] : {std::pair<const char*, bool>{"file", t.File},
                                {"http_fetch", t.HTTPFetch},
                                {"browser", t.Browser},
                                {"exec_command", t.ExecCommand.Enabled}}) {
    if (!on) out.emplace_back(key);
  }
  return out;
}

}  // namespace brindell::config
