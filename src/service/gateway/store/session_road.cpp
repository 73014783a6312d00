// The road of a bound QR binding session through the state: the base URL a
// new login asks, the credential a bound WeChat login gives, the persona
// binding and the platform credential it creates or refreshes, the
// assistant-chat binding it becomes, and the merge of a poll's answer into
// the stored session.
#include "base/crypto.h"
#include "base/text/text.h"
#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/state/state.h"
#include "service/gateway/store/store.h"

#include <algorithm>
#include <initializer_list>

namespace brindell::service::gateway {

namespace {

// Hands back a reference, not a copy: either to one of the caller's own strings or to the static
// empty one, so it holds even when every value is blank. The strings pointed at must outlive its
// use; the callers here copy the result at once, which is why a local such as bot_name can be
// passed.
const std::string& FirstNonBlank(std::initializer_list<const std::string*> values) {
  static const std::string kEmpty;
  for (const std::string* v : values) {
    if (!base::IsBlank(*v)) return *v;
  }
  return kEmpty;
}

// The first of texts that is not blank, as it stands; blank when all are.
std::string FirstFilled(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(t);
  }
  return "";
}

// The gate shared by CredentialFromSession and SyncCredentialForSession: a session of another
// platform, or a WeChat one that has no account id or token yet, yields no credential.
bool IsWechatSessionWithCredential(const QRCodeSession& s) {
  return s.Platform == kPlatformWechat && !base::IsBlank(s.AccountID) && !base::IsBlank(s.Token);
}

}  // namespace

std::string Store::Writer::CredentialBaseURL(const std::string& platform) const {
  for (const auto& c : store_->state_.Credentials) {
    if (c.Platform != platform) continue;
    std::string url = base::TrimmedCopy(c.BaseURL);
    if (!url.empty()) return url;
    // Only the platform's first credential counts. If its BaseURL is "  ", it trims to empty and
    // the search ends here with the default, even when a later record of the same platform has a
    // URL.
    break;
  }
  if (platform == kPlatformWechat) return store_->defaultWechatBaseURL_;
  if (platform == kPlatformQQ) return store_->defaultQQBaseURL_;
  return "";
}

// A session without a usable WeChat login gives a default-constructed record, which the callers
// detect with isEmptyBindingCredential. Otherwise each call makes a new credential id; nothing is
// written to the state here, the caller places the record.
PlatformCredential Store::Writer::CredentialFromSession(const QRCodeSession& s) const {
  if (!IsWechatSessionWithCredential(s)) return {};
  const std::string now_text = store_->NowText();
  PlatformCredential c;
  c.ID = "cred-" + base::NewUUID();
  c.Platform = s.Platform;
  c.Label = s.PlatformLabel;
  c.AccountID = base::TrimmedCopy(s.AccountID);
  c.Token = base::TrimmedCopy(s.Token);
  // The address the login itself reported wins, then the bridge it went through, then the store's
  // default.
  c.BaseURL = FirstNonBlank({&s.BaseURL, &s.BridgeEndpoint, &store_->defaultWechatBaseURL_});
  c.Status = "ready";
  SetCoded(c.StatusLabel, c.StatusCode, kLabelBound);
  c.LastCheckedAt = now_text;
  c.CreatedAt = now_text;
  c.UpdatedAt = now_text;
  return c;
}

// Keeps one binding per agent and platform: a repeated login overwrites the record found, a first
// one is added at the front. Returns the id of the binding that now stands in the state, or an
// empty string, with nothing changed, when the session names no agent.
std::string Store::Writer::SyncBindingForSession(const QRCodeSession& s) {
  if (base::IsBlank(s.AgentID)) return "";
  const std::string now_text = store_->NowText();
  const std::string bot_name = s.PlatformLabel + " Bot";
  BindingRecord b;
  b.ID = "binding-" + base::NewUUID();
  b.Platform = s.Platform;
  b.PlatformLabel = s.PlatformLabel;
  b.AgentID = s.AgentID;
  b.PersonaID = s.PersonaID;
  b.Credential = CredentialFromSession(s);
  b.ExternalUserID = FirstNonBlank({&s.AccountID, &s.ScannedUserID});
  b.DisplayName = FirstNonBlank({&s.ScannedNickname, &s.AccountID, &s.ScannedUserID, &bot_name});
  // The code must belong to the name chosen above. A nickname brings its own code, and the
  // "<label> Bot" fallback gets the platform bot code; when the name is an account or user id,
  // neither branch runs and no code is set.
  if (!base::IsBlank(s.ScannedNickname)) {
    b.DisplayNameCode = s.ScannedNicknameCode;
  } else if (base::IsBlank(s.AccountID) && base::IsBlank(s.ScannedUserID)) {
    b.DisplayNameCode = kNamePlatformBotCode;
  }
  b.Status = "active";
  SetCoded(b.StatusLabel, b.LabelCode, kLabelBound);
  b.LastBoundAt = now_text;
  b.CreatedAt = now_text;
  b.UpdatedAt = now_text;
  auto& bindings = store_->state_.Bindings;
  for (auto& existing : bindings) {
    if (existing.AgentID != s.AgentID || existing.Platform != s.Platform) continue;
    // The record is replaced whole, so what must survive is copied into b first: the id, which
    // others may refer to, and the time of creation.
    b.ID = existing.ID;
    b.CreatedAt = existing.CreatedAt;
    // A session that carries no credential must not wipe the one an earlier login left on this
    // binding.
    if (isEmptyBindingCredential(b.Credential)) b.Credential = existing.Credential;
    existing = b;
    return b.ID;
  }
  bindings.insert(bindings.begin(), b);
  return b.ID;
}

// Keeps one credential per platform, matched by platform alone: a login with a different account
// takes over the stored record's account and token while the record's id stays.
void Store::Writer::SyncCredentialForSession(const QRCodeSession& s) {
  if (!IsWechatSessionWithCredential(s)) return;
  const std::string now_text = store_->NowText();
  PlatformCredential c;
  c.Platform = s.Platform;
  c.Label = s.PlatformLabel;
  c.AccountID = s.AccountID;
  c.Token = s.Token;
  c.BaseURL = FirstNonBlank({&s.BaseURL, &s.BridgeEndpoint, &store_->defaultWechatBaseURL_});
  c.Status = "ready";
  SetCoded(c.StatusLabel, c.StatusCode, kLabelBound);
  c.LastCheckedAt = now_text;
  c.CreatedAt = now_text;
  c.UpdatedAt = now_text;
  auto& credentials = store_->state_.Credentials;
  for (auto& existing : credentials) {
    if (existing.Platform != s.Platform) continue;
    c.ID = existing.ID;
    c.CreatedAt = existing.CreatedAt;
    // The session does not supply these three, so c has them unset; without the copies the
    // assignment below would erase them.
    c.AppID = existing.AppID;
    c.ClientSecret = existing.ClientSecret;
    c.HomeChannel = existing.HomeChannel;
    // Reached with a blank URL only if the session's two addresses and the store's default are all
    // blank; then the stored address is kept.
    if (base::IsBlank(c.BaseURL)) c.BaseURL = existing.BaseURL;
    existing = c;
    return;
  }
  c.ID = "cred-" + base::NewUUID();
  credentials.insert(credentials.begin(), c);
}

// All three refusals (wrong kind of session, no credential, account held elsewhere) come before
// the first change, so an error leaves the state as it was. On success the platform's single
// assistant chat binding is replaced or added and made the active one.
base::Result<AssistantChatBindingRecord> Store::Writer::SyncAssistantChatBindingForSession(
    const QRCodeSession& session) {
  if (!IsAssistantChatSession(session)) {
    return base::Err("session {} is not an assistant chat binding session", session.ID);
  }
  PlatformCredential credential = CredentialFromSession(session);
  if (isEmptyBindingCredential(credential)) {
    return base::Err("assistant chat binding session {} has no valid credential", session.ID);
  }
  // The holder's name is put into the message, so the user learns which target to unbind first.
  if (std::string holder = AssistantChatCredentialHolder(store_->state_, session, credential); !holder.empty()) {
    return base::Err("微信账号已被{}占用，请先解绑或下线对应目标", holder);
  }
  const std::string stamp = store_->NowText();
  AssistantChatBindingRecord record;
  record.ID = std::string(kAssistantChatBindingPrefix) + base::NewUUID();
  record.Platform = session.Platform;
  record.PlatformLabel = session.PlatformLabel;
  record.Credential = std::move(credential);
  record.ExternalUserID = FirstFilled({session.ScannedUserID, session.AccountID});
  record.DisplayName = FirstFilled({session.ScannedNickname, session.ScannedUserID, session.AccountID});
  // FirstFilled gives an empty string only when nickname, user id and account id are all blank.
  // The comparison in the other branch holds exactly when the nickname was chosen, since a blank
  // nickname cannot equal a filled name; an id used as the name gets no code.
  if (record.DisplayName.empty()) {
    record.DisplayName = session.PlatformLabel + "账号";
    record.DisplayNameCode = kNamePlatformAccountCode;
  } else if (record.DisplayName == session.ScannedNickname) {
    record.DisplayNameCode = session.ScannedNicknameCode;
  }
  record.Status = "active";
  SetCoded(record.StatusLabel, record.LabelCode, kLabelBound);
  record.ConnectionState = "online";
  record.BindingSessionID = session.ID;
  record.LastBoundAt = stamp;
  record.CreatedAt = stamp;
  record.UpdatedAt = stamp;

  AssistantChatIMState& chat = store_->state_.AssistantChatIM;
  auto existing = std::find_if(chat.Bindings.begin(), chat.Bindings.end(),
                               [&](const AssistantChatBindingRecord& b) { return b.Platform == session.Platform; });
  if (existing != chat.Bindings.end()) {
    record.ID = existing->ID;
    record.CreatedAt = existing->CreatedAt;
    // Saving the same session again keeps the mark of the help message; a binding made by a new
    // session starts without it, although it takes over the record's id.
    if (existing->BindingSessionID == record.BindingSessionID) record.HelpSentAt = existing->HelpSentAt;
    *existing = record;
  } else {
    chat.Bindings.insert(chat.Bindings.begin(), record);
  }
  chat.ActiveBindingID = record.ID;
  chat.UpdatedAt = stamp;
  // Runs after the binding and the active id are in place, so that it works from the new state.
  SyncAssistantChatSessions();
  Touch();
  return record;
}

// Looks for the binding among the persona ones first, then the assistant chat ones, and keeps
// pointers to its fields so that one tail serves both record types. Returns true only when it
// changed something; an unknown id, a blank token or a kept token gives false. session may be
// null.
bool Store::Writer::MarkTokenNotKept(const std::string& bindingID, QRCodeSession* session) {
  std::string* label = nullptr;
  std::string* label_code = nullptr;
  std::string* stamp = nullptr;
  const std::string* token = nullptr;
  for (auto& b : store_->state_.Bindings) {
    if (b.ID == bindingID) {
      label = &b.StatusLabel;
      label_code = &b.LabelCode;
      stamp = &b.UpdatedAt;
      token = &b.Credential.Token;
      break;
    }
  }
  if (label == nullptr) {
    for (auto& b : store_->state_.AssistantChatIM.Bindings) {
      if (b.ID == bindingID) {
        label = &b.StatusLabel;
        label_code = &b.LabelCode;
        stamp = &b.UpdatedAt;
        token = &b.Credential.Token;
        break;
      }
    }
  }
  // The null test must stay first: token is set together with label, so it may be dereferenced
  // only once a binding was found.
  if (label == nullptr || base::IsBlank(*token) || TokenKept(bindingID, *token)) return false;
  *label = std::string(kTokenNotKeptLabel);
  *label_code = std::string(kTokenNotKeptCode);
  *stamp = store_->NowText();
  if (session != nullptr) {
    session->Message = std::string(kTokenNotKeptLabel);
    session->MessageCode = std::string(kTokenNotKeptCode);
  }
  Touch();
  return true;
}

// Starts from the refreshed session and fills only the listed fields from the stored one where the
// answer left them blank. With a stored BaseURL "a", a refreshed "" gives "a" and a refreshed "b"
// gives "b". Fields outside the list, such as Token or AccountID, are taken from the answer even
// when blank, so a field that must outlast a sparse answer needs its own pair here.
QRCodeSession MergeRefreshedSession(const QRCodeSession& stored, const QRCodeSession& refreshed) {
  QRCodeSession out = refreshed;
  for (auto [field, from] : {std::pair{&out.ID, &stored.ID},
                             std::pair{&out.Platform, &stored.Platform},
                             std::pair{&out.PlatformLabel, &stored.PlatformLabel},
                             std::pair{&out.TargetType, &stored.TargetType},
                             std::pair{&out.AgentID, &stored.AgentID},
                             std::pair{&out.PersonaID, &stored.PersonaID},
                             std::pair{&out.QRCodeDataURL, &stored.QRCodeDataURL},
                             std::pair{&out.QRCodePayload, &stored.QRCodePayload},
                             std::pair{&out.BridgeTicket, &stored.BridgeTicket},
                             std::pair{&out.BridgeEndpoint, &stored.BridgeEndpoint},
                             std::pair{&out.BaseURL, &stored.BaseURL},
                             std::pair{&out.ExpiresAt, &stored.ExpiresAt},
                             std::pair{&out.CreatedAt, &stored.CreatedAt}}) {
    if (base::IsBlank(*field)) *field = *from;
  }
  return out;
}

}  // namespace brindell::service::gateway
