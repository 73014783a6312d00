// The plain rules of the desktop assistant chat over WeChat: the chat
// commands a message may be, the texts sent for them, the one-time help,
// which model records can answer, and the runner key and settings of the
// assistant chat's runners.
#pragma once

#include "runtime/contract/types.h"
#include "service/gateway/reply/runners.h"

#include <string>
#include <string_view>

namespace brindell::service::gateway {

inline constexpr const char* kAssistantChatReplyKind = "assistant-chat";
inline constexpr const char* kAssistantChatRunnerAppName = "brindell-assistant-chat-wechat";
inline constexpr const char* kAssistantChatAgentName = "assistant-chat-wechat";

inline constexpr const char* kAssistantChatCommandHelp = "help";
inline constexpr const char* kAssistantChatCommandNew = "new";
inline constexpr const char* kAssistantChatCommandStop = "stop";

inline constexpr const char* kAssistantChatNewText = "已重开会话。现在可以直接发送新的问题。";
inline constexpr const char* kAssistantChatStopText =
    "已收到停止指令。当前版本会停止处理下一轮手机端控制逻辑；如果正在生成的消息已经发出，请以最后一条完整回复为准。";

// "help", "new", "stop" or "" for a message text. The text is trimmed and
// lower-cased; a text starting with "/" counts by its first word only, any
// other must equal a plain form whole.
std::string parseAssistantChatIMCommand(std::string_view text);
// The help sent once per binding and in answer to the help command.
std::string assistantChatIMHelpText();
// True iff the record is installed and of a chat kind ("text-generation"
// or "multimodal").
bool assistantChatModelInfoUsable(const runtime::ModelInfo& info);
// "assistant-chat", the endpoint, an empty instruction and the trimmed image
// model joined by "|", so the key holds "||" before the image model.
std::string assistantChatRunnerKey(const wechatRunnerEndpoint& endpoint, std::string_view imageModel);

}  // namespace brindell::service::gateway
