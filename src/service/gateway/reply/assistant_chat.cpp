/*
 * Applies the fixed rules of the assistant chat: whether a message is a command, what the help
 * says, which models can answer, and how a runner's key is put together. Command parsing
 * normalises the message, then a leading slash decides which of two constant tables is searched.
 * Nothing here keeps state, so equal input gives equal output.
 */
#include "service/gateway/reply/assistant_chat.h"

#include "base/text/text.h"

#include <array>

namespace brindell::service::gateway {

namespace {

// The text must be written in lower case, because Lookup compares it with a message already
// lower-cased.
struct CommandForm {
  std::string_view text;
  const char* command;
};

constexpr std::array<CommandForm, 6> kSlashForms{{
    {"/help", kAssistantChatCommandHelp},
    {"/menu", kAssistantChatCommandHelp},
    {"/?", kAssistantChatCommandHelp},
    {"/new", kAssistantChatCommandNew},
    {"/restart", kAssistantChatCommandNew},
    {"/stop", kAssistantChatCommandStop},
}};

// The size must match the number of rows; a spare row would be filled with a null command.
constexpr std::array<CommandForm, 12> kPlainForms{{
    {"help", kAssistantChatCommandHelp},
    {"?", kAssistantChatCommandHelp},
    {"帮助", kAssistantChatCommandHelp},
    {"菜单", kAssistantChatCommandHelp},
    {"stop", kAssistantChatCommandStop},
    {"停止", kAssistantChatCommandStop},
    {"停止回复", kAssistantChatCommandStop},
    {"取消回复", kAssistantChatCommandStop},
    {"重开", kAssistantChatCommandNew},
    {"新会话", kAssistantChatCommandNew},
    {"重开会话", kAssistantChatCommandNew},
    {"重新开始", kAssistantChatCommandNew},
}};

template <std::size_t N>
std::string Lookup(const std::array<CommandForm, N>& forms, std::string_view text) {
  for (const CommandForm& f : forms) {
    if (f.text == text) return f.command;
  }
  return "";
}

}  // namespace

std::string parseAssistantChatIMCommand(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  const std::string lowered = base::ToLower(trimmed);
  // "/HELP more words" becomes "/help" and is found, while "help more words" is compared whole and
  // gives "".
  if (lowered.front() == '/') {
    const std::vector<std::string_view> words = base::Fields(lowered);
    return words.empty() ? std::string() : Lookup(kSlashForms, words.front());
  }
  return Lookup(kPlainForms, lowered);
}

std::string assistantChatIMHelpText() {
  const std::string text = base::Join(
      {
          "已绑定 Brindell 智能对话。",
          "直接发送消息即可和当前模型对话；模型策略会实时跟随桌面智能对话页的选择。",
          "可用指令：",
          "帮助：/help 或 帮助",
          "重开会话：/new、/restart、重开会话",
          "停止回复：/stop 或 停止回复",
      },
      "\n");
  return base::TrimmedCopy(text);
}

// Does not ask whether the model is local, unlike the automatic choice in resolveChatModel.
bool assistantChatModelInfoUsable(const runtime::ModelInfo& info) {
  return info.Status == "installed" && (info.Type == "text-generation" || info.Type == "multimodal");
}

// A change of model, address or API key gives a different key. The image model is trimmed, so "
// img " and "img" give the same one.
std::string assistantChatRunnerKey(const wechatRunnerEndpoint& endpoint, std::string_view imageModel) {
  return base::Join({"assistant-chat", endpoint.Model, endpoint.BaseURL, endpoint.APIKey, "",
                     base::TrimmedCopy(imageModel)},
                    "|");
}

}  // namespace brindell::service::gateway
