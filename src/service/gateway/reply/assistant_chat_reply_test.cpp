// WeChat messages to the desktop assistant chat through the service: the
// owner check, the chat commands with the conversation restart, the model
// the strategy chooses, and the one-time help, with a recording bot, a
// scripted inference manager and a session store that records deletions;
// then end to end over tools/fake-ilink-server and tools/fake-llama-server.
#include "agent/session/session.h"
#include "api/agui/tools/builtin/stores.h"
#include "testing/common/wait.h"
#include "testing/llama_chat/llama_chat.h"
#include "testing/local_api/local_api.h"
#include "service/gateway/reply/assistant_chat.h"
#include "service/gateway/ilink/test_util.h"
#include "service/gateway/reply/test_util.h"
#include "service/gateway/test_util.h"

#include <gtest/gtest.h>

#include <mutex>
#include <variant>

namespace brindell::service::gateway::testutil {
namespace {

using Peer = GatewayServiceTestPeer;

constexpr const char* kOwner = "owner@im.wechat";
constexpr const char* kBindingID = "assistant-chat-binding-1";

// Knows the models the test lists and counts the launches of each.
class ModelsHost : public FakeInferenceHost {
 public:
  // An ordered map, so ListModels returns the models by name whatever order they were added in.
  std::map<std::string, runtime::ModelInfo> known;
  // Guarded by mu; tests read it through Launched().
  std::vector<std::string> launched;

  void Add(const std::string& name, const std::string& type, const std::string& status = "installed") {
    runtime::ModelInfo m;
    m.Name = name;
    m.Type = type;
    m.Status = status;
    known[name] = m;
  }
  // Answers for models that are not installed too, so a test can tell an unfinished model from an
  // unknown one.
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override {
    auto it = known.find(name);
    if (it == known.end()) return base::Err("can't find model [{}]", name);
    return it->second;
  }
  // Notes the name and reports success without starting anything, so a test sees that a launch was
  // asked for.
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    launched.push_back(name);
    return runtime::ModelRuntimeInfo{};
  }
  // Ignores the filter and applies its main condition itself: a model still downloading is known
  // but not listed.
  base::Result<std::vector<runtime::ModelInfo>> ListModels(const runtime::ModelFilter&) override {
    std::vector<runtime::ModelInfo> out;
    for (const auto& [name, m] : known) {
      if (m.Status == "installed") out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> Launched() {
    std::lock_guard lock(mu);
    return launched;
  }
  // Guards launched only; known is changed by the test between calls.
  std::mutex mu;
};

// An in-memory session store that records every deletion.
class RecordingSessions : public agent::session::Service {
 public:
  base::Result<std::shared_ptr<agent::session::Session>> CreateSession(const base::Context& ctx,
                                                                       const agent::session::Key& key,
                                                                       agent::session::StateMap state) override {
    return inner_->CreateSession(ctx, key, std::move(state));
  }
  base::Result<std::shared_ptr<agent::session::Session>> GetSession(const base::Context& ctx,
                                                                    const agent::session::Key& key) override {
    return inner_->GetSession(ctx, key);
  }
  base::Result<std::vector<std::shared_ptr<agent::session::Session>>> ListSessions(
      const base::Context& ctx, const std::string& app, const std::string& user) override {
    return inner_->ListSessions(ctx, app, user);
  }
  base::Status DeleteSession(const base::Context& ctx, const agent::session::Key& key) override {
    {
      // Noted before the real deletion, so a deletion that then fails is recorded as well. The
      // lock is released before the inner store is called.
      std::lock_guard lock(mu_);
      deleted_.push_back(key);
    }
    return inner_->DeleteSession(ctx, key);
  }
  base::Status AppendEvent(const base::Context& ctx, agent::session::Session& s, agent::event::Event ev) override {
    return inner_->AppendEvent(ctx, s, std::move(ev));
  }
  base::Status Close() override { return inner_->Close(); }

  std::vector<agent::session::Key> Deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  // Does the real work, so a deleted session is truly gone for later reads.
  std::shared_ptr<agent::session::Service> inner_ = agent::session::NewInMemoryService();
  std::mutex mu_;
  std::vector<agent::session::Key> deleted_;
};

class AssistantChatReplyTest : public GatewayTest {
 protected:
  // Runs before any test starts its service, so StartChat finds the host and the session store in
  // place. No memory store is set here.
  void SetUp() override {
    GatewayTest::SetUp();
    host_->Add("tiny", "text-generation");
    inference_host_ = host_;
    runner_services_.sessions = [s = sessions_]() -> base::Result<std::shared_ptr<agent::session::Service>> {
      return std::shared_ptr<agent::session::Service>(s);
    };
  }

  // A started service with the owner's assistant-chat binding and a strategy.
  std::shared_ptr<GatewayService> StartChat(const std::string& mode = "manual", const std::string& manual = "tiny",
                                            const std::string& resolved = "") {
    // The state is taken out, changed and installed again, which gives the test a bound owner
    // without going through a binding session.
    auto svc = Started();
    GatewayState s = Peer::Raw(*svc);
    AssistantChatBindingRecord b;
    b.ID = kBindingID;
    b.Platform = "wechat";
    b.ExternalUserID = kOwner;
    b.Status = "active";
    b.Credential.AccountID = "bot@im.bot";
    b.Credential.Token = "bot-token";
    b.Credential.BaseURL = "http://127.0.0.1:9";
    s.AssistantChatIM.Bindings = {b};
    s.AssistantChatIM.ActiveBindingID = kBindingID;
    Peer::Install(*svc, std::move(s));
    // Comes after Install: s was copied before the strategy was set and would put the old one
    // back.
    SetStrategy(*svc, mode, manual, resolved);
    return svc;
  }
  void SetStrategy(GatewayService& svc, const std::string& mode, const std::string& manual,
                   const std::string& resolved) {
    AssistantChatIMStrategy st;
    st.Mode = mode;
    st.ManualModelName = manual;
    st.ResolvedModelName = resolved;
    // A failed assertion in a helper ends only the helper; the test that called it runs on, marked
    // as failed.
    ASSERT_TRUE(svc.UpdateAssistantChatIMStrategy(ctx_, st));
  }
  // Carries just the binding's ID, its owner and the target type. The tests hand it to the handler
  // themselves, together with a bot, so no credential is filled in.
  wechatBindingRuntime Entry() {
    wechatBindingRuntime e;
    e.AssistantChatBinding.ID = kBindingID;
    e.AssistantChatBinding.ExternalUserID = kOwner;
    e.TargetType = "assistant_chat";
    return e;
  }
  // By default the owner writes with a context token; tests pass " " for the sender or the token
  // to make it count as missing.
  static ilink::Message Inbound(std::vector<ilink::MessageItem> items, const std::string& from = kOwner,
                                const std::string& token = "ctx-1") {
    ilink::Message m;
    m.from_user_id = from;
    m.context_token = token;
    m.item_list = std::move(items);
    return m;
  }
  static ilink::MessageItem Text(const std::string& t) {
    ilink::MessageItem i;
    i.type = ilink::kItemText;
    // The flag must be set together with the type and the text, because the message struct tracks
    // the presence of the item separately.
    i.has_text_item = true;
    i.text = t;
    return i;
  }
  static ilink::MessageItem Image(const std::string& media) {
    ilink::MessageItem i;
    i.type = ilink::kItemImage;
    i.has_image_item = true;
    // The test stores the image bytes in the bot's media under the same string, "png".
    i.image_media.encrypt_query_param = media;
    return i;
  }
  AssistantChatBindingRecord Binding(GatewayService& svc) {
    for (const auto& b : Peer::Raw(svc).AssistantChatIM.Bindings) {
      if (b.ID == kBindingID) return b;
    }
    // A missing binding fails the test without stopping it, and an empty record is returned.
    ADD_FAILURE() << "no binding";
    return {};
  }
  // Marks the help as sent, so that only the replies reach the bot.
  void HelpAlreadySent(GatewayService& svc) {
    GatewayState s = Peer::Raw(svc);
    s.AssistantChatIM.Bindings[0].HelpSentAt = "2024-05-06T07:08:09Z";
    Peer::Install(svc, std::move(s));
  }

  // The same object as inference_host_, so models added after the service has started are seen by
  // it.
  std::shared_ptr<ModelsHost> host_ = std::make_shared<ModelsHost>();
  std::shared_ptr<RecordingSessions> sessions_ = std::make_shared<RecordingSessions>();
};

// Each case gets a fresh bot, so Texts() holds the reply to that one message. The service and the
// host are shared by all cases.
TEST_F(AssistantChatReplyTest, CommandsAreAnsweredAndTheRestGoesToTheModel) {
  const std::string help = assistantChatIMHelpText();
  // No memory store: a message for the model starts it, then its runner
  // cannot be built and the failure text goes out.
  struct Case {
    std::string text;
    bool image;
    std::string reply;  // kWechatReplyFailedText: it went to the model
  };
  // The near misses matter most: "help more words" is not a whole plain form, the full-width "？"
  // is not the "?" of the table, and "new" is a command only with its slash. An image turns even
  // "/new" into a message for the model.
  const std::vector<Case> cases = {
      {"/HELP more words", false, help},
      {"/menu", false, help},
      {"help more words", false, kWechatReplyFailedText},
      {"？", false, kWechatReplyFailedText},
      {"/restart", false, kAssistantChatNewText},
      {"重新开始", false, kAssistantChatNewText},
      {"new", false, kWechatReplyFailedText},
      {"取消回复", false, kAssistantChatStopText},
      {"/stop", false, kAssistantChatStopText},
      // "tiny" reads no images: started, then the vision text.
      {"/new", true, kWechatNoVisionText},
  };
  auto svc = StartChat();
  HelpAlreadySent(*svc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    replytest::FakeBot bot;
    bot.media["png"] = replytest::PNG();
    // The host keeps counting through the cases, so each case is judged by the difference.
    const std::size_t launches = host_->Launched().size();
    std::vector<ilink::MessageItem> items = {Text(c.text)};
    if (c.image) items.push_back(Image("png"));
    Peer::Handle(*svc, bot, Entry(), Inbound(items));
    EXPECT_EQ(bot.Texts(), std::vector<std::string>{c.reply});
    // These two replies can only come from the model path, so they mark the cases that must launch
    // once. Four of the ten do, taking the count from 0 to 4; a command must leave it alone.
    const bool to_model = c.reply == kWechatReplyFailedText || c.reply == kWechatNoVisionText;
    EXPECT_EQ(host_->Launched().size(), launches + (to_model ? 1 : 0));
  }
  EXPECT_EQ(Peer::Runners(*svc), 0u) << "no agent ran";
}

// Covers both kinds of message from a stranger, a command and plain text, since a command could
// otherwise be answered before the owner is checked.
TEST_F(AssistantChatReplyTest, OnlyTheOwnerIsAnswered) {
  auto svc = StartChat();
  replytest::FakeBot bot;
  for (int i = 0; i < 2; ++i) {
    Peer::Handle(*svc, bot, Entry(), Inbound({Text("/help")}, "stranger@im.wechat"));
    Peer::Handle(*svc, bot, Entry(), Inbound({Text("你好")}, "stranger@im.wechat"));
  }
  EXPECT_TRUE(bot.Calls().empty()) << "no help, no reply, no typing";
  EXPECT_TRUE(host_->Launched().empty());
  EXPECT_TRUE(base::IsBlank(Binding(*svc).HelpSentAt));
  const auto ignored = handler_->WithMessage("wechat assistant chat message from another sender ignored");
  // Two rounds of two messages give four log records, one for each message ignored.
  ASSERT_EQ(ignored.size(), 4u);
  std::uint64_t last = 0;
  for (const auto& a : ignored.back().attrs) {
    // The running count is read from the last record. If the attribute were missing or of another
    // type, last would stay 0 and the check below would fail.
    if (const auto* n = std::get_if<std::uint64_t>(&a.value); n != nullptr && a.key == "ignored_count") last = *n;
    if (const auto* t = std::get_if<std::string>(&a.value)) {
      // What the stranger wrote must not reach the log in any text attribute.
      EXPECT_FALSE(base::Contains(*t, "你好"));
    }
  }
  EXPECT_EQ(last, 4u);

  // A binding without a known owner answers nobody.
  GatewayState s = Peer::Raw(*svc);
  // The owner is blanked here and in the entry below, so neither the stored binding nor the one
  // passed in can supply it. The message itself comes from the usual owner.
  s.AssistantChatIM.Bindings[0].ExternalUserID = "";
  Peer::Install(*svc, std::move(s));
  wechatBindingRuntime entry = Entry();
  entry.AssistantChatBinding.ExternalUserID = "";
  Peer::Handle(*svc, bot, entry, Inbound({Text("/help")}));
  EXPECT_TRUE(bot.Calls().empty());
}

// Reads the session keys before, between and after the restarts, then checks that each restart
// deletes the session that was current until then.
TEST_F(AssistantChatReplyTest, NewCommandsRestartTheConversation) {
  auto svc = StartChat();
  const wechatBindingRuntime entry = Entry();
  const ilink::Message owner = Inbound({Text("/new")});
  auto base = Peer::SessionKeys(*svc, kBindingID, "", kOwner);
  ASSERT_TRUE(base);
  // The pair holds the user ID first and the session ID second, which is how the deletion keys are
  // compared below.
  const std::string user = base->first;
  const std::string first_session = base->second;

  EXPECT_EQ(Peer::AssistantCommand(*svc, "/new", entry, owner).first, kAssistantChatNewText);
  auto after_first = Peer::SessionKeys(*svc, kBindingID, "", kOwner);
  ASSERT_TRUE(after_first);
  EXPECT_EQ(Peer::AssistantCommand(*svc, "重开", entry, owner).first, kAssistantChatNewText);
  auto after_second = Peer::SessionKeys(*svc, kBindingID, "", kOwner);
  ASSERT_TRUE(after_second);

  const std::vector<agent::session::Key> deleted = sessions_->Deleted();
  // One deletion for each restart, aimed at the old session and not at the one just opened.
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].app_name, "Brindell");
  EXPECT_EQ(deleted[0].user_id, user);
  EXPECT_EQ(deleted[0].session_id, first_session);
  EXPECT_EQ(deleted[1].session_id, after_first->second) << "the second deletes the session of the first epoch";
  const auto& epochs = Peer::Raw(*svc).AssistantChatIM.SessionEpochs;
  // The second restart replaces the epoch of the first, so one sender keeps one entry however
  // often the chat is restarted.
  ASSERT_EQ(epochs.size(), 1u);
  const std::string epoch = epochs.begin()->second;
  // The epoch is appended to the original session ID and does not pile up: after two restarts
  // there is one suffix, not two.
  EXPECT_EQ(after_second->second, first_session + ":" + epoch);
  EXPECT_NE(after_first->second, after_second->second);
  EXPECT_TRUE(base::Contains(ReadStateFile(), epoch)) << "the epoch is written";

  // No sender: the keys' error is the reply, and nothing changes.
  auto blank = Peer::AssistantCommand(*svc, "/new", entry, Inbound({Text("/new")}, " "));
  // The second value is true although the restart failed: the message still counts as a command
  // and is not passed to the model.
  EXPECT_EQ(blank, std::make_pair(std::string("wechat assistant chat user id is empty"), true));
  EXPECT_EQ(sessions_->Deleted().size(), 2u);

  // A failed write still answers and keeps the new epoch in memory.
  BreakStateFolder();
  // Comes last, because after the folder is broken no state write can succeed.
  EXPECT_EQ(Peer::AssistantCommand(*svc, "/restart", entry, owner).first, kAssistantChatNewText);
  EXPECT_EQ(handler_->WithMessage("persist assistant chat session epoch failed").size(), 1u);
  auto after_failed = Peer::SessionKeys(*svc, kBindingID, "", kOwner);
  ASSERT_TRUE(after_failed);
  EXPECT_NE(after_failed->second, after_second->second);
  ASSERT_EQ(sessions_->Deleted().size(), 3u);
  // The old session is deleted even though the new epoch could not be written.
  EXPECT_EQ(sessions_->Deleted()[2].session_id, after_second->second);
}

TEST_F(AssistantChatReplyTest, TheStrategyChoosesTheModel) {
  // Gives three ways for a name to be unusable: "embed" is installed but of the wrong type,
  // "pending" is of the right type but not installed, and "gone" is never added.
  host_->Add("embed", "embedding");
  host_->Add("vision", "multimodal");
  host_->Add("pending", "text-generation", "downloading");
  // The mode decides which name is tried first, manual or resolved; the other comes second, and
  // the fallback is used when neither can answer.
  struct Case {
    std::string name;
    std::string mode;
    std::string manual;
    std::string resolved;
    std::string want;
  };
  // The fallback is the first installed chat model by name: "tiny".
  const std::vector<Case> cases = {
      {"manual first", "manual", " vision ", "tiny", "vision"},
      {"manual embedding, blank resolved: the fallback", "manual", "embed", "", "tiny"},
      {"manual not usable: the resolved one", "manual", "pending", "vision", "vision"},
      {"auto first", "auto", "tiny", "vision", "vision"},
      {"auto resolved not installed: the manual one", "auto", "tiny", "pending", "tiny"},
      {"auto resolved unknown: the manual one", "auto", "vision", "gone", "vision"},
      {"nothing named", "auto", "", "", "tiny"},
  };
  // One service runs through all the cases, so a model remembered from an earlier case would show
  // up as a wrong answer.
  auto svc = StartChat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read afresh for every message.
    SetStrategy(*svc, c.mode, c.manual, c.resolved);
    auto model = Peer::AssistantModel(*svc);
    ASSERT_TRUE(model) << model.error().message();
    // For manual "embed" with a blank resolved name, both names fail. The list by name is embed,
    // tiny, vision; "embed" is no chat model, so "tiny" is taken. The name " vision " shows that
    // names are trimmed.
    EXPECT_EQ(*model, c.want);
  }
  // With no models left, the error is the one resolveChatModel ends with.
  host_->known.clear();
  auto none = Peer::AssistantModel(*svc);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no installed chat-capable model found");
}

// Follows HelpSentAt through a message without a token, a failed send, the first success and a
// later message.
TEST_F(AssistantChatReplyTest, TheHelpGoesOutOnce) {
  auto svc = StartChat();
  HelpAlreadySent(*svc);
  GatewayState s = Peer::Raw(*svc);
  s.AssistantChatIM.Bindings[0].HelpSentAt = "";
  Peer::Install(*svc, std::move(s));
  const std::string help = assistantChatIMHelpText();

  // No context token: no help for it.
  replytest::FakeBot bot;
  // The blank token holds back only the one-time help; the command is still answered.
  Peer::Handle(*svc, bot, Entry(), Inbound({Text("/stop")}, kOwner, " "));
  EXPECT_EQ(bot.Texts(), std::vector<std::string>{kAssistantChatStopText});
  EXPECT_TRUE(base::IsBlank(Binding(*svc).HelpSentAt));

  // A failed send leaves it unmarked for the next message.
  replytest::FakeBot failing;
  // Makes every text send of this bot fail. The log check below counts the warning for the help
  // alone.
  failing.fail["send_text"] = "send refused";
  Peer::Handle(*svc, failing, Entry(), Inbound({Text("/stop")}));
  EXPECT_EQ(handler_->WithMessage("assistant chat binding help send from inbound failed").size(), 1u);
  EXPECT_TRUE(base::IsBlank(Binding(*svc).HelpSentAt));

  // The first message "/help" with a token: the help twice, marked once.
  replytest::FakeBot first;
  Peer::Handle(*svc, first, Entry(), Inbound({Text("/help")}));
  // The first is the one-time help, the second the answer to the command itself.
  EXPECT_EQ(first.Texts(), (std::vector<std::string>{help, help}));
  // The help goes out under the context token of the message that triggered it.
  EXPECT_EQ(first.CallsOf("send_text")[0].token, "ctx-1");
  const std::string mark = Binding(*svc).HelpSentAt;
  EXPECT_FALSE(base::IsBlank(mark));
  // The mark must reach the state file, or the help would be sent again after a restart of the
  // service.
  EXPECT_TRUE(base::Contains(ReadStateFile(), "\"help_sent_at\": \"" + mark + "\""));
  // Moves the clock so that a second marking would write a different time, which the last check
  // would catch.
  now_ = now_.Add(std::chrono::hours(1));
  replytest::FakeBot later;
  Peer::Handle(*svc, later, Entry(), Inbound({Text("/help")}));
  EXPECT_EQ(later.Texts(), std::vector<std::string>{help});
  EXPECT_EQ(Binding(*svc).HelpSentAt, mark);
}

// Here the service sends the help of its own accord once a binding is made, with no inbound
// message to answer.
TEST_F(AssistantChatReplyTest, TheHelpAtBindingTime) {
  ilink::testutil::FakeILink fake;
  auto svc = StartChat();
  GatewayState s = Peer::Raw(*svc);
  // Points the credential at the fake server, so a message that did go out would appear among its
  // calls.
  s.AssistantChatIM.Bindings[0].Credential.BaseURL = fake.URL();
  Peer::Install(*svc, std::move(s));

  // The default sender's new client has no context token: the push fails.
  Peer::BindingHelp(*svc, kBindingID);
  const auto failed = handler_->WithMessage("assistant chat binding help send failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(base::IsBlank(Binding(*svc).HelpSentAt));
  // The push failed before any message reached the server, and the binding stays unmarked for a
  // later try.
  EXPECT_TRUE(fake.Calls()["sent"].empty());

  // The sender's own refusals.
  struct Case {
    std::string name;
    // Changes a copy of the stored binding, so one case does not affect the next.
    std::function<void(AssistantChatBindingRecord&)> change;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"another platform", [](AssistantChatBindingRecord& b) { b.Platform = "qq"; }, ""},
      {"no token", [](AssistantChatBindingRecord& b) { b.Credential.Token = " "; },
       "assistant chat binding credential is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantChatBindingRecord b = Binding(*svc);
    c.change(b);
    base::Status st = Peer::DefaultHelpSender(*svc, b, "hi");
    // A binding of another platform is passed over with success, while a blank token is an error.
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }

  // A sender that succeeds marks the binding, and a marked one is not sent again.
  int sends = 0;
  Peer::SetHelpSender(*svc, [&](const base::Context&, const AssistantChatBindingRecord& b, const std::string& text) {
    ++sends;
    EXPECT_EQ(b.ID, kBindingID);
    EXPECT_EQ(text, assistantChatIMHelpText());
    return base::Ok();
  });
  // The spaces around the ID show that it is trimmed before the binding is looked up.
  Peer::BindingHelp(*svc, " " + std::string(kBindingID) + " ");
  EXPECT_FALSE(base::IsBlank(Binding(*svc).HelpSentAt));
  Peer::BindingHelp(*svc, kBindingID);
  Peer::BindingHelp(*svc, "assistant-chat-binding-other");
  EXPECT_EQ(sends, 1);
}

// The assistant chat bound to a bot of tools/fake-ilink-server, answered by
// "tiny" of tools/fake-llama-server through the local API.
class AssistantChatWechatTest : public GatewayTest {
 protected:
  // Must run before StartChat: it sets the API port, the inference host, the stores and the server
  // address that the service is started with.
  void StartModel(base::Json sidecar) {
    ASSERT_TRUE(llama_.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(llama_.root() / "src"), sidecar));
    api_ = std::make_unique<testkit::ServedLocalAPI>(llama_.mgr());
    // Serves the built model over the local API, which is the way the runner reaches it.
    api_port_ = api_->port();
    inference_host_ = NewInferenceHost(llama_.mgr());
    auto stores = api::agui::tools::builtin::PersistentStores::Open(ctx_, dir_.str());
    ASSERT_TRUE(stores) << stores.error().message();
    stores_ = *stores;
    // The lambda shares ownership of the stores and hands the session store out as its base
    // interface.
    runner_services_.sessions = [s = stores_]() -> base::Result<std::shared_ptr<agent::session::Service>> {
      auto sessions = s->Sessions();
      if (!sessions) return tl::unexpected(sessions.error());
      return std::shared_ptr<agent::session::Service>(*sessions);
    };
    runner_services_.memory = [s = stores_] { return s->Memory(); };
    // Takes the pauses out of the sending of a streamed reply, so the test does not wait for them.
    stream_sleep_ = [](std::chrono::milliseconds) {};
    real_sync_ = true;
    wechat_base_url_ = fake_.URL();
    fake_.Put("/_fake/hold", {{"ms", 50}});
  }
  void TearDown() override {
    // Prints what the server received, since a wrong order or number of messages is hard to see
    // from a failed check alone.
    if (HasFailure()) ADD_FAILURE() << "sent: " << fake_.Calls()["sent"].dump();
    if (svc_) {
      // The service is shut down and released before the stores are closed, because its runners
      // still read and write sessions through them.
      EXPECT_TRUE(svc_->ServiceShutdown(ctx_));
    }
    svc_.reset();
    if (stores_) (void)stores_->Close();
  }
  // Sets up the same binding as the other fixture, but with the fake server as its address, so
  // messages travel over HTTP in both directions.
  void StartChat() {
    svc_ = Started();
    GatewayState s = Peer::Raw(*svc_);
    AssistantChatBindingRecord b;
    b.ID = kBindingID;
    b.Platform = "wechat";
    b.ExternalUserID = kOwner;
    b.Status = "active";
    b.Credential.AccountID = "bot@im.bot";
    b.Credential.Token = "bot-token";
    b.Credential.BaseURL = fake_.URL();
    s.AssistantChatIM.Bindings = {b};
    s.AssistantChatIM.ActiveBindingID = kBindingID;
    Peer::Install(*svc_, std::move(s));
    AssistantChatIMStrategy st;
    st.Mode = "manual";
    st.ManualModelName = "tiny";
    ASSERT_TRUE(svc_->UpdateAssistantChatIMStrategy(ctx_, st));
    // Comes last, so that the binding and the strategy are in place when it runs.
    Peer::Sync(*svc_);
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    const base::Json calls = fake_.Calls();
    for (const auto& msg : calls["sent"]) {
      // Looks only at the first item of each message and keeps it if it is text, so other kinds of
      // item do not disturb the counts.
      const base::Json& item = msg["item_list"][0];
      if (item.value("type", 0) == 1) out.push_back(item["text_item"]["text"]);
    }
    return out;
  }

  ilink::testutil::FakeILink fake_;
  testkit::LlamaChatModel llama_;
  std::unique_ptr<testkit::ServedLocalAPI> api_;
  std::shared_ptr<api::agui::tools::builtin::PersistentStores> stores_;
  std::shared_ptr<GatewayService> svc_;
};

// Plays one conversation from the first help to a restart, with the real runner, the local API and
// stores on disk in between.
TEST_F(AssistantChatWechatTest, TheOwnerGetsTheHelpTheAnswerAndThenTheStopText) {
  // The newline splits the answer into two messages, and the limited token speed keeps it
  // streaming while the next messages arrive.
  StartModel({{"reply", "First paragraph here.\nSecond one."}, {"tokens_per_second", 40}});
  StartChat();
  using ilink::testutil::TextMessage;
  const std::string help = assistantChatIMHelpText();
  fake_.Queue(base::Json::array({TextMessage(kOwner, "/help", "ctx-1", 1)}));
  // Waits for two texts, the one-time help and the answer to "/help", before the next messages are
  // queued.
  ASSERT_TRUE(testkit::Eventually([&] { return Sent().size() >= 2; }, std::chrono::seconds(60)));
  // The stop arrives while the answer streams; a stranger writes too.
  fake_.Queue(base::Json::array({TextMessage(kOwner, "讲个故事", "ctx-2", 2),
                                 TextMessage("stranger@im.wechat", "你好", "ctx-9", 3),
                                 TextMessage(kOwner, "/stop", "ctx-3", 4)}));
  // Five is the two help texts, the two paragraphs and the stop text.
  ASSERT_TRUE(testkit::Eventually([&] { return Sent().size() >= 5; }, std::chrono::seconds(60)));
  // The order is the point: the stop text comes after both paragraphs, so the command waited its
  // turn and did not cut the answer short.
  EXPECT_EQ(Sent(), (std::vector<std::string>{help, help, "First paragraph here.", "Second one.",
                                              kAssistantChatStopText}));
  for (const auto& msg : fake_.Calls()["sent"]) EXPECT_NE(msg["to_user_id"], "stranger@im.wechat");
  EXPECT_FALSE(base::IsBlank(Peer::Raw(*svc_).AssistantChatIM.Bindings[0].HelpSentAt));
  // Only the story needed a runner; the help and stop commands are answered without one.
  EXPECT_EQ(Peer::Runners(*svc_), 1u);

  // The turn is kept in the sender's session, which a restart deletes.
  auto keys = Peer::SessionKeys(*svc_, kBindingID, "", kOwner);
  ASSERT_TRUE(keys);
  auto sessions = stores_->Sessions();
  ASSERT_TRUE(sessions);
  const agent::session::Key key{"Brindell", keys->first, keys->second};
  auto before = (*sessions)->GetSession(ctx_, key);
  ASSERT_TRUE(before) << before.error().message();
  // Checked apart from the success above: a session that does not exist is reported as success
  // with a null pointer.
  EXPECT_NE(*before, nullptr);
  fake_.Queue(base::Json::array({TextMessage(kOwner, "/new", "ctx-4", 5)}));
  // The old session is looked up only once the reply is out, when the restart has done its work.
  ASSERT_TRUE(testkit::Eventually([&] { return Sent().size() >= 6; }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent().back(), kAssistantChatNewText);
  auto after = (*sessions)->GetSession(ctx_, key);
  ASSERT_TRUE(after);
  // The lookup itself must succeed and find nothing; an error would not prove the deletion.
  EXPECT_EQ(*after, nullptr);
}

}  // namespace
}  // namespace brindell::service::gateway::testutil
