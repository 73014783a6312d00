#include "service/gateway/ilink/client.h"

#include "base/crypto.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/http.h"
#include "service/gateway/ilink/media.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>

namespace brindell::service::gateway::ilink {

namespace {

using base::Json;

constexpr std::size_t kMaxAnswerBytes = 1u << 20;
constexpr std::size_t kMaxUpdatesBytes = 16u << 20;
// Base64 of the largest encrypted file, with room for the JSON around it.
constexpr std::size_t kMaxDownloadBytes = (kMaxMediaBytes + 32) / 3 * 4 + (64u << 10);

net::ClientOptions HTTPOptions() {
  net::ClientOptions o;
  // The bot token travels in a header: the client follows no redirect, so
  // no answer can send it elsewhere.
  o.max_redirects = 0;
  return o;
}

// Waits d on clock, or until ctx ends; the context's error then.
base::Status SleepOn(const base::Clock& clock, const base::Context& ctx, std::chrono::milliseconds d) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
  };
  auto w = std::make_shared<Waiter>();
  const std::uint64_t id = ctx.OnDone([w] {
    std::lock_guard lock(w->mu);
    w->cv.notify_all();
  });
  {
    std::unique_lock lock(w->mu);
    clock.WaitUntil(w->cv, lock, std::stop_token(), clock.Now() + d, [&ctx] { return ctx.Done(); });
  }
  if (id != 0) ctx.RemoveCallback(id);
  return ctx.Err();
}

// "ret" or "errcode" of an answer; 0 when neither says otherwise.
std::int64_t RetOf(const Json& answer) {
  for (const char* key : {"ret", "errcode"}) {
    if (auto n = base::GetInt(answer, key); n && *n != 0) return *n;
  }
  return 0;
}

base::Status CheckRet(std::string_view op, const Json& answer) {
  const std::int64_t ret = RetOf(answer);
  if (ret == 0) return base::Ok();
  std::string msg = fmt::format("ilink {}: ret {}", op, ret);
  if (auto text = base::GetString(answer, "errmsg"); text && !base::IsBlank(*text)) {
    msg += ": " + std::string(base::TruncateRunes(base::TrimSpace(*text), 200));
  }
  if (ret == kSessionExpiredRet) return tl::unexpected(base::Error(msg, std::string(kSessionExpiredCode)));
  return tl::unexpected(base::Error(msg));
}

// The object text of an answer body.
base::Result<Json> DecodeAnswer(std::string_view op, std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j || !j->is_object()) return base::Err("ilink {}: undecodable answer", op);
  return std::move(*j);
}

std::string TextField(const Json& obj, const char* key) { return base::GetString(obj, key).value_or(""); }

// A transport error with the secret texts of the request taken out (the
// HTTP client's errors quote the URL, which may carry the QR code string).
base::Error Scrubbed(std::string_view op, const base::Error& err, const std::vector<std::string>& secrets) {
  std::string msg = err.message();
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    msg = base::ReplaceAll(msg, s, "***");
    msg = base::ReplaceAll(msg, net::QueryEscape(s), "***");
  }
  return base::Error(fmt::format("ilink {}: {}", op, msg), err.code());
}

Json MediaJSON(const MediaRef& ref) {
  Json j = {{"encrypt_query_param", ref.encrypt_query_param}};
  if (!ref.aes_key.empty()) j["aes_key"] = ref.aes_key;
  return j;
}

}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      http_(std::make_unique<net::Client>(HTTPOptions())),
      context_tokens_(options_.context_tokens, options_.clock) {}

Client::~Client() = default;

std::string Client::URL(const std::string& base, std::string_view op) const {
  std::string b = base::TrimmedCopy(base.empty() ? options_.base_url : base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/ilink/bot/" + std::string(op);
}

base::Result<QRCode> Client::FetchQRCode(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  net::ClientRequest req{.url = URL("", "get_bot_qrcode") + "?bot_type=3", .timeout = options_.request_timeout};
  auto r = http_->Do(ctx, req, kMaxAnswerBytes);
  if (!r) return tl::unexpected(Scrubbed("get_bot_qrcode", r.error(), {}));
  if (r->status < 200 || r->status > 299) return base::Err("ilink get_bot_qrcode: http status {}", r->status);
  auto j = DecodeAnswer("get_bot_qrcode", r->body);
  if (!j) return tl::unexpected(j.error());
  if (auto st = CheckRet("get_bot_qrcode", *j); !st) return tl::unexpected(st.error());
  return QRCode{TextField(*j, "qrcode"), TextField(*j, "qrcode_img_content")};
}

base::Result<QRStatus> Client::PollQRStatus(const base::Context& ctx, const std::string& qrcode,
                                            const std::string& poll_base_url) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  net::ClientRequest req{.url = URL(poll_base_url, "get_qrcode_status") + "?qrcode=" + net::QueryEscape(qrcode),
                         .timeout = options_.qr_status_timeout};
  auto r = http_->Do(ctx, req, kMaxAnswerBytes);
  // A login that cannot be asked right now is still waiting: only the
  // caller's end stops the polling.
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (!r || r->status < 200 || r->status > 299) return QRStatus{.status = "wait"};
  auto j = DecodeAnswer("get_qrcode_status", r->body);
  if (!j) return tl::unexpected(j.error());
  QRStatus s;
  s.status = TextField(*j, "status");
  s.redirect_host = TextField(*j, "redirect_host");
  s.bot_token = TextField(*j, "bot_token");
  s.ilink_bot_id = TextField(*j, "ilink_bot_id");
  s.baseurl = TextField(*j, "baseurl");
  s.ilink_user_id = TextField(*j, "ilink_user_id");
  return s;
}

base::Result<Json> Client::Call(const base::Context& ctx, std::string_view op, const Json& body,
                                std::chrono::milliseconds timeout, std::size_t max_answer) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  net::ClientRequest req{.method = "POST", .url = URL("", op), .timeout = timeout};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("AuthorizationType", "ilink_bot_token");
  req.header.Set("Authorization", "Bearer " + base::TrimmedCopy(options_.token));
  req.body = base::EncodeJSON(body, {.escape_html = false});
  auto r = http_->Do(ctx, req, max_answer);
  if (!r) return tl::unexpected(Scrubbed(op, r.error(), {options_.token}));
  if (r->status < 200 || r->status > 299) {
    // An error body may still say that the login has expired.
    if (auto j = base::ParseJSON(r->body); j && j->is_object() && RetOf(*j) == kSessionExpiredRet) {
      if (auto st = CheckRet(op, *j); !st) return tl::unexpected(st.error());
    }
    return base::Err("ilink {}: http status {}", op, r->status);
  }
  auto j = DecodeAnswer(op, r->body);
  if (!j) return tl::unexpected(j.error());
  if (auto st = CheckRet(op, *j); !st) return tl::unexpected(st.error());
  return j;
}

base::Result<UpdatesResponse> Client::GetUpdates(const base::Context& ctx, const std::string& cursor) {
  auto j = Call(ctx, "getupdates", {{"get_updates_buf", cursor}}, options_.updates_timeout, kMaxUpdatesBytes);
  if (!j) return tl::unexpected(j.error());
  UpdatesResponse out;
  out.get_updates_buf = TextField(*j, "get_updates_buf");
  if (const Json* msgs = base::FindField(*j, "msgs"); msgs != nullptr && msgs->is_array()) {
    for (const Json& m : *msgs) {
      auto msg = ParseMessage(m);
      if (msg) {
        out.msgs.push_back(std::move(*msg));
      } else {
        ++out.skipped;
      }
    }
  }
  return out;
}

base::Status Client::Monitor(const base::Context& ctx, const MessageHandler& handler, const MonitorOptions& options) {
  const std::shared_ptr<const base::Clock> clock = options_.clock ? options_.clock : base::SteadyClock();
  std::string cursor = options.cursor;
  std::chrono::milliseconds delay = options_.retry_first;
  while (true) {
    if (auto st = ctx.Err(); !st) return st;
    const base::Clock::TimePoint polled_at = clock->Now();
    auto r = GetUpdates(ctx, cursor);
    if (auto st = ctx.Err(); !st) return st;
    if (!r) {
      if (IsSessionExpired(r.error())) {
        if (options.on_session_expired) options.on_session_expired();
        return tl::unexpected(r.error());
      }
      if (options.on_error) options.on_error(r.error());
      if (auto st = SleepOn(*clock, ctx, delay); !st) return st;
      delay = std::min(delay * 2, options_.retry_max);
      continue;
    }
    std::vector<Message> kept_msgs;
    const std::vector<Message>* handed = &r->msgs;
    if (options.on_taken) {
      auto kept = options.on_taken(*r);
      if (!kept) {
        if (options.on_error) options.on_error(kept.error());
        if (auto st = SleepOn(*clock, ctx, delay); !st) return st;
        delay = std::min(delay * 2, options_.retry_max);
        continue;
      }
      kept_msgs = std::move(*kept);
      handed = &kept_msgs;
    }
    delay = options_.retry_first;
    if (!r->get_updates_buf.empty()) cursor = r->get_updates_buf;
    if (r->skipped > 0 && options.on_error) {
      options.on_error(base::Error(fmt::format("ilink getupdates: {} unreadable messages skipped", r->skipped)));
    }
    if (options.on_response) options.on_response(*r);
    for (const Message& m : *handed) {
      if (auto st = ctx.Err(); !st) return st;
      RememberContextToken(m.from_user_id, m.context_token);
      if (handler) handler(ctx, m);
    }
    // A peer that answers an empty poll at once (rather than holding it)
    // would otherwise be asked again and again without a pause.
    if (r->msgs.empty()) {
      const auto rest = polled_at + options_.poll_floor - clock->Now();
      if (rest > std::chrono::steady_clock::duration::zero()) {
        if (auto st = SleepOn(*clock, ctx, std::chrono::ceil<std::chrono::milliseconds>(rest)); !st) return st;
      }
    }
  }
}

base::Result<BotConfig> Client::GetConfig(const base::Context& ctx, const std::string& user_id,
                                          const std::string& context_token) {
  auto j = Call(ctx, "getconfig", {{"ilink_user_id", user_id}, {"context_token", context_token}},
                options_.request_timeout, kMaxAnswerBytes);
  if (!j) return tl::unexpected(j.error());
  return BotConfig{TextField(*j, "typing_ticket")};
}

base::Status Client::SendTyping(const base::Context& ctx, const std::string& user_id,
                                const std::string& typing_ticket, int status) {
  auto j = Call(ctx, "sendtyping", {{"ilink_user_id", user_id}, {"typing_ticket", typing_ticket}, {"status", status}},
                options_.request_timeout, kMaxAnswerBytes);
  if (!j) return tl::unexpected(j.error());
  return base::Ok();
}

namespace {

// The "sendmessage" body of one item to user_id under client_id (blank: a new random one).
Json OutgoingMessage(const std::string& user_id, const std::string& context_token, Json item,
                     std::string* client_id) {
  if (client_id->empty()) *client_id = "brindell-" + base::NewUUID();
  Json msg = {{"from_user_id", ""},   {"to_user_id", user_id}, {"client_id", *client_id}, {"message_type", 2},
              {"message_state", 2}, {"item_list", Json::array({std::move(item)})}};
  if (!context_token.empty()) msg["context_token"] = context_token;
  return {{"msg", std::move(msg)}};
}

}  // namespace

base::Result<std::string> Client::SendText(const base::Context& ctx, const std::string& user_id,
                                           const std::string& text, const std::string& context_token) {
  if (base::IsBlank(user_id)) return base::Err("ilink sendmessage: blank user id");
  std::string id = NextClientID(text);
  Json body = OutgoingMessage(base::TrimmedCopy(user_id), base::TrimmedCopy(context_token),
                              {{"type", kItemText}, {"text_item", {{"text", text}}}}, &id);
  auto j = Deliver(ctx, body);
  if (!j) return tl::unexpected(j.error());
  return id;
}

base::Result<Json> Client::Deliver(const base::Context& ctx, const Json& body) {
  const int attempts = std::max(1, options_.send_attempts);
  for (int attempt = 1;; ++attempt) {
    auto j = Call(ctx, "sendmessage", body, options_.request_timeout, kMaxAnswerBytes);
    if (j) return j;
    // Without an answer the message may stand at the platform: only the
    // same client id may go again, and nothing may say it was not sent.
    const bool unanswered = base::Is(j.error(), net::kTimeoutCode) || base::Is(j.error(), net::kConnectionClosedCode);
    if (!unanswered || ctx.Done()) return j;
    if (attempt >= attempts) {
      return tl::unexpected(base::Error(fmt::format("{} (no answer to {} attempts)", j.error().message(), attempts),
                                        std::string(kSendUnsettledCode))
                                .WithCause(j.error()));
    }
  }
}

base::Result<std::string> Client::Push(const base::Context& ctx, const std::string& user_id, const std::string& text) {
  const std::string token = ContextToken(user_id);
  if (token.empty()) return base::Err("ilink push: no context token for user {}", base::TrimSpace(user_id));
  return SendText(ctx, user_id, text, token);
}

base::Status Client::SendMediaFile(const base::Context& ctx, const std::string& user_id,
                                   const std::string& context_token, const std::string& file_name,
                                   std::string_view data, const std::string& caption) {
  if (base::IsBlank(user_id)) return base::Err("ilink uploadmedia: blank user id");
  if (data.empty()) return base::Err("ilink uploadmedia: empty file");
  if (data.size() > kMaxMediaBytes) {
    return base::Err("ilink uploadmedia: file of {} bytes exceeds {} bytes", data.size(), kMaxMediaBytes);
  }
  const bool image = IsImageFileName(file_name);
  const std::string key = NewMediaKey();
  auto cipher = EncryptMedia(key, data);
  if (!cipher) return tl::unexpected(cipher.error());
  const std::string user = base::TrimmedCopy(user_id);
  Json upload = {{"to_user_id", user},
                 {"file_name", file_name},
                 {"media_type", image ? kItemImage : kItemFile},
                 {"file_size", data.size()},
                 {"aes_key", EncodeMediaKey(key)},
                 {"data", base::Base64Encode(*cipher)}};
  auto answer = Call(ctx, "uploadmedia", upload, options_.request_timeout, kMaxAnswerBytes);
  if (!answer) return tl::unexpected(answer.error());
  MediaRef ref;
  if (const Json* media = base::FindField(*answer, "media"); media != nullptr) {
    ref.encrypt_query_param = TextField(*media, "encrypt_query_param");
  }
  if (ref.encrypt_query_param.empty()) return base::Err("ilink uploadmedia: answer names no media");
  ref.aes_key = EncodeMediaKey(key);

  if (!base::IsBlank(caption)) {
    if (auto sent = SendText(ctx, user, caption, context_token); !sent) return tl::unexpected(sent.error());
  }
  Json item = image ? Json{{"type", kItemImage}, {"image_item", {{"media", MediaJSON(ref)}}}}
                    : Json{{"type", kItemFile},
                           {"file_item",
                            {{"media", MediaJSON(ref)}, {"file_name", file_name}, {"len", std::to_string(data.size())}}}};
  // Named by the file as a text is by its words, so a reply sent again after a
  // restart carries the same message the platform already has.
  std::string id = NextClientID(std::string("\0media\n", 7) + file_name + '\n' + base::Sha256Hex(std::string(data)));
  auto sent = Deliver(ctx, OutgoingMessage(user, base::TrimmedCopy(context_token), std::move(item), &id));
  if (!sent) return tl::unexpected(sent.error());
  return base::Ok();
}

base::Result<std::string> Client::DownloadMedia(const base::Context& ctx, const MediaRef& media) {
  if (base::IsBlank(media.encrypt_query_param)) return base::Err("ilink downloadmedia: no media reference");
  auto j = Call(ctx, "downloadmedia", {{"encrypt_query_param", media.encrypt_query_param}}, options_.request_timeout,
                kMaxDownloadBytes);
  if (!j) return tl::unexpected(j.error());
  auto data = base::Base64Decode(TextField(*j, "data"));
  if (!data) return base::Err("ilink downloadmedia: undecodable data");
  if (data->size() > kMaxMediaBytes + kMediaKeyBytes) return base::Err("ilink downloadmedia: file too large");
  if (media.aes_key.empty()) return data;
  auto key = DecodeMediaKey(media.aes_key);
  if (!key) return tl::unexpected(key.error());
  return DecryptMedia(*key, *data);
}

void Client::SetReplyKey(const std::string& key) {
  std::lock_guard lock(tokens_mu_);
  reply_key_ = key;
  reply_texts_.clear();
}

std::string Client::NextClientID(std::string_view text) {
  std::lock_guard lock(tokens_mu_);
  if (reply_key_.empty()) return {};
  const std::string digest = base::Sha256Hex(std::string(text));
  const int n = ++reply_texts_[digest];
  const std::string id = base::Sha256Hex(reply_key_ + '\n' + digest + '\n' + std::to_string(n));
  return "brindell-" + id.substr(0, 32);
}

std::string Client::ContextToken(const std::string& user_id) const {
  std::lock_guard lock(tokens_mu_);
  return context_tokens_.Get(base::TrimmedCopy(user_id)).value_or("");
}

void Client::RememberContextToken(const std::string& user_id, const std::string& context_token) {
  const std::string user = base::TrimmedCopy(user_id);
  const std::string token = base::TrimmedCopy(context_token);
  if (user.empty() || token.empty()) return;
  std::lock_guard lock(tokens_mu_);
  context_tokens_.Put(user, token);
}

bool IsSendUnsettled(const base::Error& err) { return base::Is(err, kSendUnsettledCode); }

bool IsSessionExpired(const base::Error& err) { return base::Is(err, kSessionExpiredCode); }

bool IsImageFileName(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::ToLowerASCII(file_name.substr(dot + 1));
  static constexpr std::array<std::string_view, 6> kImages = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  return std::find(kImages.begin(), kImages.end(), ext) != kImages.end();
}

}  // namespace brindell::service::gateway::ilink
