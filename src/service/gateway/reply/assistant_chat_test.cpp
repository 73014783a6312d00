// The chat commands, the help text, the usable models and the runner key
// of the desktop assistant chat over WeChat.
#include "service/gateway/reply/assistant_chat.h"

#include <gtest/gtest.h>

namespace brindell::service::gateway {
namespace {

// An empty want means the text is no command. The slash cases match on the first word, whatever
// its case and whatever follows a blank or tab, so "/HELP more words" is help while "/newer" is
// not new. The bare words must be the whole trimmed text: "stop" is a command, "stop now" is not.
TEST(AssistantChatCommandTest, TextsMapToTheirCommands) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/help", "help"},
      {"/HELP more words", "help"},
      {"  /menu  ", "help"},
      {"/?", "help"},
      {"/Help\tnow", "help"},
      {"/new", "new"},
      {"/restart please", "new"},
      {"/stop", "stop"},
      {"/STOP it", "stop"},
      {"help", "help"},
      {"HELP", "help"},
      {"?", "help"},
      {"帮助", "help"},
      {"菜单", "help"},
      {"stop", "stop"},
      {"停止", "stop"},
      {"停止回复", "stop"},
      {"取消回复", "stop"},
      {"重开", "new"},
      {"新会话", "new"},
      {"重开会话", "new"},
      {" 重新开始 ", "new"},
      // Chat messages for the model.
      {"help more words", ""},
      {"？", ""},
      {"new", ""},
      {"menu", ""},
      {"/newer", ""},
      {"/", ""},
      {"/ help", ""},
      {"stop now", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    // The quotes around the text keep blank cases readable in a failure.
    EXPECT_EQ(parseAssistantChatIMCommand(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

// The comparison is exact, so a change of wording, punctuation or line breaks in the help text has
// to be made here as well. The last line ends without a newline.
TEST(AssistantChatCommandTest, HelpTextIsTheSixLines) {
  EXPECT_EQ(assistantChatIMHelpText(),
            "已绑定 Brindell 智能对话。\n"
            "直接发送消息即可和当前模型对话；模型策略会实时跟随桌面智能对话页的选择。\n"
            "可用指令：\n"
            "帮助：/help 或 帮助\n"
            "重开会话：/new、/restart、重开会话\n"
            "停止回复：/stop 或 停止回复");
}

// Status and type must both fit: an installed embedding model fails on its type, a downloading
// text-generation model on its status.
TEST(AssistantChatCommandTest, OnlyInstalledChatModelsAnswer) {
  struct Case {
    std::string status;
    std::string type;
    bool want;
  };
  const std::vector<Case> cases = {
      {"installed", "text-generation", true},   {"installed", "multimodal", true},
      {"installed", "embedding", false},        {"installed", "visual-language", false},
      {"downloading", "text-generation", false}, {"error", "multimodal", false},
  };
  for (const Case& c : cases) {
    runtime::ModelInfo info;
    info.Status = c.status;
    info.Type = c.type;
    EXPECT_EQ(assistantChatModelInfoUsable(info), c.want) << c.status << " " << c.type;
  }
}

TEST(AssistantChatCommandTest, RunnerKeyHasSixFieldsAndAnEmptyInstruction) {
  const wechatRunnerEndpoint local{"qwen", "http://127.0.0.1:8080/v1", ""};
  // The two empty fields before the image text are the endpoint's third value and the instruction.
  // " img " goes into the key trimmed.
  EXPECT_EQ(assistantChatRunnerKey(local, " img "), "assistant-chat|qwen|http://127.0.0.1:8080/v1|||img");
  // An empty last field keeps its separator, so the key ends in three bars and still has six
  // fields.
  EXPECT_EQ(assistantChatRunnerKey(local, ""), "assistant-chat|qwen|http://127.0.0.1:8080/v1|||");
  // Never the key of a persona runner over the same endpoint.
  EXPECT_NE(assistantChatRunnerKey(local, ""), wechatRunnerKey(local, "", ""));
}

}  // namespace
}  // namespace brindell::service::gateway
