// Test kit of the IM gateway: a service over a temporary data folder with
// the in-memory keyring, a wall clock the test sets, a started persona
// console, fakes of the inference manager and the launch-settings store, a
// counted runtime sync, the records logged, the QR login adapters the test
// chooses and, when the test gives one, the application's event hub.
#pragma once

#include "base/file.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "config/config.h"
#include "logger/logger.h"
#include "manager/modelrecord/modelrecord.h"
#include "platform/keyring.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/bridge/inference.h"
#include "service/gateway/state/state.h"
#include "service/persona/persona_service.h"
#include "service/persona/rules.h"
#include "shell/bridge/services.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brindell::service::gateway {

// Reaches the members the QR binding road uses, under the service's lock.
class GatewayServiceTestPeer {
 public:
  // The Writer is a temporary that lives to the end of the full expression, so the store's
  // exclusive lock covers the whole call. The lock is not recursive: a test that still holds a
  // Reader or Writer of the same store must not call this.
  static std::string SyncBinding(GatewayService& svc, const QRCodeSession& s) {
    return svc.store_.Write().SyncBindingForSession(s);
  }
  // Puts a session's token into the state without the length check of UpsertCredential. The
  // oversized-secret test relies on this: the token gets into memory, and the next GetState is the
  // write that fails.
  static void SyncCredential(GatewayService& svc, const QRCodeSession& s) {
    svc.store_.Write().SyncCredentialForSession(s);
  }
  // CredentialBaseURL is const but belongs to Writer, so even this lookup takes the exclusive
  // lock.
  static std::string BaseURLFor(GatewayService& svc, const std::string& platform) {
    return svc.store_.Write().CredentialBaseURL(platform);
  }
  // Merging works on the two sessions alone, so it needs neither a service nor the lock.
  static QRCodeSession Merge(const QRCodeSession& stored, const QRCodeSession& refreshed) {
    return MergeRefreshedSession(stored, refreshed);
  }
  // The state in memory, secrets in the clear.
  static GatewayState Raw(GatewayService& svc) { return svc.store_.Read().state(); }
  // Replaces the whole state in memory under the write lock. The assignment neither normalises nor
  // writes, so the file keeps its old content until a later write.
  static void Install(GatewayService& svc, GatewayState s) { svc.store_.Write().state() = std::move(s); }
  static bool StartPoller(GatewayService& svc, const std::string& id) { return svc.sessions_.StartPoller(id); }
  // Changes memory only and passes on the refusal given while the account serves an active
  // persona. A test that wants the binding in the file must call Persist afterwards.
  static base::Result<AssistantChatBindingRecord> SyncAssistantChatBinding(GatewayService& svc,
                                                                          const QRCodeSession& s) {
    return svc.store_.Write().SyncAssistantChatBindingForSession(s);
  }
  // No Writer is held around this call, because code that opens its own Reader or Writer would
  // block on a lock its thread already holds. The fresh Context also means that cancelling a
  // test's context does not reach it.
  static void MarkRuntimeError(GatewayService& svc, const std::string& id, std::string_view code,
                               const std::string& label, const std::string& detail) {
    svc.assistantChat_.MarkBindingRuntimeError(base::Context(), id, code, label, detail);
  }
  static base::Result<std::pair<std::string, std::string>> SessionKeys(GatewayService& svc,
                                                                       const std::string& chat_binding,
                                                                       const std::string& persona_binding,
                                                                       const std::string& from) {
    return svc.assistantChat_.SessionKeys(chat_binding, persona_binding, from);
  }
  // Adds the key or overwrites its epoch, in memory only; the lock is released at the end of the
  // statement.
  static void SetEpoch(GatewayService& svc, const std::string& key, const std::string& epoch) {
    svc.store_.Write()->AssistantChatIM.SessionEpochs[key] = epoch;
  }
  // A failure does not prove that the file is unchanged: with kSecretNotKeptCode the state has
  // been written and only a secret was refused.
  static base::Status Persist(GatewayService& svc) { return svc.store_.Write().Persist(base::Context()); }

  // ---- the WeChat runtime and its neighbours ----
  static void Sync(GatewayService& svc) { svc.runtime_.Sync(base::Context()); }
  static void Stop(GatewayService& svc) { svc.runtime_.Stop(); }
  static std::string RuntimeKey(GatewayService& svc) { return svc.runtime_.Key(); }
  // Runtime tasks started and not yet joined.
  static std::size_t RuntimeTasks(GatewayService& svc) { return svc.runtime_.Tasks(); }
  static void AddRunner(GatewayService& svc, const std::string& key, std::function<void()> close) {
    svc.runners_.Put(key, std::move(close));
  }
  static std::size_t Runners(GatewayService& svc) { return svc.runners_.Size(); }
  static base::Status EnsureRunning(GatewayService& svc, const std::string& model) {
    return svc.bridge_.EnsureChatModelRunning(base::Context(), model);
  }
  static void Handle(GatewayService& svc, wechatMessageClient& client, const wechatBindingRuntime& binding,
                     const ilink::Message& message) {
    svc.runtime_.HandleMessage(base::Context(), client, binding, message);
  }
  // ---- the assistant chat over WeChat ----
  static std::pair<std::string, bool> AssistantCommand(GatewayService& svc, const std::string& text,
                                                       const wechatBindingRuntime& binding,
                                                       const ilink::Message& message) {
    return svc.assistantChat_.HandleCommand(base::Context(), text, {}, binding, message);
  }
  static base::Result<std::string> AssistantModel(GatewayService& svc) {
    return svc.assistantChat_.ResolveModel(base::Context());
  }
  static void BindingHelp(GatewayService& svc, const std::string& bindingID) {
    svc.assistantChat_.MaybeSendBindingHelp(base::Context(), bindingID);
  }
  static base::Status DefaultHelpSender(GatewayService& svc, const AssistantChatBindingRecord& b,
                                        const std::string& text) {
    return svc.assistantChat_.SendBindingHelp(base::Context(), b, text);
  }
  // The service keeps this function, so whatever it captures by reference must live as long as the
  // service can still call it.
  static void SetHelpSender(
      GatewayService& svc,
      std::function<base::Status(const base::Context&, const AssistantChatBindingRecord&, const std::string&)> f) {
    svc.assistantChat_.SetHelpSender(std::move(f));
  }
  static wechatRunnerEndpoint Endpoint(GatewayService& svc, const std::string& model) {
    return svc.bridge_.TextRunnerEndpoint(model, "");
  }
  // The Reader lives until the list is built, so the list comes from one consistent state. It is
  // returned by value and can be used after the lock is gone.
  static std::vector<wechatBindingRuntime> Ready(GatewayService& svc) { return ListReadyWechatBindings(svc.store_.Read().state()); }
  static base::Result<std::string> ChatModel(GatewayService& svc) { return svc.bridge_.ResolveChatModel(base::Context()); }
  static std::string LocalBaseURL(GatewayService& svc) { return svc.bridge_.LocalOpenAIBaseURL(); }
  static std::string ImagePrefix(GatewayService& svc) { return svc.runtime_.ImageFetch().allowed_prefix; }
  // The message is default-constructed, so between two calls only the agent and the credential
  // given here can differ.
  static std::string Instruction(GatewayService& svc, const std::string& agent, const PlatformCredential& c) {
    return svc.bridge_.InstructionForMessage(base::Context(), agent, c, ilink::Message{});
  }
  static void Status(GatewayService& svc, const std::string& agent, const AgentStatusMark& mark) {
    svc.bridge_.ApplyStatus(base::Context(), agent, mark, "detail");
  }
  static void Metrics(GatewayService& svc, const std::string& agent, std::chrono::nanoseconds elapsed, bool ok) {
    svc.bridge_.UpdateMetrics(base::Context(), agent, elapsed, ok);
  }
  static void Conversation(GatewayService& svc, const std::string& agent, const std::string& user,
                           const std::string& reply) {
    svc.bridge_.RecordConversation(base::Context(), agent, user, reply);
  }
  // The error is built from its text alone, without a code, unlike the one
  // UnavailableGatewayKeyring returns.
  static void Broken(GatewayService& svc, const wechatBindingRuntime& binding, const std::string& error) {
    svc.runtime_.ReportChannelBroken(base::Context(), binding, base::Error(error));
  }
  // Goes through the WeChat runtime, while MarkRuntimeError above goes through the assistant chat;
  // the detail text is fixed here.
  static void MarkBinding(GatewayService& svc, const std::string& id, std::string_view code, const std::string& label) {
    svc.runtime_.MarkBindingRuntimeError(base::Context(), id, code, label, "detail");
  }
  static base::Result<persona::AgentRecord> Offline(GatewayService& svc, const std::string& agent) {
    return svc.bridge_.ApplyOffline(base::Context(), agent, kReasonBindingOffline);
  }
};

namespace testutil {

// Shared by every service of a test through one logger. Records can arrive from service threads
// while the test reads, so each access locks, and the readers return copies that stay valid while
// more records come in.
class RecordingHandler : public logger::Handler {
 public:
  // Accepts every level, so a test can also look for messages below a warning, such as the one
  // about a trimmed state file.
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // Only records exactly at kWarn count; a record at any other level is left out, so an empty
  // result does not mean that nothing was logged.
  std::vector<logger::Record> Warnings() {
    std::lock_guard lock(mu_);
    std::vector<logger::Record> out;
    for (const auto& r : records_) {
      if (r.level == logger::Level::kWarn) out.push_back(r);
    }
    return out;
  }
  std::vector<logger::Record> All() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records with this message.
  std::vector<logger::Record> WithMessage(std::string_view message) {
    // Compares the whole message, not a part of it, and ignores the attributes; a reworded message
    // in the service therefore gives an empty list here.
    std::lock_guard lock(mu_);
    std::vector<logger::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  // In order of arrival and never cleared, so counts add up over all services of a test. Tests
  // that start several compare with an earlier count, as in warned + 1.
  std::vector<logger::Record> records_;
};

// A keyring whose every call fails as the Secret Service does when none runs.
class UnavailableGatewayKeyring : public platform::Keyring {
 public:
  base::Result<std::string> Get(const std::string&, const std::string&) override { return Fail(); }
  base::Status Set(const std::string&, const std::string&, const std::string&) override { return Fail(); }
  base::Status Delete(const std::string&, const std::string&) override { return Fail(); }
  // Counts Get, Set and Delete together. The store test expects 1 after two credential changes,
  // which shows that the store stops asking after the first unavailable answer.
  int calls = 0;

 private:
  // The unexpected value converts to both Result<std::string> and Status, so one helper serves all
  // three overrides and no call escapes the count.
  tl::unexpected<base::Error> Fail() {
    ++calls;
    return base::Err(base::Error("keyring unavailable: no D-Bus session bus",
                                 std::string(platform::kKeyringUnavailableCode)));
  }
};

// Lists the models the test gives (or fails with list_error) and answers
// nothing else.
class FakeInferenceHost : public InferenceHost {
 public:
  std::vector<runtime::ModelInfo> models;
  std::string list_error;

  // Fails for every name, even one listed in models; that list feeds ListModels only.
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override {
    return base::Err("can't find model [{}]", name);
  }
  base::Result<manager::TargetModelStatus> GetTargetRuntimeModelStatus(const base::Context&,
                                                                       const std::string&) override {
    // Always stopped, and LaunchModel below always fails, so no model ever runs with this fake. A
    // test that needs a running one sets inference_host_ instead.
    return manager::TargetModelStatus{"stopped", std::nullopt};
  }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string& name) override {
    return base::Err("model is not installed: {}", name);
  }
  base::Result<std::vector<runtime::ModelInfo>> ListModels(const runtime::ModelFilter& filter) override {
    // The text goes in as an argument, not as the format string, so braces in list_error are kept
    // as they are.
    if (!list_error.empty()) return base::Err("{}", list_error);
    // The filter is checked but not applied: a caller that does not ask for installed models gets
    // an error, and one that does gets the whole list as the test set it.
    if (!filter.Installed) return base::Err("want the installed models");
    return models;
  }
};

// The saved launch settings the test gives: a time per model, or a read
// that fails for the models in broken.
class FakeLaunchConfigStore : public manager::modelrecord::LaunchConfigStore {
 public:
  std::map<std::string, base::Time> saved;
  std::set<std::string> broken;

  base::Result<std::optional<manager::modelrecord::LaunchConfig>> GetConfig(const std::string& name) override {
    // Checked before saved, so a model in both fails. The three outcomes are an error for a broken
    // model, an empty optional for an unknown one and a config for a saved one.
    if (broken.count(name) != 0) return base::Err("launch settings of {} are unreadable", name);
    auto it = saved.find(name);
    if (it == saved.end()) return std::optional<manager::modelrecord::LaunchConfig>();
    manager::modelrecord::LaunchConfig c;
    // Only the time is filled in; the other fields keep their defaults.
    c.UpdatedAt = it->second;
    return std::optional<manager::modelrecord::LaunchConfig>(c);
  }
  // Reports success and drops the settings: saved does not change, so a later GetConfig answers as
  // before.
  base::Status SaveConfig(manager::modelrecord::LaunchConfig*) override { return base::Ok(); }
};

// A WeChat binding of agent with the given credential fields.
inline BindingRecord WechatBinding(const std::string& id, const std::string& agent, const std::string& status,
                             const std::string& account = "", const std::string& token = "") {
  BindingRecord b;
  b.ID = id;
  b.Platform = "wechat";
  b.PlatformLabel = "微信";
  b.AgentID = agent;
  b.Status = status;
  // Left empty, the account or token makes the credential incomplete. On loading, an active
  // binding of that kind can take over the platform's stored credential, as the normalising test
  // shows.
  b.Credential.AccountID = account;
  b.Credential.Token = token;
  return b;
}
// A bound WeChat QR login of agent.
inline QRCodeSession BoundWechatSession(const std::string& agent, const std::string& account, const std::string& token) {
  QRCodeSession s;
  // Derived from the agent alone, so two sessions of one agent share an id. A test that stores
  // several must set its own ids, as StateWithLogins does.
  s.ID = "session-" + agent;
  s.Platform = "wechat";
  s.PlatformLabel = "微信";
  s.TargetType = "persona";
  s.AgentID = agent;
  // The status matters: a credential is taken from a bound WeChat session only, and any other
  // session gives an empty one.
  s.Status = "bound";
  s.AccountID = account;
  s.Token = token;
  return s;
}

// Both defaults point at the local machine, so a request to them stays there. The paths differ,
// which lets a test tell which setting filled a blank base URL.
inline constexpr const char* kWechatBaseURL = "http://127.0.0.1:9/ilink";
inline constexpr const char* kQQBaseURL = "http://127.0.0.1:9/qq";

// GoogleTest builds a new fixture for each test, so tests share nothing. Within one test, services
// share the folder, keyring and log, so calling Started again acts as a restart. Set the option
// fields before NewService, which copies them; now_ is read through this at each call and can
// change later.
class GatewayTest : public ::testing::Test {
 protected:
  // 2024-05-06T07:08:09Z.
  static base::Time Start() { return base::Time::FromUnix(1714979289); }

  void SetUp() override {
    persona::PersonaServiceOptions po;
    // The console keeps the keyring present at set-up. A test that replaces keyring_ later changes
    // it only for gateway services made afterwards.
    po.keyring = keyring_;
    po.log = log_;
    po.now = [this] { return now_; };
    persona_ = persona::NewPersonaService(dir_.str(), persona::defaultPersonaConsoleState(now_), po);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unstarted console.
    ASSERT_TRUE(persona_->ServiceStartup(ctx_));
  }

  std::shared_ptr<GatewayService> NewService(std::shared_ptr<platform::Keyring> keyring = nullptr) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Gateway.WechatBaseURL = wechat_base_url_;
    cfg->Gateway.QQBaseURL = kQQBaseURL;
    cfg->API.Port = api_port_;
    GatewayServiceOptions o;
    // By default all services of a test use the same keyring, which is how secrets come back after
    // a restart. A keyring passed in serves this one service.
    o.keyring = keyring ? keyring : keyring_;
    o.now = [this] { return now_; };
    // The replacement only counts, so no WeChat runtime starts. With real_sync_ the option stays
    // empty and the service uses its own sync.
    if (!real_sync_) o.syncWechatRuntime = [this](const base::Context&) { ++syncs_; };
    o.handleWechatMessage = handle_message_;
    o.adapters = adapters_;
    o.bindingPollInterval = poll_interval_;
    o.wechatStreamSleep = stream_sleep_;
    o.replyRunnerServices = runner_services_;
    o.stateWriteDelay = state_write_delay_;
    o.localAPIBaseURL = local_api_;
    o.localAPIServing = local_api_serving_;
    o.wechatMonitorClock = monitor_clock_;
    o.wechatRequestTimeout = request_timeout_;
    // A host set by the test wins over the fake; if both are null, the service gets no inference
    // manager.
    std::shared_ptr<InferenceHost> host = inference_host_ ? inference_host_ : inference_;
    return NewGatewayService(dir_.str(), log_, cfg, host, nullptr, launch_store_, persona_, std::move(o));
  }
  // A service that has started; fails the test when start-up does.
  std::shared_ptr<GatewayService> Started(std::shared_ptr<platform::Keyring> keyring = nullptr) {
    auto svc = NewService(std::move(keyring));
    auto st = svc->ServiceStartup(hub_ != nullptr ? shell::WithApplicationEvents(ctx_, hub_) : ctx_);
    // ASSERT needs a void function, so this only records the failure. The service is returned even
    // when it did not start.
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return svc;
  }
  // GetState is more than a read: it can write, and the normalising test uses it to bring the
  // loaded state into the file. Use Raw to look at memory without that.
  GatewayState State(GatewayService& svc) {
    auto s = svc.GetState(ctx_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : GatewayState{};
  }

  std::filesystem::path StateFile() const { return dir_.path() / "gateway" / "state.json"; }
  // A running service does not notice this: it keeps its own state and skips writes that would not
  // change what it last wrote. The test of reads that write nothing relies on these foreign bytes
  // staying until a real change.
  void WriteStateFile(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(StateFile().parent_path()));
    ASSERT_TRUE(base::WriteFileAtomic(StateFile(), text));
  }
  std::string ReadStateFile() const {
    auto r = base::ReadFile(StateFile());
    return r ? *r : "<unreadable: " + r.error().message() + ">";
  }
  nlohmann::json StateJSON() const {
    auto j = base::ParseJSON(ReadStateFile());
    EXPECT_TRUE(j) << ReadStateFile();
    // Unparsable text gives a null value after the recorded failure, so the test goes on.
    return j ? *j : nlohmann::json();
  }
  // Makes every later write of the state fail: the folder becomes a file.
  void BreakStateFolder() {
    // Needs the folder to exist, so start a service or write the file first: this rename throws
    // otherwise. The old state stays readable under the new name.
    std::filesystem::rename(StateFile().parent_path(), dir_.path() / "gateway.moved");
    // With a regular file in the folder's place, no file can be created below it, which holds
    // whatever rights the test runs with.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "gateway", "not a folder"));
  }
  std::vector<logger::Record> Warnings() { return handler_->Warnings(); }

  // A persona agent of the console on WeChat; its id.
  std::string AddAgent(const std::string& name) {
    persona::AgentRecord a;
    a.Name = name;
    a.Platform = "wechat";
    auto saved = persona_->UpsertAgent(ctx_, a);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
    return saved ? saved->ID : "";
  }
  persona::AgentRecord AgentOf(const std::string& id) {
    auto s = persona_->GetConsoleState(ctx_);
    if (s) {
      for (const auto& a : s->Agents) {
        if (a.ID == id) return a;
      }
    }
    // Reached both when the console state cannot be read and when no agent has this id; the caller
    // then gets an empty record.
    ADD_FAILURE() << "no agent " << id;
    return {};
  }

  // The hub outlives every service of the test.
  shell::EventHub* hub_ = nullptr;
  // Declared before persona_ and so destroyed after it. Services held in the test body are gone
  // earlier still, so a last write on destruction finds the folder.
  testkit::TempDir dir_;
  base::Context ctx_;
  // Stands still until a test moves it, so time stamps can be compared exactly.
  base::Time now_ = Start();
  // Atomic because the service may call the sync from another thread than the test's.
  std::atomic<int> syncs_{0};
  std::shared_ptr<platform::MemoryKeyring> keyring_ = std::make_shared<platform::MemoryKeyring>();
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  // Built from handler_, which must stay declared above it, since members are initialised in order
  // of declaration.
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(handler_);
  std::shared_ptr<persona::PersonaService> persona_;
  // Empty: the service's own default adapters.
  PlatformAdapters adapters_;
  std::string wechat_base_url_ = kWechatBaseURL;
  std::chrono::milliseconds poll_interval_{20};
  // How long the changes of open QR logins wait for their write.
  std::chrono::milliseconds state_write_delay_{GatewayServiceOptions{}.stateWriteDelay};
  // Null: no inference manager, no launch-settings store.
  std::shared_ptr<FakeInferenceHost> inference_ = std::make_shared<FakeInferenceHost>();
  std::shared_ptr<FakeLaunchConfigStore> launch_store_ = std::make_shared<FakeLaunchConfigStore>();
  std::int64_t api_port_ = 0;
  // True: the service's own WeChat runtime sync instead of the counted one.
  bool real_sync_ = false;
  // None: inference_ answers for the inference manager.
  std::shared_ptr<InferenceHost> inference_host_;
  // The pause between reply segments and the stores of the reply runners.
  wechatSleepFunc stream_sleep_;
  wechatRunnerServices runner_services_;
  // None: the service's own message handling.
  std::function<void(const base::Context&, wechatMessageClient&, const wechatBindingRuntime&,
                     const ilink::Message&)>
      handle_message_;
  // None: the local API from api_port_.
  std::function<std::string()> local_api_;
  std::function<bool()> local_api_serving_;
  // None: the monitors wait on the steady clock.
  std::shared_ptr<const base::Clock> monitor_clock_;
  // Zero: the bot client's own time-out of each bot call.
  std::chrono::milliseconds request_timeout_{0};
};

}  // namespace testutil
}  // namespace brindell::service::gateway
