// QR binding sessions: the panel's methods that open, read, scan, confirm
// and cancel a session, the poll of a session's adapter with the merge of
// its answer, one poller per open session, and the panel event sent after
// every change.
//
// Locks: the store's is taken before pollMu_; no adapter, hook or event send
// runs while the store is locked. Each event leaves from a task of its own, so the caller never waits
// for the page.
#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/sessions/binding_sessions.h"
#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/state/state.h"
#include "service/gateway/state/state_file.h"
#include "shell/bridge/services.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace brindell::service::gateway {

namespace {

// The statuses a session does not leave through a poll, a scan or a cancel. The poller stops at
// them, and refreshSession leaves a stored session alone once it has one.
bool IsFinalSession(std::string_view status) {
  return status == "bound" || status == "failed" || status == "expired" || status == "canceled";
}

// Picks the sessions that get a poller again in StartPendingPollers. It is not the exact opposite
// of IsFinalSession: a blank or unknown status is neither open nor final.
bool IsOpenSession(std::string_view status) { return status == "pending" || status == "scanned"; }

// Lets the log lines say whether a token is there without writing the token itself.
bool HasToken(const QRCodeSession& s) { return !base::IsBlank(s.Token); }

// True iff the answer changes more than the time it was given: the WeChat
// adapter stamps every answer afresh, and a login that waits is no change.
bool ChangesSession(const QRCodeSession& stored, QRCodeSession answer) {
  // The answer is a copy of its own, so its stamp can be overwritten before comparing. Two
  // "pending" sessions that differ only in UpdatedAt then count as equal, and a waiting login
  // causes no write and no event at each poll.
  answer.UpdatedAt = stored.UpdatedAt;
  return !(stored == answer);
}

// Works on const and non-const lists alike and gives a pointer of the matching kind, or null when
// no ID fits. The pointer leads into the list, so it holds only while the store is locked and the
// list is not changed.
template <class Sessions>
auto* SessionByID(Sessions& sessions, const std::string& id) {
  for (auto& s : sessions) {
    if (s.ID == id) return &s;
  }
  // The null is cast so that both returns have one type, as auto requires. The expression inside
  // decltype is not evaluated, so an empty list does no harm.
  return static_cast<decltype(&sessions[0])>(nullptr);
}

// Whole milliseconds on the steady clock, so a change of the system time during a poll cannot make
// the elapsed time jump or turn negative.
std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The binding the panel sees for an assistant-chat session: the record's
// identity and state, no agent, persona or credential.
BindingRecord AssistantChatBindingView(const AssistantChatBindingRecord& r) {
  BindingRecord v;
  v.ID = r.ID;
  v.Platform = r.Platform;
  v.PlatformLabel = r.PlatformLabel;
  v.ExternalUserID = r.ExternalUserID;
  v.DisplayName = r.DisplayName;
  v.Status = r.Status;
  v.StatusLabel = r.StatusLabel;
  v.LastBoundAt = r.LastBoundAt;
  v.CreatedAt = r.CreatedAt;
  v.UpdatedAt = r.UpdatedAt;
  return v;
}

// The view of the binding as the state holds it after its write, which may
// have changed its label (a token that could not be kept says so).
BindingRecord StoredAssistantChatView(Store::Writer& w, const AssistantChatBindingRecord& synced) {
  // Looks the binding up again by ID, as persistBound may have relabelled the stored one after
  // synced was copied. The copy serves as the answer if the binding is no longer in the state.
  for (const auto& b : w->AssistantChatIM.Bindings) {
    if (b.ID == synced.ID) return AssistantChatBindingView(b);
  }
  return AssistantChatBindingView(synced);
}

}  // namespace

nlohmann::ordered_json ToJSON(const StartBindResult& r) { return base::RecordToJSON(r); }
nlohmann::ordered_json ToJSON(const BindingSessionEvent& e) { return base::RecordToJSON(e); }

// Starts no poller; sessions left open by an earlier run are picked up by StartPendingPollers. The
// store is held by reference and must outlive this object, as the pollers use it until the
// destructor has joined them.
BindingSessions::BindingSessions(std::shared_ptr<logger::Logger> logger, Store& store, PlatformAdapters adapters,
                                 std::chrono::milliseconds pollInterval, BindingSessionHooks hooks)
    : logger_(std::move(logger)),
      store_(store),
      adapters_(std::move(adapters)),
      pollInterval_(pollInterval),
      hooks_(std::move(hooks)) {}

BindingSessions::~BindingSessions() {
  // The pollers go first, because a running one can still queue events. After that nothing in this
  // class adds to events_, and the join waits for tasks that use this object's logger and hub.
  StopPollers();
  events_.Join();
}

void BindingSessions::SetEventHub(shell::EventHub* hub) {
  // Waits for event tasks that hold the lock shared while they send. Once this returns, no task
  // still uses the previous hub, so its owner may destroy it after setting null here.
  std::unique_lock lock(eventHubMu_);
  eventHub_ = hub;
}

void BindingSessions::personaBound(const base::Context& ctx, const std::string& agentID) {
  // Hooks are optional, and an unset one is skipped. The callers release the store before they
  // call one, so a hook may read or write the store itself.
  if (hooks_.personaBound) hooks_.personaBound(ctx, agentID);
}

void BindingSessions::syncRuntime(const base::Context& ctx) {
  if (hooks_.syncRuntime) hooks_.syncRuntime(ctx);
}

void BindingSessions::assistantChatBound(const std::string& bindingID) {
  if (hooks_.assistantChatBound) hooks_.assistantChatBound(bindingID);
}

// Gives null both for an unknown platform and for an entry that holds no adapter. The pointer
// leads into adapters_, which is filled in the constructor and not changed by any method here, so
// it can be used without a lock.
const std::shared_ptr<PlatformAdapter>* BindingSessions::AdapterFor(const std::string& platform) const {
  auto it = adapters_.find(platform);
  if (it == adapters_.end() || !it->second) return nullptr;
  return &it->second;
}

// Opens the login at the platform with the store unlocked, then stores the session, queues its
// event and starts its poller under one writer. An error up to the store step leaves no session
// behind.
base::Result<StartBindResult> BindingSessions::StartBinding(const base::Context& ctx, StartBindInput input) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string platform = NormalizePlatform(input.Platform);
  const auto* adapter = AdapterFor(platform);
  if (adapter == nullptr)
    return base::Err(base::Error(fmt::format("unsupported platform {}", base::Quote(input.Platform)),
                                 std::string(base::kInvalidRequestCode)));
  // Comes after the adapter lookup and holds even when the map has an adapter for this platform,
  // as the default map does. An unknown platform gets the invalid-request code above; this refusal
  // is an error without that code.
  if (platform == kPlatformQQ) {
    return base::Err("qq official bot api does not support qr binding; configure app_id and client_secret instead");
  }
  StartSessionRequest request{base::TrimmedCopy(input.AgentID), base::TrimmedCopy(input.PersonaID), ""};
  {
    // The writer lives only in this block, so the store is free during the platform call that
    // follows, which may take long.
    auto w = store_.Write();
    request.BaseURL = w.CredentialBaseURL(platform);
  }
  auto opened = (*adapter)->StartQRCodeSession(ctx, request);
  if (!opened) return tl::unexpected(opened.error());
  // The texts come from outside, so they are checked before anything is logged or stored.
  if (auto st = CheckSessionTexts(*opened); !st) return tl::unexpected(st.error());
  QRCodeSession session = std::move(*opened);
  session.TargetType = kTargetPersona;
  logger_->Info("gateway binding session created", {{"session_id", session.ID},
                                                    {"platform", session.Platform},
                                                    {"agent_id", session.AgentID},
                                                    {"persona_id", session.PersonaID},
                                                    {"status", session.Status},
                                                    {"bridge_endpoint", session.BridgeEndpoint},
                                                    {"expires_at", session.ExpiresAt}});
  auto w = store_.Write();
  // Old sessions are expired and pruned before the new one is added, so this clean-up cannot touch
  // it. The new session goes to the front of the list.
  w.ExpireSessions(store_.Now());
  w.PruneSessions();
  w->Sessions.insert(w->Sessions.begin(), session);
  w.Touch();
  if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
  // The writer is still held. The poller's first turn needs the store as well, so it waits until
  // this method is done and then finds the session in place; the event for the new session is
  // queued before any the poller can cause.
  EmitEventAsync(session);
  StartPoller(session.ID);
  return StartBindResult{MaskedSession(std::move(session))};
}

base::Result<QRCodeSession> BindingSessions::GetSession(const base::Context& ctx, const std::string& sessionID) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto w = store_.Write();
  // Sessions past their time are expired before the lookup, so a caller does not see an old one as
  // still waiting. Nothing is persisted here.
  w.ExpireSessions(store_.Now());
  const QRCodeSession* s = w.FindSession(sessionID);
  if (s == nullptr)
    return base::Err(
        base::Error(fmt::format("session {} not found", sessionID), std::string(base::kRequestNotFoundCode)));
  return MaskedSession(*s);
}

// Moves an open session to "scanned" with a given or made-up user. A session already scanned may
// be scanned again, and the new user then replaces the old one; one in a final status is an error.
base::Result<QRCodeSession> BindingSessions::SimulateScan(const base::Context& ctx, SimulateScanInput input) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  QRCodeSession scanned;
  {
    auto w = store_.Write();
    QRCodeSession* s = w.FindSession(input.SessionID);
    if (s == nullptr)
      return base::Err(
          base::Error(fmt::format("session {} not found", input.SessionID), std::string(base::kRequestNotFoundCode)));
    if (IsFinalSession(s->Status)) return base::Err("session {} is already finalized", input.SessionID);
    const std::string stamp = store_.NowText();
    // A session past its time is no error here: it is marked expired, written, and returned, so
    // that the page can show the new status. The runtime is not synced on this path.
    if (isExpired(s->ExpiresAt, store_.Now())) {
      s->Status = "expired";
      SetCoded(s->StatusLabel, s->StatusCode, kLabelExpired);
      SetCoded(s->Message, s->MessageCode, kMessageNewCode);
      s->UpdatedAt = stamp;
      w.Touch();
      if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
      // Copied before the unlock, because s leads into the store and must not be read once the
      // lock is gone.
      QRCodeSession expired = *s;
      EmitEventAsync(expired);
      w.Unlock();
      return MaskedSession(std::move(expired));
    }
    std::string user_id = base::TrimmedCopy(input.UserID);
    // Takes the first 8 hex digits of a UUID, which gives an ID such as "user-3f2a91bc".
    if (user_id.empty()) user_id = "user-" + base::NewUUID().substr(0, 8);
    std::string nickname = base::TrimmedCopy(input.Nickname);
    // Stays blank for a nickname the caller gave. A code marks a name of the program's own, so a
    // person's name must not carry one.
    std::string nickname_code;
    if (nickname.empty()) {
      // QQ and WeChat get different names but share one code; any other platform takes the general
      // name and its code from kNameScannedUser.
      if (s->Platform == kPlatformQQ || s->Platform == kPlatformWechat) {
        nickname = s->Platform == kPlatformQQ ? "QQ设备" : "微信设备";
        nickname_code = kNameScannedDeviceCode;
      } else {
        SetCoded(nickname, nickname_code, kNameScannedUser);
      }
    }
    s->Status = "scanned";
    SetCoded(s->StatusLabel, s->StatusCode, kLabelWaitingConfirm);
    s->ScannedUserID = std::move(user_id);
    s->ScannedNickname = std::move(nickname);
    s->ScannedNicknameCode = std::move(nickname_code);
    SetCoded(s->Message, s->MessageCode, kMessageDeviceScanned);
    s->UpdatedAt = stamp;
    w.Touch();
    if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
    // The copy is made and the event queued inside the block, so the store is free by the time the
    // runtime hook below runs.
    scanned = *s;
    EmitEventAsync(scanned);
  }
  syncRuntime(ctx);
  return MaskedSession(std::move(scanned));
}

// Makes the active binding for a session's agent and platform, of which there is to be one. The
// caller holds the writer and does the persisting; the copy returned dates from before that write.
BindingRecord BindingSessions::confirmPersonaBinding(Store::Writer& w, const QRCodeSession& s,
                                                     const std::string& stamp) {
  BindingRecord b;
  b.ID = "binding-" + base::NewUUID();
  b.Platform = s.Platform;
  b.PlatformLabel = s.PlatformLabel;
  b.AgentID = s.AgentID;
  b.PersonaID = s.PersonaID;
  b.Credential = w.CredentialFromSession(s);
  b.ExternalUserID = s.ScannedUserID;
  b.DisplayName = s.ScannedNickname;
  b.DisplayNameCode = s.ScannedNicknameCode;
  b.Status = "active";
  SetCoded(b.StatusLabel, b.LabelCode, kLabelBound);
  b.LastBoundAt = stamp;
  b.CreatedAt = stamp;
  b.UpdatedAt = stamp;
  bool replaced = false;
  for (auto& existing : w->Bindings) {
    // A second login for the same agent and platform takes over the old binding's ID and creation
    // time, so whatever refers to that ID still finds it. Everything else is new, except that an
    // empty credential does not wipe out the stored one.
    if (existing.AgentID != s.AgentID || existing.Platform != s.Platform) continue;
    b.ID = existing.ID;
    b.CreatedAt = existing.CreatedAt;
    if (isEmptyBindingCredential(b.Credential)) b.Credential = existing.Credential;
    existing = b;
    replaced = true;
    break;
  }
  // Only a pair of agent and platform without a binding adds an entry, at the front. Either way,
  // the binding becomes the active one for its platform.
  if (!replaced) w->Bindings.insert(w->Bindings.begin(), b);
  w.SetActiveBinding(b.Platform, b.ID);
  return b;
}

// Writes the state after a binding was made or renewed. A secret that cannot be kept does not undo
// the binding; any other write error is returned. The session, if given, is handed on to be marked
// together with the binding.
base::Status BindingSessions::persistBound(Store::Writer& w, const base::Context& ctx, const std::string& bindingID,
                                          QRCodeSession* session) {
  base::Status st = w.Persist(ctx);
  if (!st && !base::Is(st.error(), kSecretNotKeptCode)) return st;
  if (bindingID.empty()) return base::Ok();
  // Asked even when the write went well, since a token can also go unkept without an error. False
  // means there was nothing to mark, and the first write stands.
  if (!w.MarkTokenNotKept(bindingID, session)) {
    if (!st) {
      // This binding's token was kept (or it has none), yet another secret
      // of the state was refused: the binding stands, the log says what not.
      logger_->Warn("wechat binding written, but a secret of the state was not kept",
                    {{"binding_id", bindingID}, {"error", st.error().message()}});
    }
    return base::Ok();
  }
  // The marking changed the state after the first write, so the sessions are synced and the state
  // is written once more. The second write may report the same unkept secret again, which is
  // accepted here; any other error is returned.
  w.SyncAssistantChatSessions();
  logger_->Warn("wechat binding token cannot be kept: the binding is served until the program ends, then needs a new "
                "QR login",
                {{"binding_id", bindingID},
                 {"error", st ? std::string("no credential store answers") : st.error().message()}});
  base::Status again = w.Persist(ctx);
  if (!again && !base::Is(again.error(), kSecretNotKeptCode)) return again;
  return base::Ok();
}

// Turns a scanned session into a binding and gives the panel a view of it without the secrets.
// Calling it again on a bound session syncs and persists the binding anew. Hooks run last, after
// the store is unlocked.
base::Result<BindingRecord> BindingSessions::ConfirmBinding(const base::Context& ctx, ConfirmBindInput input) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string& id = input.SessionID;
  // Takes and releases a writer of its own, which expires old sessions first. Another task may
  // change or remove the session before the next lock, so it is looked up again below and this
  // result is not used.
  if (auto seen = GetSession(ctx, id); !seen) return tl::unexpected(seen.error());

  auto w = store_.Write();
  QRCodeSession* s = w.FindSession(id);
  if (s == nullptr)
    return base::Err(base::Error(fmt::format("session {} not found", id), std::string(base::kRequestNotFoundCode)));
  const std::string stamp = store_.NowText();

  if (isExpired(s->ExpiresAt, store_.Now())) {
    s->Status = "expired";
    SetCoded(s->StatusLabel, s->StatusCode, kLabelExpired);
    SetCoded(s->Message, s->MessageCode, kMessageExpiredRestart);
    s->UpdatedAt = stamp;
    w.Touch();
    // The event goes out only if the expired status was written. The caller gets an error in both
    // cases: the write's own, or the one saying that the session expired.
    base::Status written = w.Persist(ctx);
    QRCodeSession expired = *s;
    if (written) EmitEventAsync(expired);
    w.Unlock();
    if (!written) return tl::unexpected(written.error());
    return base::Err("session {} expired", id);
  }

  // A WeChat login is bound by the phone's confirmation, which the poller
  // reads together with the account and token. A scanned session without
  // them would become a binding that the runtime serves with the platform's
  // stored credential, another bot's, so it waits for the phone.
  if (s->Status == "scanned" && s->Platform == kPlatformWechat &&
      (base::IsBlank(s->AccountID) || base::IsBlank(s->Token))) {
    return base::Err("session {} is not confirmed on the phone yet: a WeChat login binds once the phone confirms it",
                     id);
  }

  // Decides which kind of record the login becomes: an assistant-chat binding, or a persona
  // binding tied to the agent. Both branches below follow this choice.
  const bool assistant_chat = IsAssistantChatSession(*s);
  // The poller may have bound the session before the panel asked. The binding is then brought in
  // line with the session and saved, with no change of status and no new event.
  if (s->Status == "bound") {
    if (assistant_chat) {
      auto record = w.SyncAssistantChatBindingForSession(*s);
      if (!record) return tl::unexpected(record.error());
      if (auto st = persistBound(w, ctx, record->ID, nullptr); !st) return tl::unexpected(st.error());
      const BindingRecord view = StoredAssistantChatView(w, *record);
      w.Unlock();
      syncRuntime(ctx);
      assistantChatBound(view.ID);
      return view;
    }
    const std::string binding_id = w.SyncBindingForSession(*s);
    w.SyncCredentialForSession(*s);
    if (!binding_id.empty()) w.SetActiveBinding(s->Platform, binding_id);
    if (auto st = persistBound(w, ctx, binding_id, nullptr); !st) return tl::unexpected(st.error());
    const BindingRecord* found = nullptr;
    // Looks for the agent and platform, the pair that confirmPersonaBinding keeps to one binding,
    // and so finds the stored record as it is after the write.
    for (const auto& b : w->Bindings) {
      if (b.AgentID == s->AgentID && b.Platform == s->Platform) {
        found = &b;
        break;
      }
    }
    if (found == nullptr) return base::Err("binding for session {} not found after sync", id);
    // The copy must come before the unlock, since found leads into the store's list. The hooks
    // then run without the lock.
    BindingRecord binding = *found;
    w.Unlock();
    personaBound(ctx, binding.AgentID);
    syncRuntime(ctx);
    return MaskedBinding(std::move(binding));
  }

  // The status "bound" was dealt with above, so what fails here is, for instance, a "pending"
  // session that nobody has scanned yet.
  if (s->Status != "scanned") return base::Err("session {} is not ready for confirmation", id);
  if (assistant_chat) {
    // A refusal returns before the status is touched, so the session stays "scanned".
    auto record = w.SyncAssistantChatBindingForSession(*s);
    if (!record) return tl::unexpected(record.error());
    s->Status = "bound";
    SetCoded(s->StatusLabel, s->StatusCode, kLabelBindDone);
    SetCoded(s->Message, s->MessageCode, kMessageBindDone);
    s->UpdatedAt = stamp;
    // The member's copy follows the session it was refreshed from.
    w.SyncAssistantChatSessions();
    w.Touch();
    if (auto st = persistBound(w, ctx, record->ID, s); !st) return tl::unexpected(st.error());
    const BindingRecord view = StoredAssistantChatView(w, *record);
    QRCodeSession bound = *s;
    // Queued while the writer is held, so the events of a session keep the order of its changes.
    // The hooks wait for the unlock.
    EmitEventAsync(bound);
    w.Unlock();
    syncRuntime(ctx);
    assistantChatBound(view.ID);
    return view;
  }
  // The binding is made first, and its time becomes the session's UpdatedAt, so the two records
  // carry the same stamp.
  BindingRecord binding = confirmPersonaBinding(w, *s, stamp);
  s->Status = "bound";
  SetCoded(s->StatusLabel, s->StatusCode, kLabelBindDone);
  SetCoded(s->Message, s->MessageCode, kMessageBindDone);
  s->UpdatedAt = binding.UpdatedAt;
  w.Touch();
  if (auto st = persistBound(w, ctx, binding.ID, s); !st) return tl::unexpected(st.error());
  // persistBound may have changed the stored binding, for example its label when the token could
  // not be kept. The copy is refreshed so that the caller sees what the state holds.
  for (const auto& b : w->Bindings) {
    if (b.ID == binding.ID) binding = b;
  }
  QRCodeSession bound = *s;
  EmitEventAsync(bound);
  w.Unlock();
  personaBound(ctx, binding.AgentID);
  syncRuntime(ctx);
  return MaskedBinding(std::move(binding));
}

// Cancels by setting the status alone and does not stop the poller directly. A poll under way
// finds the final status when it comes back and drops its answer, so a late confirmation cannot
// revive the login.
base::Result<QRCodeSession> BindingSessions::CancelBinding(const base::Context& ctx, const std::string& sessionID) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto w = store_.Write();
  QRCodeSession* s = w.FindSession(sessionID);
  if (s == nullptr)
    return base::Err(
        base::Error(fmt::format("session {} not found", sessionID), std::string(base::kRequestNotFoundCode)));
  // A session that is already final keeps its status and texts. It is still written, sent to the
  // page and returned, so cancelling twice is no error.
  if (!IsFinalSession(s->Status)) {
    s->Status = "canceled";
    SetCoded(s->StatusLabel, s->StatusCode, kLabelCanceled);
    SetCoded(s->Message, s->MessageCode, kMessageCanceled);
    s->UpdatedAt = store_.NowText();
  }
  w.Touch();
  if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
  QRCodeSession out = *s;
  EmitEventAsync(out);
  return MaskedSession(std::move(out));
}

// Runs one poll: asks the adapter with no lock held, merges the answer, then stores it if it
// changes anything. The session passed in is a copy and may be out of date when the answer
// arrives, so the stored one is checked again under the writer.
base::Result<QRCodeSession> BindingSessions::refreshSession(const base::Context& ctx, const QRCodeSession& session) {
  if (IsFinalSession(session.Status)) {
    logger_->Info("wechat binding refresh skipped for final session",
                  {{"session_id", session.ID}, {"status", session.Status}});
    return session;
  }
  const auto* adapter = AdapterFor(session.Platform);
  if (adapter == nullptr) {
    logger_->Warn("wechat binding refresh skipped for missing adapter",
                  {{"session_id", session.ID}, {"platform", session.Platform}});
    return session;
  }
  logger_->Info("wechat binding poll refresh start", {{"session_id", session.ID},
                                                      {"platform", session.Platform},
                                                      {"status", session.Status},
                                                      {"bridge_endpoint", session.BridgeEndpoint},
                                                      {"base_url", session.BaseURL}});
  const auto started = std::chrono::steady_clock::now();
  auto answer = (*adapter)->RefreshQRCodeSession(ctx, session);
  // An answer whose texts fail the check is treated like a failed poll, so nothing of it reaches
  // the merge or the store.
  if (answer) {
    if (auto st = CheckSessionTexts(*answer); !st) answer = tl::unexpected(st.error());
  }
  if (!answer) {
    logger_->Warn("wechat binding poll refresh error", {{"session_id", session.ID},
                                                        {"status", session.Status},
                                                        {"elapsed_ms", MillisSince(started)},
                                                        {"error", answer.error().message()}});
    return tl::unexpected(answer.error());
  }
  const QRCodeSession merged = MergeRefreshedSession(session, *answer);
  logger_->Info("wechat binding poll refresh result", {{"session_id", merged.ID},
                                                       {"old_status", session.Status},
                                                       {"new_status", merged.Status},
                                                       {"status_label", merged.StatusLabel},
                                                       {"message", merged.Message},
                                                       {"bridge_endpoint", merged.BridgeEndpoint},
                                                       {"base_url", merged.BaseURL},
                                                       {"account_id", merged.AccountID},
                                                       {"token_present", HasToken(merged)},
                                                       {"elapsed_ms", MillisSince(started)}});

  QRCodeSession stored_copy;
  bool written = false;
  base::Status refused = base::Ok();
  std::string assistant_chat_binding;
  std::string persona_binding;
  {
    auto w = store_.Write();
    QRCodeSession* stored = w.FindSession(merged.ID);
    // The session was removed during the poll: there is nothing to update, and the merged answer
    // is returned without being stored.
    if (stored == nullptr) return merged;
    // The session ended during the poll, by a cancel for example. The stored status wins and the
    // answer is dropped.
    if (IsFinalSession(stored->Status)) return *stored;
    if (ChangesSession(*stored, merged)) {
      logger_->Info("wechat binding session state changed", {{"session_id", merged.ID},
                                                              {"from_status", stored->Status},
                                                              {"to_status", merged.Status},
                                                              {"status_label", merged.StatusLabel},
                                                              {"account_id", merged.AccountID},
                                                              {"token_present", HasToken(merged)}});
      *stored = merged;
      if (merged.Status == "bound") {
        if (IsAssistantChatSession(merged)) {
          // A login that cannot become the binding (its account serves a
          // persona, say) must not read "bound": the page stops at "failed"
          // and shows why, and the unused token is dropped.
          if (auto record = w.SyncAssistantChatBindingForSession(merged); !record) {
            // The error is kept for later instead of returned at once, because the failed status
            // must first be written and sent to the page. The session's message is the error's own
            // text.
            refused = tl::unexpected(record.error());
            stored->Status = "failed";
            SetCoded(stored->StatusLabel, stored->StatusCode, kLabelAbnormal);
            stored->Message = record.error().message();
            stored->MessageCode = kMessageBindRefusedCode;
            stored->Token.clear();
            stored->UpdatedAt = store_.NowText();
            w.SyncAssistantChatSessions();
          } else {
            assistant_chat_binding = record->ID;
          }
        } else {
          // The binding comes first, then the credential, and the binding is made the active one
          // only if the sync gave an ID.
          persona_binding = w.SyncBindingForSession(merged);
          w.SyncCredentialForSession(merged);
          if (!persona_binding.empty()) w.SetActiveBinding(merged.Platform, persona_binding);
        }
      }
      w.Touch();
      // A login that ends (a binding made, above all) is written before
      // anything follows from it; the steps of an open one wait for the
      // writer, so that a poll a second writes seldom.
      if (IsFinalSession(stored->Status)) {
        // At most one of the two IDs is filled. Both are blank for a login that ended without a
        // binding, as "expired" does, and a plain write is then enough.
        const std::string& made = assistant_chat_binding.empty() ? persona_binding : assistant_chat_binding;
        if (auto st = made.empty() ? w.Persist(ctx) : persistBound(w, ctx, made, stored); !st) {
          return tl::unexpected(st.error());
        }
      } else {
        w.ScheduleWrite();
      }
      written = true;
    }
    // Copied after the write, since persistBound was handed the stored session and may have
    // changed it when the token could not be kept.
    stored_copy = *stored;
    if (written) EmitEventAsync(stored_copy);
  }
  if (written) {
    logger_->Info("wechat binding session persisted", {{"session_id", stored_copy.ID},
                                                       {"status", stored_copy.Status},
                                                       {"status_label", stored_copy.StatusLabel}});
  }
  // By now the page has its event with the failed status; the caller gets the reason as an error,
  // and no hook runs.
  if (!refused) return tl::unexpected(refused.error());
  // Reached with "bound" only when the binding was accepted. The store is unlocked, so the hooks
  // may use it.
  if (merged.Status == "bound") {
    if (IsAssistantChatSession(merged)) {
      syncRuntime(ctx);
      assistantChatBound(assistant_chat_binding);
    } else {
      personaBound(ctx, merged.AgentID);
      syncRuntime(ctx);
    }
  }
  return stored_copy;
}

// Starts one thread for a session and returns false if the ID is blank or already has a poller, so
// calling it twice for one session is harmless.
bool BindingSessions::StartPoller(const std::string& sessionID) {
  const std::string id = base::TrimmedCopy(sessionID);
  if (id.empty()) return false;
  // Pollers that have ended are joined here, after pollMu_ is released.
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(pollMu_);
    ended.swap(endedPollers_);
    if (pollers_.contains(id)) return false;
    // The context hangs on no caller's context: the poller must go on after the request that
    // opened the session has ended. StopPollers ends it through the cancel function kept in the
    // entry.
    auto [poll_ctx, cancel] = base::WithCancel(base::Context());
    // Tells this poller from an earlier one of the same session. If StopPollers took out entry 1
    // and a new poller was started as 2, the thread of 1 must not remove the entry of 2 when it
    // ends.
    const std::uint64_t serial = ++pollSerial_;
    Poller& poller = pollers_[id];
    poller.serial = serial;
    poller.cancel = cancel;
    logger_->Info("wechat binding poller started", {{"session_id", id}});
    // The thread's exit takes pollMu_, so it finds its entry complete.
    poller.thread = std::jthread([this, poll_ctx = poll_ctx, cancel = cancel, id, serial] {
      runPoller(poll_ctx, id);
      cancel();
      {
        std::lock_guard exit_lock(pollMu_);
        auto it = pollers_.find(id);
        if (it != pollers_.end() && it->second.serial == serial) {
          // A thread cannot join itself, and erasing the entry with the handle still in it would
          // attempt just that. The handle is moved to endedPollers_ first, where the next
          // StartPoller or StopPollers joins it.
          endedPollers_.push_back(std::move(it->second.thread));
          pollers_.erase(it);
        }
      }
      logger_->Info("wechat binding poller stopped", {{"session_id", id}});
    });
  }
  return true;
}

// Polls until the session is final, is gone, or the context ends. The store is locked only for
// short looks before and after the poll, not during the platform call or the pause.
void BindingSessions::runPoller(const base::Context& ctx, const std::string& sessionID) {
  while (true) {
    if (auto st = ctx.Err(); !st) {
      logger_->Info("wechat binding poller context done", {{"session_id", sessionID}, {"error", st.error().message()}});
      return;
    }
    QRCodeSession copy;
    {
      auto w = store_.Write();
      // Expiry is checked at every turn, so a login that nobody completes ends on its own. A write
      // is scheduled only if a session did expire, and the new status is then seen through the
      // lookup below.
      if (ExpireSessions(w.state(), store_.Now())) w.ScheduleWrite();
      const QRCodeSession* s = w.FindSession(sessionID);
      if (s == nullptr) {
        logger_->Warn("wechat binding poller session missing", {{"session_id", sessionID}});
        return;
      }
      copy = *s;
      // Queued under the writer, as every other event of the session is, so
      // that no later change of it can reach the page first.
      if (IsFinalSession(copy.Status)) EmitEventAsync(copy);
    }
    if (IsFinalSession(copy.Status)) {
      logger_->Info("wechat binding poller reached final status",
                    {{"session_id", sessionID}, {"status", copy.Status}});
      return;
    }
    // A failed poll does not end the loop; the next turn tries again until the session expires.
    // The pause is counted from the end of a poll: with one of 35 s and an interval of 1 s, the
    // next starts about 36 s after the last.
    auto refreshed = refreshSession(ctx, copy);
    if (!refreshed) {
      logger_->Warn("wechat binding poll failed", {{"session_id", sessionID}, {"error", refreshed.error().message()}});
    } else {
      logger_->Info("wechat binding poll tick done", {{"session_id", sessionID},
                                                      {"status", refreshed->Status},
                                                      {"status_label", refreshed->StatusLabel}});
    }
    {
      // Looks at the stored session, not at the poll's result, so a cancel made meanwhile or a
      // refused binding ends the loop without another pause.
      auto r = store_.Read();
      const QRCodeSession* s = SessionByID(r->Sessions, sessionID);
      if (s == nullptr || IsFinalSession(s->Status)) {
        logger_->Info("wechat binding poller exiting after final tick", {{"session_id", sessionID}});
        return;
      }
    }
    // The end of the context ends the loop at its next turn.
    (void)ctx.WaitFor(pollInterval_);
  }
}

// Picks up the logins that were open when the state was saved. The IDs are copied out first, so no
// thread is started or joined while the store is locked.
void BindingSessions::StartPendingPollers() {
  std::vector<std::string> ids;
  {
    auto r = store_.Read();
    for (const auto& s : r->Sessions) {
      // A session whose platform has no adapter is left out, since each poll would hand it back
      // unchanged.
      if (!base::IsBlank(s.ID) && IsOpenSession(s.Status) && AdapterFor(s.Platform) != nullptr) ids.push_back(s.ID);
    }
  }
  std::int64_t started = 0;
  for (const auto& id : ids) {
    // A session that already has a poller is not counted, so calling this again starts nothing
    // twice.
    if (StartPoller(id)) ++started;
  }
  if (started > 0) logger_->Info("wechat pending binding pollers restored", {{"count", started}});
}

// Ends all pollers and returns once their threads are done. With none left a second call does
// nothing.
void BindingSessions::StopPollers() {
  std::map<std::string, Poller> running;
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(pollMu_);
    // The entries are taken out under the lock and joined after it is released. An ending thread
    // needs pollMu_ itself, so joining while holding it would wait forever; and since its entry is
    // gone, it leaves its handle to this method.
    running.swap(pollers_);
    ended.swap(endedPollers_);
  }
  // All are cancelled before the first is joined, so they wind down together: three pollers that
  // need 2 s each take about 2 s, not 6.
  for (auto& [id, poller] : running) poller.cancel();
  for (auto& [id, poller] : running) {
    if (poller.thread.joinable()) poller.thread.join();
  }
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
}

void BindingSessions::EmitEventAsync(const QRCodeSession& session) {
  // The event holds its own masked copy of the session, so the page gets no token and the task
  // does not read the store.
  BindingSessionEvent event{MaskedSession(session)};
  logger_->Info("wechat binding frontend event queued", {{"event", kBindingSessionEvent},
                                                         {"session_id", session.ID},
                                                         {"status", session.Status},
                                                         {"status_label", session.StatusLabel}});
  // Filed under the session's ID, as the order in which the page sees one session's changes
  // matters. The task uses this object, which is why the destructor joins events_.
  auto queued = events_.Post(session.ID, [this, event = std::move(event)] {
    const QRCodeSession& s = event.Session;
    // Held shared until the event is handed over, so several sends can run side by side while
    // SetEventHub waits for them.
    std::shared_lock lock(eventHubMu_);
    // Without a page the event is dropped, not kept for later. The state is still in the store,
    // where GetSession reads it.
    if (eventHub_ == nullptr) {
      logger_->Warn("wechat binding frontend event skipped: desktop application unavailable",
                    {{"event", kBindingSessionEvent}, {"session_id", s.ID}, {"status", s.Status}});
      return;
    }
    eventHub_->EmitOrdered(kBindingSessionEvent, ToJSON(event));
    logger_->Info("wechat binding frontend event emitted", {{"event", kBindingSessionEvent},
                                                            {"session_id", s.ID},
                                                            {"status", s.Status},
                                                            {"status_label", s.StatusLabel}});
  });
  // An event that cannot be queued is logged and no more; the change it tells of was made in the
  // store before and stands.
  if (!queued) {
    logger_->Warn("wechat binding frontend event not sent",
                  {{"event", kBindingSessionEvent}, {"session_id", session.ID}, {"error", queued.error().message()}});
  }
}

}  // namespace brindell::service::gateway
