// The assistant chat over IM: the five panel methods over the member
// "assistant_chat_im", the mark of a runtime failure, the session id of a
// WeChat sender, and what a WeChat message to the assistant chat gets: the
// owner check, the chat commands with the conversation restart, the model
// the strategy chooses and the assistant chat's runner.
#include "service/gateway/assistant/assistant_chat_im.h"

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/bridge/persona_bridge.h"
#include "service/gateway/reply/assistant_chat.h"
#include "service/gateway/sessions/binding_sessions.h"
#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/state/state.h"
#include "service/gateway/state/state_file.h"

#include <algorithm>
#include <mutex>

namespace brindell::service::gateway {

namespace {

// Works on its own copy, so the stored credential stays usable; the remaining fields pass through
// unchanged.
AssistantChatBindingRecord MaskedAssistantChatBinding(AssistantChatBindingRecord b) {
  b.Credential = MaskedCredential(std::move(b.Credential));
  return b;
}

}  // namespace

// store, sessions, bridge and runners are kept as references and must outlive this object.
// helpSender_ captures this, so the object has to stay at its address for as long as that function
// can be called.
AssistantChatIM::AssistantChatIM(std::shared_ptr<logger::Logger> logger, Store& store, BindingSessions& sessions,
                                 PersonaBridge& bridge, wechatRunnerCache& runners,
                                 wechatRunnerServices runnerServices, std::function<base::Status()> syncRuntimeApart)
    : logger_(std::move(logger)),
      store_(store),
      sessions_(sessions),
      bridge_(bridge),
      runners_(runners),
      runnerServices_(std::move(runnerServices)),
      syncRuntimeApart_(std::move(syncRuntimeApart)) {
  helpSender_ = [this](const base::Context& ctx, const AssistantChatBindingRecord& binding, const std::string& text) {
    return SendBindingHelp(ctx, binding, text);
  };
}

// Although it is a read for the panel, this takes the write lock: it expires old sessions,
// normalizes the state, brings its session list up to date and persists the result. A failed save
// is therefore returned as an error instead of the state.
base::Result<AssistantChatIMState> AssistantChatIM::GetAssistantChatIMState(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto w = store_.Write();
  // One time serves the expiry, the normalizing and the copy, so they agree on which sessions are
  // over.
  const base::Time at = store_.Now();
  w.ExpireSessions(at);
  w->AssistantChatIM = normalizeAssistantChatIMState(std::move(w->AssistantChatIM), at);
  w.SyncAssistantChatSessions();
  AssistantChatIMState copy = cloneAssistantChatIMState(w->AssistantChatIM, at);
  if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
  // Masking needs just the local copy, so the lock is released first.
  w.Unlock();
  for (auto& b : copy.Bindings) b = MaskedAssistantChatBinding(std::move(b));
  for (auto& s : copy.Sessions) s = MaskedSession(std::move(s));
  return copy;
}

// Returns the strategy as stored, that is normalized and stamped, not as it was passed in. An
// UpdatedAt set by the caller is overwritten.
base::Result<AssistantChatIMStrategy> AssistantChatIM::UpdateAssistantChatIMStrategy(const base::Context& ctx,
                                                                                     AssistantChatIMStrategy strategy) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  AssistantChatIMStrategy stored = normalizeAssistantChatStrategy(std::move(strategy));
  auto w = store_.Write();
  const base::Time at = store_.Now();
  stored.UpdatedAt = TimeText(at);
  // The state is normalized before the strategy goes in; the strategy has had its own normalizing
  // above.
  w->AssistantChatIM = normalizeAssistantChatIMState(std::move(w->AssistantChatIM), at);
  w->AssistantChatIM.Strategy = stored;
  w->AssistantChatIM.UpdatedAt = stored.UpdatedAt;
  w.Touch();
  if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
  return stored;
}

// Opens a login by QR code in three phases: the adapter is asked without the store lock, the
// session is recorded under the lock, and polling starts after the lock is released. An error in
// the first two phases returns before any poller exists.
base::Result<QRCodeSession> AssistantChatIM::StartAssistantChatIMBinding(const base::Context& ctx,
                                                                         StartAssistantChatIMBindingInput input) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string platform = NormalizePlatform(input.Platform);
  // Platforms other than WeChat are refused here with an invalid-request code, before any adapter
  // is looked up.
  if (platform != kPlatformWechat) {
    return base::Err(base::Error(
        fmt::format("{} 当前版本暂未接入真实平台收发", platform == kPlatformQQ ? std::string("QQ") : platform),
        std::string(base::kInvalidRequestCode)));
  }
  const auto* adapter = sessions_.AdapterFor(platform);
  if (adapter == nullptr)
    return base::Err(base::Error(fmt::format("unsupported platform {}", base::Quote(input.Platform)),
                                 std::string(base::kInvalidRequestCode)));
  StartSessionRequest request;
  // The guard is a temporary that ends with this statement, so the lock is not held while the
  // adapter call below runs.
  request.BaseURL = store_.Write().CredentialBaseURL(platform);
  auto opened = (*adapter)->StartQRCodeSession(ctx, request);
  if (!opened) return tl::unexpected(opened.error());
  // The texts from the platform are checked before any of them reaches the state or the panel.
  if (auto st = CheckSessionTexts(*opened); !st) return tl::unexpected(st.error());
  QRCodeSession session = std::move(*opened);
  // Marks the session as one for the assistant chat, which is what the cancel method checks. The
  // agent and persona ids are cleared so that the session points at neither.
  session.TargetType = kTargetAssistantChat;
  session.AgentID.clear();
  session.PersonaID.clear();
  {
    auto w = store_.Write();
    const base::Time at = store_.Now();
    w.ExpireSessions(at);
    w->AssistantChatIM = normalizeAssistantChatIMState(std::move(w->AssistantChatIM), at);
    // Pruning comes before the insert, so the new session is not among those considered for
    // removal.
    w.PruneSessions();
    w->Sessions.insert(w->Sessions.begin(), session);
    // Must follow the insert: it carries the change in the general session list over to the
    // assistant chat's own list, which the panel reads.
    w.SyncAssistantChatSessions();
    w.Touch();
    if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
    sessions_.EmitEventAsync(session);
  }
  // The poller gets just the id. By now the session is in the store and saved, so it can be found
  // there.
  sessions_.StartPoller(session.ID);
  return MaskedSession(std::move(session));
}

// Checks the kind of session before it cancels, so an id that belongs to an agent or persona
// binding is refused here and that login goes on.
base::Result<QRCodeSession> AssistantChatIM::CancelAssistantChatIMBinding(const base::Context& ctx,
                                                                          const std::string& sessionID) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto session = sessions_.GetSession(ctx, sessionID);
  if (!session) return tl::unexpected(session.error());
  if (!IsAssistantChatSession(*session)) {
    return base::Err("session {} is not an assistant chat binding session", sessionID);
  }
  return sessions_.CancelBinding(ctx, sessionID);
}

// Removes the binding and saves under the lock, then asks for a runtime sync. An empty id and an
// unknown one are both errors, but the unknown one carries the not-found code.
base::Status AssistantChatIM::UnbindAssistantChatIMBinding(const base::Context& ctx, const std::string& bindingID) {
  if (auto st = ctx.Err(); !st) return st;
  const std::string id = base::TrimmedCopy(bindingID);
  if (id.empty()) return base::Err("binding_id is required");
  {
    auto w = store_.Write();
    const base::Time at = store_.Now();
    // chat refers into the locked state, so the changes below act on the store itself. The search
    // comes after the normalizing because the assignment may replace the list and leave earlier
    // iterators invalid.
    AssistantChatIMState& chat = w->AssistantChatIM;
    chat = normalizeAssistantChatIMState(std::move(chat), at);
    auto it = std::find_if(chat.Bindings.begin(), chat.Bindings.end(),
                           [&](const AssistantChatBindingRecord& b) { return b.ID == id; });
    if (it == chat.Bindings.end())
      return base::Err(
          base::Error(fmt::format("assistant chat binding {} not found", id), std::string(base::kRequestNotFoundCode)));
    chat.Bindings.erase(it);
    // The active id must not go on naming a binding that no longer exists. No other binding is
    // chosen in its place.
    if (chat.ActiveBindingID == id) chat.ActiveBindingID.clear();
    chat.UpdatedAt = TimeText(at);
    w.Touch();
    if (auto st = w.Persist(ctx); !st) return st;
  }
  // The sync reads the state itself, so it runs once the lock is free.
  if (base::Status spawned = syncRuntimeApart_ ? syncRuntimeApart_() : base::Ok(); !spawned) {
    logger_->Warn("wechat runtime sync after unbind not started", {{"error", spawned.error().message()}});
  }
  return base::Ok();
}

// The common path for status changes of one binding: find it under the write lock, let change edit
// it, then stamp and save. A blank or unknown id is ignored without an error, as a late report may
// concern a binding that was just removed. The callback runs with the lock held, so it must not
// take the store's lock itself.
void AssistantChatIM::changeBinding(
    const base::Context& ctx, const std::string& bindingID, std::string_view failed, std::vector<logger::Attr> attrs,
    const std::function<bool(AssistantChatIMState&, AssistantChatBindingRecord&, const std::string&)>& change) {
  const std::string id = base::TrimmedCopy(bindingID);
  if (id.empty()) return;
  auto w = store_.Write();
  AssistantChatIMState& chat = w->AssistantChatIM;
  auto it = std::find_if(chat.Bindings.begin(), chat.Bindings.end(),
                         [&](const AssistantChatBindingRecord& b) { return b.ID == id; });
  if (it == chat.Bindings.end()) return;
  const std::string stamp = store_.NowText();
  // When change returns false, nothing is stamped or saved, so it must return before it has edited
  // anything.
  if (!change(chat, *it, stamp)) return;
  it->UpdatedAt = stamp;
  chat.UpdatedAt = stamp;
  w.Touch();
  // An empty failed text means that the caller wants no warning when the save fails.
  if (auto st = w.Persist(ctx); !st && !failed.empty()) {
    // The error and the binding id go in front of the caller's own attributes.
    attrs.insert(attrs.begin(), {{"error", st.error().message()}, {"binding_id", id}});
    logger_->Warn(failed, std::move(attrs));
  }
}

// Puts the binding into the "error" state whatever its status was. MarkBindingConnection then
// leaves it alone, because it changes active bindings only.
void AssistantChatIM::MarkBindingRuntimeError(const base::Context& ctx, const std::string& bindingID,
                                              std::string_view code, const std::string& label,
                                              const std::string& detail) {
  changeBinding(ctx, bindingID, "persist assistant chat binding runtime error failed", {{"detail", detail}},
                [&](AssistantChatIMState& chat, AssistantChatBindingRecord& b, const std::string&) {
                  b.Status = "error";
                  // A blank label is replaced so that the panel has something to show.
                  b.StatusLabel = base::IsBlank(label) ? std::string("异常") : label;
                  b.StatusCode = code;
                  b.ConnectionState = detail;
                  // A binding in error may not stay the active one; other bindings keep their
                  // place.
                  if (chat.ActiveBindingID == b.ID) chat.ActiveBindingID.clear();
                  return true;
                });
}

void AssistantChatIM::MarkBindingConnection(const base::Context& ctx, const std::string& bindingID,
                                            std::string_view code, const std::string& label,
                                            const std::string& connection) {
  changeBinding(ctx, bindingID, "persist assistant chat binding connection failed", {{"connection", connection}},
                [&](AssistantChatIMState&, AssistantChatBindingRecord& b, const std::string&) {
                  // A binding already out of service keeps the words of why.
                  if (b.Status != "active") return false;
                  // Reports of the same connection state may repeat. If all three values match,
                  // the state file is not written again and UpdatedAt keeps the time of the last
                  // real change.
                  if (b.StatusCode == code && b.StatusLabel == label && b.ConnectionState == connection) return false;
                  b.StatusCode = code;
                  b.StatusLabel = label;
                  b.ConnectionState = connection;
                  return true;
                });
}

// Gives the user id and the session id under which a sender's conversation is stored. The session
// id also depends on the stored epochs, so it changes after clearSession while the user id stays
// the same. The base keys are built before the read lock is taken, and an error from them is
// passed on.
base::Result<std::pair<std::string, std::string>> AssistantChatIM::SessionKeys(
    const std::string& assistantChatBindingID, const std::string& personaBindingID, std::string_view fromUserID) {
  auto keys = assistantChatWechatSessionBaseKeys(assistantChatBindingID, personaBindingID, fromUserID);
  if (!keys) return tl::unexpected(keys.error());
  auto r = store_.Read();
  return std::pair{keys->UserID, AssistantChatSessionID(*keys, r->AssistantChatIM.SessionEpochs)};
}

// ---- WeChat messages to the assistant chat ----

std::optional<AssistantChatBindingRecord> AssistantChatIM::bindingByID(const std::string& id) const {
  // Returns a copy, since a pointer into the list would be valid only while the read lock is held.
  auto r = store_.Read();
  const auto& bindings = r->AssistantChatIM.Bindings;
  auto it =
      std::find_if(bindings.begin(), bindings.end(), [&](const AssistantChatBindingRecord& b) { return b.ID == id; });
  if (it == bindings.end()) return std::nullopt;
  return *it;
}

// Compares the sender with the owner's external user id, both trimmed. Without a known owner
// nobody matches, not even a message whose sender is empty.
bool AssistantChatIM::SenderIsOwner(const wechatBindingRuntime& binding, const ilink::Message& message) {
  const std::string id = base::TrimmedCopy(binding.AssistantChatBinding.ID);
  // The stored record names the owner of the latest login; the entry's copy
  // stands in while the binding is being replaced.
  std::optional<AssistantChatBindingRecord> stored = bindingByID(id);
  const std::string owner =
      base::TrimmedCopy(stored ? stored->ExternalUserID : binding.AssistantChatBinding.ExternalUserID);
  const std::string from = base::TrimmedCopy(message.from_user_id);
  if (!owner.empty() && from == owner) return true;
  std::uint64_t count = 0;
  {
    // The counter has its own mutex, so counting ignored messages does not take the store lock. A
    // binding's first entry starts from 0, so its first ignored message is logged with a count of
    // 1.
    std::lock_guard lock(strangerMu_);
    count = ++strangerMessages_[id];
  }
  logger_->Warn("wechat assistant chat message from another sender ignored",
                {{"binding_id", id}, {"ignored_count", count}});
  return false;
}

// The flag tells whether the text was a command; if it is true, the string is the complete reply
// and no model is needed. If it is false the string is empty and the message goes on to the model.
std::pair<std::string, bool> AssistantChatIM::HandleCommand(const base::Context& ctx, const std::string& text,
                                                            const std::vector<wechatInboundImage>& images,
                                                            const wechatBindingRuntime& binding,
                                                            const ilink::Message& message) {
  // A message with images is never a command, so a picture captioned with a command text is passed
  // to the model together with that text.
  if (!images.empty()) return {"", false};
  const std::string command = parseAssistantChatIMCommand(text);
  if (command == kAssistantChatCommandNew) {
    // The keys are built here to report a bad sender or binding id to the user; clearSession
    // builds them again but returns silently on the same error.
    auto keys = assistantChatWechatSessionBaseKeys(binding.AssistantChatBinding.ID, binding.Binding.ID,
                                                   message.from_user_id);
    if (!keys) return {keys.error().message(), true};
    clearSession(ctx, binding, message);
    return {kAssistantChatNewText, true};
  }
  if (command == kAssistantChatCommandHelp) return {assistantChatIMHelpText(), true};
  // Nothing is cancelled: a binding's messages are handled one after
  // another, so the reply before this one has been delivered already.
  if (command == kAssistantChatCommandStop) return {kAssistantChatStopText, true};
  return {"", false};
}

// Restarts a sender's conversation by giving it a new epoch and then deleting the old session. The
// epoch alone already separates the two: later messages get another session id, so old history
// stays out of them even when the delete cannot be done.
void AssistantChatIM::clearSession(const base::Context& ctx, const wechatBindingRuntime& binding,
                                   const ilink::Message& message) {
  auto keys =
      assistantChatWechatSessionBaseKeys(binding.AssistantChatBinding.ID, binding.Binding.ID, message.from_user_id);
  if (!keys || base::IsBlank(keys->SessionBase)) return;
  std::string old_session;
  {
    auto w = store_.Write();
    const base::Time at = store_.Now();
    AssistantChatIMState& chat = w->AssistantChatIM;
    chat = normalizeAssistantChatIMState(std::move(chat), at);
    // Has to be read before the epoch is replaced; afterwards the keys would lead to the new
    // session, and the old one could not be named for deletion.
    old_session = AssistantChatSessionID(*keys, chat.SessionEpochs);
    chat.SessionEpochs[keys->EpochKey] = base::NewUUID();
    chat.UpdatedAt = TimeText(at);
    w.Touch();
    // A failed save is logged and the method goes on, so the old session is still deleted.
    if (auto st = w.Persist(ctx); !st) {
      logger_->Warn("persist assistant chat session epoch failed",
                    {{"error", st.error().message()}, {"session_id", old_session}});
    }
  }
  // The function, its result and the pointer inside may each be missing. The method then ends with
  // the epoch changed and no delete. The store lock is already free at this point.
  if (!runnerServices_.sessions) return;
  auto sessions = runnerServices_.sessions();
  if (!sessions || !*sessions) return;
  // Whether there was a session to delete does not matter.
  (void)(*sessions)->DeleteSession(ctx, {kWechatRunAppName, keys->UserID, old_session});
}

// Picks the first candidate that is not blank and that the bridge calls usable, else the bridge's
// own choice. In "manual" mode with manual "a" and resolved "b", "a" is tried first, and "b"
// follows if "a" is not usable.
base::Result<std::string> AssistantChatIM::ResolveModel(const base::Context& ctx) {
  AssistantChatIMStrategy strategy;
  {
    // The strategy is copied out so that the bridge calls below run without the store's read lock.
    auto r = store_.Read();
    strategy = normalizeAssistantChatStrategy(r->AssistantChatIM.Strategy);
  }
  std::vector<std::string> candidates = {strategy.ResolvedModelName, strategy.ManualModelName};
  // In manual mode the hand-picked model comes first; in any other mode it remains as the second
  // choice.
  if (strategy.Mode == "manual") std::swap(candidates[0], candidates[1]);
  for (const std::string& c : candidates) {
    const std::string name = base::TrimmedCopy(c);
    if (!name.empty() && bridge_.AssistantChatModelUsable(ctx, name)) return name;
  }
  return bridge_.ResolveChatModel(ctx);
}

// Runners are shared through the cache, and the key covers the endpoint and the trimmed image
// model, so a change of either asks for another runner. Trimming first keeps "m" and " m " from
// being two entries.
base::Result<std::shared_ptr<agent::runner::Runner>> AssistantChatIM::chatRunner(const std::string& model,
                                                                                 const std::string& baseURL,
                                                                                 const std::string& imageModel) {
  const std::string image_model = base::TrimmedCopy(imageModel);
  const wechatRunnerEndpoint endpoint = bridge_.TextRunnerEndpoint(model, baseURL);
  // The factory captures local variables by reference, so it may be called during GetOrCreate but
  // must not be kept for later.
  return runners_.GetOrCreate(assistantChatRunnerKey(endpoint, image_model), bridge_.LocalOpenAIBaseURL(),
                              endpoint.BaseURL, [&] {
                                return newTextRunner(kAssistantChatRunnerAppName, kAssistantChatAgentName, "",
                                                     image_model, endpoint, runnerServices_);
                              });
}

// Ends in one of three ways: a DirectReply for commands and for images the model cannot take,
// Events with their SessionID for a model run, or an error. Model stays empty when a command was
// answered.
base::Result<wechatPreparedReply> AssistantChatIM::PrepareReply(const base::Context& ctx,
                                                                const wechatInboundPayload& payload,
                                                                const wechatBindingRuntime& binding,
                                                                const ilink::Message& message) {
  wechatPreparedReply out;
  out.Kind = kAssistantChatReplyKind;
  // Commands come before the model is chosen, so help or a restart works even when no model can be
  // resolved or started.
  if (auto [reply, command] = HandleCommand(ctx, payload.Text, payload.Images, binding, message);
      command) {
    out.DirectReply = std::move(reply);
    return out;
  }
  auto model = ResolveModel(ctx);
  if (!model) return tl::unexpected(model.error());
  out.Model = *model;
  // The model is brought up before the image check, so a failed start is reported ahead of missing
  // image support.
  if (auto st = bridge_.EnsureChatModelRunning(ctx, out.Model); !st) return tl::unexpected(st.error());
  if (!payload.Images.empty() && !bridge_.ModelSupportsImages(ctx, out.Model)) {
    out.DirectReply = kWechatNoVisionText;
    return out;
  }
  auto runner = chatRunner(out.Model, bridge_.LocalOpenAIBaseURL(), "");
  if (!runner) return tl::unexpected(runner.error());
  // Read for each message rather than cached with the runner, so the first message after a restart
  // already runs in the new session.
  auto keys = SessionKeys(binding.AssistantChatBinding.ID, binding.Binding.ID,
                                             message.from_user_id);
  if (!keys) return tl::unexpected(keys.error());
  auto events = (*runner)->Run(ctx, keys->first, keys->second, payload.UserMessage(), wechatRunOptions());
  if (!events) return tl::unexpected(events.error());
  out.Events = std::move(*events);
  // The id goes back with the events so that the caller knows which session this reply belongs to.
  out.SessionID = keys->second;
  return out;
}

}  // namespace brindell::service::gateway
