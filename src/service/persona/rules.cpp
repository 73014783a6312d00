#include "service/persona/rules.h"

#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace brindell::service::persona {

namespace {

constexpr std::array<std::string_view, 3> kDemoPersonaIDs = {"persona-assistant", "persona-companion",
                                                            "persona-expert"};
constexpr std::array<std::string_view, 3> kDemoAgentIDs = {"agent-1", "agent-2", "agent-3"};

bool IsDemoPersonaID(std::string_view id) {
  for (auto d : kDemoPersonaIDs) {
    if (id == d) return true;
  }
  return false;
}

bool IsDemoAgentID(std::string_view id) {
  for (auto d : kDemoAgentIDs) {
    if (id == d) return true;
  }
  return false;
}

// Keeps the entries that keep(entry) accepts, in order; a list that had
// entries stays a list even when all go.
template <class T, class Keep>
void FilterList(List<T>& list, Keep keep) {
  if (list.empty()) return;
  List<T> out;
  out.MarkPresent();
  for (auto& e : list) {
    if (keep(e)) out.push_back(std::move(e));
  }
  list = std::move(out);
}

// A decimal integer with an optional sign at the start of s: its value and
// the bytes it spans; none when s does not begin with one or it does not
// fit in 64 bits.
std::optional<std::int64_t> LeadingInteger(std::string_view s, std::size_t* used) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::size_t digits_from = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits_from) return std::nullopt;
  // Parse the digits with the sign so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(s.substr(digits_from, i - digits_from));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  *used = i;
  return value;
}

// n + 1, held at the largest value rather than wrapping.
std::int64_t PlusOne(std::int64_t n) { return n == std::numeric_limits<std::int64_t>::max() ? n : n + 1; }

}  // namespace

std::string UpdatedAtText(base::Time t) { return base::Time::FromUnix(t.Unix()).Local().FormatRFC3339(); }

std::string ClockText(base::Time t) { return t.Local().Format("%H:%M"); }

PersonaConsoleState defaultPersonaConsoleState(base::Time now) {
  PersonaConsoleState s;
  s.Personas.MarkPresent();
  s.Agents.MarkPresent();
  s.RecentActivities.MarkPresent();
  s.Memory = MemoryPolicy{.LongTermEnabled = true,
                          .CrossPlatformShared = false,
                          .StorageLocation = "local",
                          .StorageLocationLabel = "本地"};
  s.Capabilities.MarkPresent();
  s.Capabilities.push_back({"text", "文本对话", "基础文本对话能力", true, false});
  s.Capabilities.push_back({"image", "图像生成", "生成或编辑图像", true, false});
  s.Capabilities.push_back({"code", "代码助手", "用于代码分析和生成", true, false});
  s.Capabilities.push_back({"tools", "工具调用", "function calling 与外部工具", true, false});
  s.Capabilities.push_back({"voice", "语音", "语音能力当前不可用", false, true});
  s.UpdatedAt = UpdatedAtText(now);
  return s;
}

PersonaConsoleState stripDemoRecords(PersonaConsoleState state) {
  FilterList(state.Personas, [](const PersonaRecord& p) { return !IsDemoPersonaID(p.ID); });
  FilterList(state.Agents,
             [](const AgentRecord& a) { return !IsDemoAgentID(a.ID) && !IsDemoPersonaID(a.PersonaID); });
  FilterList(state.RecentActivities, [](const ActivityRecord& a) {
    return !IsDemoPersonaID(a.TargetID) && !IsDemoAgentID(a.TargetID);
  });
  if (IsDemoPersonaID(state.ActivePersonaID)) state.ActivePersonaID.clear();
  if (IsDemoAgentID(state.ActiveAgentID)) state.ActiveAgentID.clear();
  return state;
}

PersonaConsoleState normalizeConsoleState(PersonaConsoleState state, base::Time now) {
  state = stripDemoRecords(std::move(state));
  if (state.Memory.StorageLocation.empty()) state.Memory.StorageLocation = "local";
  if (state.Memory.StorageLocationLabel.empty()) state.Memory.StorageLocationLabel = "本地";
  if (state.UpdatedAt.empty()) state.UpdatedAt = UpdatedAtText(now);
  for (auto& p : state.Personas) ApplyPersonaDefaults(p);
  for (auto& a : state.Agents) a = normalizeAgent(std::move(a));
  return state;
}

void ApplyPersonaDefaults(PersonaRecord& p) {
  if (p.Avatar.empty()) p.Avatar = kDefaultAvatar;
  if (p.Version.empty()) p.Version = "v1";
  if (p.Tags.IsNull()) p.Tags.MarkPresent();
  if (p.Gender.empty()) p.Gender = "中性角色";
  if (p.Temperament.empty()) p.Temperament = "沉稳智慧";
  if (p.Relationship.empty()) p.Relationship = "没有特别偏好";
  if (p.Worldview.empty()) p.Worldview = "现实都市";
}

void ApplyAgentDefaultsExceptAvatar(AgentRecord& a) {
  if (a.Capabilities.IsNull()) a.Capabilities.MarkPresent();
  if (a.Logs.IsNull()) a.Logs.MarkPresent();
  if (a.Conversations.IsNull()) a.Conversations.MarkPresent();
  if (a.ModelStrategy.empty()) a.ModelStrategy = "auto";
  a.ModelSelection =
      normalizeAgentModelSelection(a.ModelSelection.Text, a.ModelSelection.Image, a.ModelSelection.Voice, a.CustomModel);
  a.CustomModel = base::TrimmedCopy(a.CustomModel);
  if (a.StatusTone.empty()) a.StatusTone = "info";
}

AgentRecord normalizeAgent(AgentRecord agent) {
  if (agent.Avatar.empty()) agent.Avatar = kDefaultAvatar;
  ApplyAgentDefaultsExceptAvatar(agent);
  return agent;
}

AgentModelSelection normalizeAgentModelSelection(std::string_view text, std::string_view image,
                                                 std::string_view voice, std::string_view custom_model) {
  AgentModelSelection sel{base::TrimmedCopy(text), base::TrimmedCopy(image), base::TrimmedCopy(voice)};
  if (!sel.Text.empty() || !sel.Image.empty() || !sel.Voice.empty()) return sel;
  std::string custom = base::TrimmedCopy(custom_model);
  if (custom.empty()) return {};
  if (auto j = base::ParseJSON(custom)) {
    AgentModelSelection decoded;
    if (base::ReadJSONStrict(*j, decoded, base::KeyMatch::kIgnoreCase)) {
      decoded.Text = base::TrimmedCopy(decoded.Text);
      decoded.Image = base::TrimmedCopy(decoded.Image);
      decoded.Voice = base::TrimmedCopy(decoded.Voice);
      if (!decoded.Text.empty() || !decoded.Image.empty() || !decoded.Voice.empty()) return decoded;
    }
  }
  return AgentModelSelection{custom, "", ""};
}

std::string normalizePlatformKey(std::string_view platform) {
  std::string key = base::ToLower(base::TrimSpace(platform));
  if (key == "微信") return "wechat";
  if (key == "飞书") return "feishu";
  return key;
}

std::string bumpVersion(std::string_view stored) {
  std::string_view rest = stored;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  rest = base::TrimSpace(rest);
  std::size_t used = 0;
  auto n = LeadingInteger(rest, &used);
  if (!n) return "v1";
  return "v" + std::to_string(PlusOne(*n));
}

std::string incrementCounter(std::string_view counter) {
  std::string text = base::ReplaceAll(base::TrimSpace(counter), ",", "");
  if (text.empty()) return "1";
  std::size_t used = 0;
  auto n = LeadingInteger(text, &used);
  if (!n || used != text.size()) return text;
  return std::to_string(PlusOne(*n));
}

std::pair<std::string, std::string> gatewayConversationExcerpts(std::string_view user_text,
                                                                std::string_view reply_text) {
  auto cut = [](std::string_view s, std::size_t max) {
    s = base::TrimSpace(s);
    if (s.size() <= max) return std::string(s);
    return std::string(base::TruncateBytes(s, max)) + "...";
  };
  return {cut(user_text, 28), cut(reply_text, 40)};
}

std::string summarizeGatewayConversation(std::string_view user_text, std::string_view reply_text) {
  auto [user, reply] = gatewayConversationExcerpts(user_text, reply_text);
  if (!user.empty() && !reply.empty()) return "用户: " + user + " | 回复: " + reply;
  if (!reply.empty()) return "回复: " + reply;
  return "收到新消息并完成处理";
}

std::string FirstNonBlank(std::string_view a, std::string_view b) {
  if (!base::IsBlank(a)) return std::string(a);
  if (!base::IsBlank(b)) return std::string(b);
  return "";
}

}  // namespace brindell::service::persona
