/*
 * Pins the text of the key that WechatRuntimeKey builds from a set of bindings: two builders make
 * a persona entry and an assistant-chat entry, and the tests compare keys after reordering, after
 * a change of one field and after added white space.
 */
#include "service/gateway/wechat/runtime.h"

#include <gtest/gtest.h>

namespace brindell::service::gateway {
namespace {

wechatBindingRuntime Persona(const std::string& id, const std::string& agent, const std::string& token,
                             const std::string& base_url = "") {
  wechatBindingRuntime r;
  r.TargetType = "persona";
  r.Binding.ID = id;
  r.Binding.AgentID = agent;
  // Padded on purpose: the expected key below holds "bot-a", so the account must be trimmed.
  r.Credential.AccountID = " bot-a ";
  r.Credential.Token = token;
  r.Credential.BaseURL = base_url;
  return r;
}

wechatBindingRuntime Chat(const std::string& id, const std::string& token) {
  wechatBindingRuntime r;
  r.TargetType = "assistant_chat";
  r.AssistantChatBinding.ID = id;
  r.Credential.AccountID = "bot-b";
  r.Credential.Token = token;
  return r;
}

TEST(WechatRuntimeKeyTest, PartsSortedWhateverTheOrder) {
  const auto p = Persona("binding-1", "agent-1", " tok-a ", " http://h/ ");
  const auto c = Chat("assistant-chat-binding-1", "tok-b");
  const std::string key = WechatRuntimeKey({p, c});
  EXPECT_EQ(key, WechatRuntimeKey({c, p}));
  // Six fields joined by "|" make an entry, and "||" parts two entries. The chat entry has an
  // empty base URL, so "tok-b" is followed by three bars: one before the empty field, two for the
  // separator.
  EXPECT_EQ(key,
            "assistant_chat|assistant-chat-binding-1|assistant_chat|bot-b|tok-b|"
            "||persona|binding-1|agent-1|bot-a|tok-a|http://h/");
  EXPECT_EQ(WechatRuntimeKey({}), "");
}

TEST(WechatRuntimeKeyTest, ChangesWithWhatTheMonitorUses) {
  const std::string base = WechatRuntimeKey({Persona("binding-1", "agent-1", "tok")});
  EXPECT_NE(base, WechatRuntimeKey({Persona("binding-1", "agent-1", "tok-2")}));
  EXPECT_NE(base, WechatRuntimeKey({Persona("binding-1", "agent-1", "tok", "http://other")}));
  EXPECT_NE(base, WechatRuntimeKey({Persona("binding-1", "agent-2", "tok")}));
  EXPECT_NE(base, WechatRuntimeKey({Persona("binding-2", "agent-1", "tok")}));
  // Surrounding white space of the credential is no change.
  EXPECT_EQ(base, WechatRuntimeKey({Persona("binding-1", "agent-1", "  tok\t")}));
}

TEST(WechatRuntimeKeyTest, RuntimeBindingID) {
  EXPECT_EQ(Persona(" binding-1 ", "a", "t").RuntimeBindingID(), "binding-1");
  wechatBindingRuntime chat = Chat(" chat-1 ", "t");
  // A stray persona id must not win: the target type picks the binding.
  chat.Binding.ID = "binding-9";
  EXPECT_EQ(chat.RuntimeBindingID(), "chat-1");
}

}  // namespace
}  // namespace brindell::service::gateway
