// The gateway's store: the one live copy of the gateway state in memory
// under its own lock, loaded from (or seeded into) "gateway/state.json" at
// start-up and written whole after every change that alters the file, the
// changes of open QR logins gathered into one write by a writer task; the
// secrets go to the credential store. Every other part of the gateway reads
// and changes the state only through a Reader or a Writer of this store.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "service/gateway/state/records.h"
#include "service/gateway/state/secrets.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace brindell::logger {
class Logger;
}
namespace brindell::platform {
class Keyring;
}

namespace brindell::service::gateway {

// The code of a write that put the state in its file but whose secrets the
// credential store refused: they live in memory until the program ends.
inline constexpr std::string_view kSecretNotKeptCode = "gateway_secret_not_kept";
// The label of a binding whose token the credential store does not hold.
inline constexpr std::string_view kTokenNotKeptLabel = "已绑定，凭证未能保存：重启后需重新扫码绑定";
inline constexpr std::string_view kTokenNotKeptCode = "token_not_kept";

struct StoreOptions {
  // The run's credential store; none keeps the secrets in memory only.
  std::shared_ptr<platform::Keyring> keyring;
  // The wall clock; none: the local time now.
  std::function<base::Time()> now;
  // How long the changes of open QR logins gather before one write takes them all.
  std::chrono::milliseconds writeDelay{1000};
  // The settings that fill credentials and sessions naming no base URL.
  std::string defaultWechatBaseURL;
  std::string defaultQQBaseURL;
};

class Store {
 public:
  // The seed state in memory; nothing is read or written before Open.
  Store(std::shared_ptr<logger::Logger> logger, StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops the writer; changes still waiting for it are written now.
  ~Store();

  // The state under the write lock, with the operations that need it held.
  class Writer {
   public:
    GatewayState& state() { return store_->state_; }
    GatewayState* operator->() { return &store_->state_; }
    // Writes the whole state; a write that would not change the file is
    // skipped. A secret the credential store refused fails it with
    // kSecretNotKeptCode once the file is written.
    base::Status Persist(const base::Context& ctx);
    // True iff the credential store holds token as the record's token.
    bool TokenKept(const std::string& recordID, const std::string& token);
    // Stamps the state's updated_at.
    void Touch();
    // Marks a change that may wait for the writer, which takes it together
    // with whatever else changes meanwhile.
    void ScheduleWrite();
    // Drops the final sessions past the newest few of their target and the
    // images of final ones; no pointer into the list may be held.
    void PruneSessions();
    void ExpireSessions(base::Time at);
    void SetActiveBinding(std::string_view platform, const std::string& bindingID);
    // The stored session of exactly this id, or null.
    QRCodeSession* FindSession(const std::string& id);
    // Refreshes the assistant chat's copy of its sessions.
    void SyncAssistantChatSessions();

    // ---- the road of a bound QR binding session (session_road.cpp) ----
    // The first credential's trimmed base URL for the platform, else the setting.
    std::string CredentialBaseURL(const std::string& platform) const;
    // The credential a bound WeChat session gives; empty for any other session.
    PlatformCredential CredentialFromSession(const QRCodeSession& session) const;
    // Creates or refreshes the agent's binding for the platform; its id.
    std::string SyncBindingForSession(const QRCodeSession& session);
    // Creates or refreshes the platform's credential from a bound WeChat session.
    void SyncCredentialForSession(const QRCodeSession& session);
    // Creates or replaces the platform's assistant-chat binding from a bound
    // assistant-chat session and makes it active; does not write. Refused
    // while the account serves an active persona.
    base::Result<AssistantChatBindingRecord> SyncAssistantChatBindingForSession(const QRCodeSession& session);

    // Where the credential store does not hold the token of the binding
    // (persona or assistant chat) of this id, says so in the binding's
    // label, and in the message of session when one is given: the binding
    // is served until the program ends and needs a new QR login after it.
    // True iff it did; does not write.
    bool MarkTokenNotKept(const std::string& bindingID, QRCodeSession* session);

    // Releases the lock early; the writer must not be used afterwards.
    void Unlock() { lock_.unlock(); }

   private:
    friend class Store;
    explicit Writer(Store* store) : store_(store), lock_(store->mu_) {}
    Store* store_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // The state under the read lock.
  class Reader {
   public:
    const GatewayState& state() const { return store_->state_; }
    const GatewayState* operator->() const { return &store_->state_; }

   private:
    friend class Store;
    explicit Reader(const Store* store) : store_(store), lock_(store->mu_) {}
    const Store* store_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  Writer Write() { return Writer(this); }
  Reader Read() const { return Reader(this); }

  // Fixes the state file's path and loads it, or writes the seed when there
  // is none, it is blank, or nothing of it can be read (first set aside as
  // "state.json.bad-<time>" with a warning); a file damaged in part keeps
  // what could be read, is copied aside and written sound at once. Then
  // starts the writer. On failure the store has no path again.
  base::Status Open(const base::Context& ctx, std::string path);
  // Stops the writer without writing; what it had pending stays pending.
  void StopWriter();
  // Writes the state once more unless ctx has ended; nothing before Open.
  base::Status Flush(const base::Context& ctx);

  // The full path of the state file; empty until Open has loaded it.
  std::string Path() const;
  base::Time Now() const { return now_(); }
  std::string NowText() const;
  const std::string& DefaultWechatBaseURL() const { return defaultWechatBaseURL_; }
  const std::string& DefaultQQBaseURL() const { return defaultQQBaseURL_; }

 private:
  base::Status loadOrSeed(const base::Context& ctx);
  base::Status seedAndWrite(const base::Context& ctx);
  base::Status setAside(const std::string& path, const base::Error& why, std::string_view warning);
  // A free "<path>.bad-<time>[-n]" beside path.
  std::string asideName(const std::string& path) const;
  // The caller holds mu_.
  base::Status persistLocked(const base::Context& ctx);
  void runWriter(std::stop_token stop);

  const std::shared_ptr<logger::Logger> logger_;
  const std::function<base::Time()> now_;
  const std::string defaultWechatBaseURL_;
  const std::string defaultQQBaseURL_;
  const std::chrono::milliseconds writeDelay_;
  GatewaySecrets secrets_;

  mutable std::shared_mutex mu_;  // guards path_, state_ and writePending_
  std::string path_;
  GatewayState state_;
  // A change not yet in the file, cleared by every write.
  bool writePending_ = false;
  std::condition_variable_any writeWake_;  // waited on with mu_
  std::mutex fileMu_;                      // guards lastText_
  // The bytes the file holds since this run's last write: a write that
  // would not change them is skipped.
  std::string lastText_;
  std::jthread writer_;
};

// The refreshed copy, blanks of its identity fields filled from stored.
QRCodeSession MergeRefreshedSession(const QRCodeSession& stored, const QRCodeSession& refreshed);

}  // namespace brindell::service::gateway
