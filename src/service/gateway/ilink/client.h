// The client of the WeChat iLink bot API: the QR login of a bot account, the
// update long poll with its monitor, the per-user bot configuration with the
// typing ticket, the typing status, text messages and media files. The
// gateway's QR login adapter, WeChat runtime and connector reach WeChat only
// through it.
//
// The wire. Every call is one JSON exchange under "<base URL>/ilink/bot/";
// the bot calls (all but the two login calls) are POSTs of a JSON object
// that carry the bot token as "Authorization: Bearer <token>" (with
// "AuthorizationType: ilink_bot_token"). No redirect is followed. An answer
// whose "ret" or "errcode" is not 0 fails the call; -14 means the bot login
// has expired.
//   GET  get_bot_qrcode?bot_type=3      {"qrcode", "qrcode_img_content"}
//   GET  get_qrcode_status?qrcode=<q>   {"status", "redirect_host", "bot_token",
//                                        "ilink_bot_id", "baseurl", "ilink_user_id"}
//   POST getupdates   {"get_updates_buf"} -> {"msgs": [message], "get_updates_buf"}
//                     (the server holds the request until messages arrive)
//   POST getconfig    {"ilink_user_id", "context_token"} -> {"typing_ticket"}
//   POST sendtyping   {"ilink_user_id", "typing_ticket", "status": 1 typing | 2 cancel}
//   POST sendmessage  {"msg": {"to_user_id", "client_id", "context_token",
//                      "item_list": [item]}}
//   POST uploadmedia  {"to_user_id", "file_name", "media_type": 2 image | 4 file,
//                      "file_size" (plain bytes), "aes_key", "data" (Base64 of the
//                      encrypted file)} -> {"media": {"encrypt_query_param"}}
//   POST downloadmedia {"encrypt_query_param"} -> {"data": Base64 of the stored file}
// Message records are those of message.h; the media encryption is media.h's.
#pragma once

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/ilink/sender_cache.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::net {
class Client;
}

namespace brindell::service::gateway::ilink {

// The code of the error that ends a monitor whose bot login has expired.
inline constexpr std::string_view kSessionExpiredCode = "ilink_session_expired";
// The code of a send whose every attempt went unanswered (timed out or cut
// off): the message may have reached the platform, so nothing may say it
// did not.
inline constexpr std::string_view kSendUnsettledCode = "ilink_send_unsettled";
// The "ret" / "errcode" of an expired bot login.
inline constexpr int kSessionExpiredRet = -14;
// The largest media file the client uploads or downloads.
inline constexpr std::size_t kMaxMediaBytes = 32u << 20;

inline constexpr int kTypingOn = 1;
inline constexpr int kTypingCancel = 2;

struct ClientOptions {
  // The base URL of the bot API and of its login calls.
  std::string base_url;
  // The bot token; blank for a login-only client.
  std::string token;
  // Time-outs: every call but the two below, the update long poll, and the
  // QR status poll (whose time-out answers "wait").
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds updates_timeout{40000};
  std::chrono::milliseconds qr_status_timeout{35000};
  // How often a message is sent while its attempts go unanswered; each
  // attempt carries the same client id, so the platform takes it once.
  int send_attempts = 3;
  // The monitor's back-off after a failed poll: first, doubling up to max.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_max{30000};
  // The least time from the start of one update poll to the next after an
  // answer without messages: a peer that answers at once never makes the
  // monitor spin.
  std::chrono::milliseconds poll_floor{1000};
  // How many senders' context tokens are kept, and for how long.
  SenderCacheLimits context_tokens;
  // What the monitor's back-off and poll floor wait on, and what the
  // context tokens age by; null: the steady clock.
  std::shared_ptr<const base::Clock> clock;
};

struct QRCode {
  std::string qrcode;              // the login's QR code string
  std::string qrcode_img_content;  // the image to show, in one of several forms
};

struct QRStatus {
  std::string status;  // "wait", "scaned", "scaned_but_redirect", "expired", "confirmed", ...
  std::string redirect_host;
  std::string bot_token;
  std::string ilink_bot_id;
  std::string baseurl;
  std::string ilink_user_id;
};

struct BotConfig {
  std::string typing_ticket;
};

// One successful answer of the update long poll.
struct UpdatesResponse {
  std::vector<Message> msgs;
  std::string get_updates_buf;  // the next cursor
  int skipped = 0;              // message records that could not be read, left out of msgs
};

struct MonitorOptions {
  // Called with the error of each failed poll, before the back-off.
  std::function<void(const base::Error&)> on_error;
  // Called once when the bot API answers that the bot login has expired;
  // the monitor then returns.
  std::function<void()> on_session_expired;
  // Called with every successful poll answer, before its messages are handed over.
  std::function<void(const UpdatesResponse&)> on_response;
  // The cursor the first poll starts from: the one kept from an earlier run, or empty.
  std::string cursor;
  // Called with every successful poll answer before the monitor takes up
  // its cursor or hands any of its messages over: it keeps what the answer
  // brought and gives the messages to hand over, in order (those it has not
  // seen before). A failure drops the answer, goes to on_error, and the poll
  // is asked again from the same cursor after the back-off, so nothing the
  // platform handed out is passed over unkept. None: every message is handed over.
  std::function<base::Result<std::vector<Message>>(const UpdatesResponse&)> on_taken;
};

// Handles one message on the monitor's task; the monitor waits for it.
using MessageHandler = std::function<void(const base::Context&, const Message&)>;

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return options_.base_url; }

  // ---- login ----
  // Opens a login; transport, status and decoding failures are errors.
  base::Result<QRCode> FetchQRCode(const base::Context& ctx);
  // The login's state, asked at poll_base_url (blank: the client's base
  // URL). A transport failure, the time-out or a non-2xx status answers
  // "wait" while ctx is live; an ended ctx gives its error; an undecodable
  // answer fails. Error texts never hold the QR code string.
  base::Result<QRStatus> PollQRStatus(const base::Context& ctx, const std::string& qrcode,
                                      const std::string& poll_base_url = {});

  // ---- updates ----
  // One long poll from cursor.
  base::Result<UpdatesResponse> GetUpdates(const base::Context& ctx, const std::string& cursor);
  // Polls from options.cursor until ctx ends (returning its error) or the
  // login expires (returning kSessionExpiredCode after on_session_expired).
  // Messages go to handler one at a time, in order; each sender's context
  // token is remembered for Push first. A failed poll goes to on_error and
  // is retried after the back-off; a success resets the back-off. After an
  // answer without messages the next poll waits out the poll floor.
  base::Status Monitor(const base::Context& ctx, const MessageHandler& handler, const MonitorOptions& options = {});

  // ---- bot calls ----
  base::Result<BotConfig> GetConfig(const base::Context& ctx, const std::string& user_id,
                                    const std::string& context_token);
  base::Status SendTyping(const base::Context& ctx, const std::string& user_id, const std::string& typing_ticket,
                          int status);
  // Sends text to user_id within the turn of context_token; the message id.
  // An attempt that times out or is cut off is made again under the same
  // client id (send_attempts in all); when none is answered the error has
  // kSendUnsettledCode.
  base::Result<std::string> SendText(const base::Context& ctx, const std::string& user_id, const std::string& text,
                                     const std::string& context_token);
  // Names the messages sent from now on after key: a text's client id is
  // derived from the key, the text and how often the same text went out
  // under the key before, so a reply sent again after a restart carries the
  // ids it had the first time and the platform takes each message once. An
  // empty key goes back to a random id per message.
  void SetReplyKey(const std::string& key);
  // SendText with the context token last received from user_id; fails with
  // "ilink push: no context token for user <id>" when there is none.
  base::Result<std::string> Push(const base::Context& ctx, const std::string& user_id, const std::string& text);
  // Encrypts and uploads the file, then sends it to user_id as an image
  // message when the file name's extension names an image type, else as a
  // file message; a non-blank caption goes first as a text.
  base::Status SendMediaFile(const base::Context& ctx, const std::string& user_id, const std::string& context_token,
                             const std::string& file_name, std::string_view data, const std::string& caption);
  // The stored file of a media reference, decrypted when the reference
  // carries a key.
  base::Result<std::string> DownloadMedia(const base::Context& ctx, const MediaRef& media);

  // The context token last received from user_id, or "" (also once it has
  // aged out or newer senders have pushed it out).
  std::string ContextToken(const std::string& user_id) const;
  void RememberContextToken(const std::string& user_id, const std::string& context_token);

 private:
  // One bot call: POST body to "ilink/bot/<op>"; the answer object after the
  // "ret"/"errcode" check.
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view op, const nlohmann::json& body,
                                    std::chrono::milliseconds timeout, std::size_t max_answer);
  std::string URL(const std::string& base, std::string_view op) const;
  // One "sendmessage" call, made again while its attempts go unanswered.
  base::Result<nlohmann::json> Deliver(const base::Context& ctx, const nlohmann::json& body);

  const ClientOptions options_;
  std::unique_ptr<net::Client> http_;
  // The client id of the next message of text.
  std::string NextClientID(std::string_view text);

  mutable std::mutex tokens_mu_;  // guards context_tokens_, reply_key_ and reply_texts_
  mutable SenderCache<std::string> context_tokens_;
  std::string reply_key_;
  std::map<std::string, int> reply_texts_;  // digest of a text sent under reply_key_ -> times
};

// True iff err is a send that may have reached the platform (kSendUnsettledCode).
bool IsSendUnsettled(const base::Error& err);
// True iff err is an expired bot login (kSessionExpiredCode).
bool IsSessionExpired(const base::Error& err);
// True iff the file name's extension names an image type the bot sends as a picture.
bool IsImageFileName(std::string_view file_name);

}  // namespace brindell::service::gateway::ilink
