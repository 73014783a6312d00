/*
 * Turns loosely typed JSON settings into canonical reasoning maps. NormalizeReasoningControl
 * starts from a fresh preset and copies over only the members it can read, so unknown keys and
 * malformed values drop out. NormalizeReasoningControlParameters tries that map first and falls
 * back to the two legacy flags. DefaultReasoningControlForModelID is a separate path that looks at
 * nothing but the id text. The functions share no state.
 */
#include "runtime/options/reasoning.h"

#include "base/text/text.h"

#include <algorithm>

namespace brindell::runtime {

using base::Json;

namespace {

// The value's text form as the type test reads it; only texts can name a type.
std::string TypeText(const Json& m) {
  // A missing type and one that is not a text both give "", which matches no branch of
  // NormalizeReasoningControl, so the control is refused.
  auto it = m.find("type");
  if (it == m.end() || !it->is_string()) return {};
  return base::ToLowerASCII(base::TrimSpace(it->get_ref<const std::string&>()));
}

// The pointer leads into m and holds only until that member is replaced or removed.
const Json* Member(const Json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// An absent key and an unreadable value look the same to callers, who then leave the preset's
// value in place.
std::optional<bool> BoolMember(const Json& m, const char* key) {
  const Json* v = Member(m, key);
  return v ? BoolFromAny(*v) : std::nullopt;
}

Json EffortsJSON(const std::vector<std::string>& efforts) {
  Json out = Json::array();
  for (const auto& e : efforts) out.push_back(e);
  return out;
}

}  // namespace

Json ReasoningControlNone() { return Json{{"type", "none"}, {"default_enabled", false}}; }

Json ReasoningControlThinking() { return Json{{"type", "thinking"}, {"default_enabled", true}}; }

Json ReasoningControlEffort() {
  return Json{{"type", "effort"},
              {"efforts", Json::array({"low", "medium", "high"})},
              {"default_enabled", true},
              {"default_effort", "medium"}};
}

// Gives the same maps as ReasoningControlThinking and ReasoningControlNone.
Json DefaultReasoningControlForEnabledThinking(bool enabled) {
  return Json{{"type", enabled ? "thinking" : "none"}, {"default_enabled", enabled}};
}

std::optional<bool> BoolFromAny(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  std::string s = base::ToLowerASCII(base::TrimSpace(value.get_ref<const std::string&>()));
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  return std::nullopt;
}

std::string NormalizeEffort(const Json& value) {
  if (!value.is_string()) return {};
  std::string s = base::ToLowerASCII(base::TrimSpace(value.get_ref<const std::string&>()));
  if (s == "low" || s == "medium" || s == "high") return s;
  return {};
}

std::vector<std::string> NormalizeEfforts(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // Levels keep the order of their first appearance: ["medium", "LOW", "Medium"] becomes
  // ["medium", "low"].
  for (const auto& e : value) {
    std::string effort = NormalizeEffort(e);
    if (effort.empty() || std::find(out.begin(), out.end(), effort) != out.end()) continue;
    out.push_back(std::move(effort));
  }
  return out;
}

std::optional<Json> NormalizeReasoningControl(const Json& control) {
  if (!control.is_object()) return std::nullopt;
  std::string type = TypeText(control);
  if (type == "none") return ReasoningControlNone();

  // Writes only what survives normalizing. With nothing usable, an "effort" map keeps the preset's
  // levels, while a "thinking" map gets no effort keys at all.
  auto apply_efforts = [&](Json& out) {
    if (const Json* v = Member(control, "efforts")) {
      auto efforts = NormalizeEfforts(*v);
      if (!efforts.empty()) out["efforts"] = EffortsJSON(efforts);
    }
    if (const Json* v = Member(control, "default_effort")) {
      std::string effort = NormalizeEffort(*v);
      if (!effort.empty()) out["default_effort"] = effort;
    }
  };

  if (type == "effort") {
    Json out = ReasoningControlEffort();
    apply_efforts(out);
    if (auto b = BoolMember(control, "default_enabled")) out["default_enabled"] = *b;
    // Recorded only; unlike in the "thinking" branch, default_enabled keeps its value.
    if (auto b = BoolMember(control, "forced_enabled")) out["forced_enabled"] = *b;
    return out;
  }
  if (type == "thinking") {
    Json out = ReasoningControlThinking();
    if (auto b = BoolMember(control, "default_enabled")) out["default_enabled"] = *b;
    apply_efforts(out);
    if (auto b = BoolMember(control, "preserve_thinking")) out["preserve_thinking"] = *b;
    if (auto b = BoolMember(control, "locked")) out["locked"] = *b;
    // Must come after default_enabled is read, so that a true force wins over an explicit false. A
    // false force is recorded but changes nothing else.
    if (auto b = BoolMember(control, "forced_enabled")) {
      out["forced_enabled"] = *b;
      if (*b) out["default_enabled"] = true;
    }
    return out;
  }
  return std::nullopt;
}

Json NormalizeReasoningControlParameters(const Json& parameters) {
  if (!parameters.is_object()) return parameters;
  Json out = parameters;
  std::optional<Json> control;
  if (const Json* rc = Member(out, "reasoning_control")) control = NormalizeReasoningControl(*rc);
  // Also reached when a map was given but could not be recognised.
  if (!control) {
    if (auto b = BoolMember(out, "enable_think")) {
      control = DefaultReasoningControlForEnabledThinking(*b);
    } else if (auto b2 = BoolMember(out, "enable_thinking")) {
      control = DefaultReasoningControlForEnabledThinking(*b2);
    }
  }
  // With no control derived, an unrecognised "reasoning_control" stays in the copy as it was.
  if (control) out["reasoning_control"] = std::move(*control);
  return out;
}

bool IsOpenAIReasoningModelID(std::string_view s) {
  for (std::string_view prefix : {"o1", "o3", "o4"}) {
    // The dash keeps longer words out: "o3-mini" and "x/o3-mini" match, "o3mini" does not.
    std::string dashed = std::string(prefix) + "-";
    if (s == prefix || base::HasPrefix(s, dashed)) return true;
    if (s.find("/" + dashed) != std::string_view::npos) return true;
  }
  return false;
}

Json DefaultReasoningControlForModelID(std::string_view model_id) {
  std::string s = base::ToLowerASCII(base::TrimSpace(model_id));
  if (s.empty()) return ReasoningControlNone();
  auto contains = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  // Tested before the families below, because an id with "reasoning_effort" also contains
  // "reasoning" and would otherwise get the "thinking" map.
  if (contains("gpt-oss") || IsOpenAIReasoningModelID(s) || contains("reasoning_effort") ||
      contains("reasoning-effort")) {
    return ReasoningControlEffort();
  }
  for (std::string_view family : {"qwen3", "qwen3.5", "qwen3.6", "deepseek-r1", "gemma4", "gemma-4",
                                  "phi-4-mini-reasoning", "qwq", "reasoning"}) {
    if (contains(family)) return ReasoningControlThinking();
  }
  return ReasoningControlNone();
}

}  // namespace brindell::runtime
