// fake-ilink-server: the WeChat iLink bot API as the gateway's bot client
// speaks it (service/gateway/ilink/client.h), on a free loopback port
// printed as "listening <port>", with a control API for the tests.
//
// The bot calls accept only "Authorization: Bearer <token>" with the token
// set under /_fake/token ("bot-token" at first); others get 401.
//
// Control:
//   PUT  /_fake/qrcode    {"qrcode", "qrcode_img_content"}: the next logins'
//                         answer (the QR code string gets "-<n>" appended
//                         while "numbered" is true, as at first);
//                         {"http_status": n} fails them
//   PUT  /_fake/qr_status {"qrcode": q (blank: any), "steps": [step]}: what the
//                         status polls of q answer, one step each, the last
//                         one repeated. A step is the answer object itself,
//                         or {"hang": true} (no answer until the client
//                         leaves), {"http_status": n}, {"raw": "text"}
//   POST /_fake/messages  {"msgs": [message]}: queued for the update poll.
//                         Each answer's cursor ("cursor-<n>") names how far
//                         the queue was handed out; a poll from a cursor gets
//                         what follows it, and one from an empty or unknown
//                         cursor what follows the last cursor a poll came
//                         back with, so what was handed out to a client that
//                         never polled again is handed out once more
//   POST /_fake/media     {"data": Base64, "encrypt": true}: a stored file;
//                         answers {"media": {"encrypt_query_param", "aes_key"}}
//                         ("aes_key" only when encrypted)
//   PUT  /_fake/token     {"token"}
//   PUT  /_fake/drop      {"count": n}: the next n update polls lose their
//                         connection (a TCP reset, no answer)
//   PUT  /_fake/expire    {"field": "ret" | "errcode"}: every update poll
//                         answers -14 from now on; DELETE ends that
//   PUT  /_fake/hold      {"ms": n}: how long an update poll waits for
//                         messages (25000 at first)
//   PUT  /_fake/send_fail {"context_token": t}: sendmessage within the turn
//                         of t answers ret -2 (blank: none fails)
//   PUT  /_fake/send_hold {"on": bool}: while on, sendmessage waits before it
//                         takes the message (even once its client has gone:
//                         the request had arrived whole)
//   GET  /_fake/calls     {"requests": [{"path", "query", "host", "authorization"}],
//                          "cursors", "sent", "typing", "config", "uploads",
//                          "handed": [{"message_id", "cursor"}], "resent",
//                          "held"} (uploads with the decrypted file as
//                         "data"; a message sent again under a client id
//                         already taken is not taken twice, it goes to
//                         "resent"; "held": sendmessage calls waiting)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <set>
#include <vector>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/text/json.h"
#include "net/http/hijack.h"
#include "net/http/http.h"
#include "net/http/router.h"
#include "service/gateway/ilink/media.h"
#include "toolserve/serve.h"

namespace {

namespace base = brindell::base;
namespace net = brindell::net;
namespace ilink = brindell::service::gateway::ilink;
using base::Json;

// The "ret" of an expired bot login.
constexpr int kExpiredRet = -14;

class Fake {
 public:
  std::mutex mu;  // guards everything below
  std::condition_variable_any queued;
  Json requests = Json::array();
  Json cursors = Json::array();
  Json sent = Json::array();
  Json typing = Json::array();
  Json config = Json::array();
  Json uploads = Json::array();
  std::vector<Json> inbound;                     // every message queued, in order
  std::map<std::string, std::size_t> cursor_at;  // cursor -> how far it had handed out
  std::size_t acked = 0;                         // how far the last known cursor polled from had
  Json handed = Json::array();
  Json resent = Json::array();
  std::set<std::string> client_ids;
  bool send_hold = false;
  int held = 0;
  std::condition_variable_any released;
  std::map<std::string, std::deque<Json>> qr_steps;  // "" for any QR code
  Json qrcode_answer = {{"qrcode", "qr-login"}, {"qrcode_img_content", "https://login.ilink.invalid/q/qr-login"}};
  bool qrcode_numbered = true;
  int qrcode_count = 0;
  int qrcode_http_status = 0;
  std::string token = "bot-token";
  int drops = 0;
  std::string expire_field;
  int hold_ms = 25000;
  std::string send_fail_token;
  int cursor_count = 0;
  int media_count = 0;
  std::map<std::string, std::string> media;  // encrypt_query_param -> stored bytes

  void Record(const net::Request& r) {
    std::lock_guard lock(mu);
    requests.push_back({{"path", r.path},
                        {"query", r.raw_query},
                        {"host", r.host},
                        {"authorization", r.header.Get("Authorization")}});
  }
};

base::Result<Json> BodyObject(net::Request& r) {
  auto body = r.ReadBody(64u << 20);
  if (!body) return tl::unexpected(body.error());
  auto j = base::ParseJSON(*body);
  if (!j || !j->is_object()) return base::Err("want a JSON object");
  return std::move(*j);
}

void Answer(net::ResponseWriter& w, const Json& j) { net::WriteJSON(w, 200, j); }

// The bot call's body, or an answer already written (bad token or body).
std::optional<Json> BotCall(Fake& fake, net::ResponseWriter& w, net::Request& r) {
  fake.Record(r);
  std::string want;
  {
    std::lock_guard lock(fake.mu);
    want = "Bearer " + fake.token;
  }
  if (r.header.Get("Authorization") != want) {
    net::WriteJSON(w, 401, {{"ret", -1}, {"errmsg", "unauthorized"}});
    return std::nullopt;
  }
  auto body = BodyObject(r);
  if (!body) {
    net::WriteJSON(w, 400, {{"ret", -1}, {"errmsg", body.error().message()}});
    return std::nullopt;
  }
  return std::move(*body);
}

void GetUpdates(Fake& fake, net::ResponseWriter& w, net::Request& r) {
  auto body = BotCall(fake, w, r);
  if (!body) return;
  // Wakes the wait below when the client leaves. Registered before the lock
  // is taken: on an ended context it runs at once, on this thread.
  const std::uint64_t id = r.ctx.OnDone([&fake] {
    std::lock_guard l(fake.mu);
    fake.queued.notify_all();
  });
  struct Forget {
    net::Request& r;
    std::uint64_t id;
    ~Forget() {
      if (id != 0) r.ctx.RemoveCallback(id);
    }
  } forget{r, id};
  std::unique_lock lock(fake.mu);
  const std::string from = base::GetString(*body, "get_updates_buf").value_or("");
  fake.cursors.push_back(from);
  std::size_t pos = fake.acked;
  if (auto known = fake.cursor_at.find(from); known != fake.cursor_at.end()) {
    pos = known->second;
    fake.acked = std::max(fake.acked, pos);
  }
  if (fake.drops > 0) {
    --fake.drops;
    lock.unlock();
    net::AbortConnection(r);
    return;
  }
  if (!fake.expire_field.empty()) {
    const Json answer = {{fake.expire_field, kExpiredRet}, {"errmsg", "session expired"}};
    lock.unlock();
    return Answer(w, answer);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fake.hold_ms);
  fake.queued.wait_until(lock, until, [&] { return fake.inbound.size() > pos || r.ctx.Done(); });
  // A client that left gets nothing: its messages stay for the next poll.
  if (r.ctx.Done()) return;
  Json msgs = Json::array();
  const std::string cursor = "cursor-" + std::to_string(++fake.cursor_count);
  while (pos < fake.inbound.size() && msgs.size() < 10) {
    msgs.push_back(fake.inbound[pos++]);
    fake.handed.push_back({{"message_id", msgs.back().value("message_id", Json())}, {"cursor", cursor}});
  }
  fake.cursor_at[cursor] = pos;
  const Json answer = {{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", cursor}};
  lock.unlock();
  Answer(w, answer);
}

void QRStatus(Fake& fake, net::ResponseWriter& w, net::Request& r) {
  fake.Record(r);
  const std::string qrcode = r.Query("qrcode");
  Json step = {{"status", "wait"}};
  {
    std::lock_guard lock(fake.mu);
    auto it = fake.qr_steps.find(qrcode);
    if (it == fake.qr_steps.end()) it = fake.qr_steps.find("");
    if (it != fake.qr_steps.end() && !it->second.empty()) {
      step = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  if (base::GetBool(step, "hang").value_or(false)) {
    (void)r.ctx.WaitFor(std::chrono::seconds(120));
    return;
  }
  if (auto status = base::GetInt(step, "http_status")) {
    return net::WriteJSON(w, static_cast<int>(*status), {{"errmsg", "scripted failure"}});
  }
  if (auto raw = base::GetString(step, "raw")) return net::WriteBody(w, 200, "application/json", *raw);
  Answer(w, step);
}

void Control(net::Router& router, Fake& fake) {
  auto handle = [&router, &fake](const char* method, const char* path,
                                 std::function<Json(Fake&, const Json&)> fn) {
    router.Handle(method, path, [&fake, fn](net::ResponseWriter& w, net::Request& r) {
      Json body = Json::object();
      if (r.method != "GET" && r.method != "DELETE") {
        auto j = BodyObject(r);
        if (!j) return net::WriteText(w, 400, j.error().message());
        body = std::move(*j);
      }
      Json answer = fn(fake, body);
      net::WriteJSON(w, 200, answer);
    });
  };
  handle("PUT", "/_fake/qrcode", [](Fake& f, const Json& b) {
    std::lock_guard lock(f.mu);
    f.qrcode_http_status = static_cast<int>(base::GetInt(b, "http_status").value_or(0));
    if (auto q = base::GetString(b, "qrcode")) f.qrcode_answer["qrcode"] = *q;
    if (auto img = base::GetString(b, "qrcode_img_content")) f.qrcode_answer["qrcode_img_content"] = *img;
    f.qrcode_numbered = base::GetBool(b, "numbered").value_or(f.qrcode_numbered);
    return Json{{"ok", true}};
  });
  handle("PUT", "/_fake/qr_status", [](Fake& f, const Json& b) {
    std::deque<Json> steps;
    if (const Json* s = base::FindField(b, "steps"); s != nullptr && s->is_array()) {
      for (const Json& step : *s) steps.push_back(step);
    }
    std::lock_guard lock(f.mu);
    f.qr_steps[base::GetString(b, "qrcode").value_or("")] = std::move(steps);
    return Json{{"ok", true}};
  });
  handle("POST", "/_fake/messages", [](Fake& f, const Json& b) {
    std::lock_guard lock(f.mu);
    if (const Json* msgs = base::FindField(b, "msgs"); msgs != nullptr && msgs->is_array()) {
      for (const Json& m : *msgs) f.inbound.push_back(m);
    }
    f.queued.notify_all();
    return Json{{"ok", true}};
  });
  handle("POST", "/_fake/media", [](Fake& f, const Json& b) {
    auto plain = base::Base64Decode(base::GetString(b, "data").value_or(""));
    if (!plain) return Json{{"error", "data is no Base64"}};
    Json media = Json::object();
    std::string stored = *plain;
    if (base::GetBool(b, "encrypt").value_or(true)) {
      const std::string key = ilink::NewMediaKey();
      auto cipher = ilink::EncryptMedia(key, *plain);
      if (!cipher) return Json{{"error", cipher.error().message()}};
      stored = std::move(*cipher);
      media["aes_key"] = ilink::EncodeMediaKey(key);
    }
    std::lock_guard lock(f.mu);
    const std::string param = "inbound-media-" + std::to_string(++f.media_count);
    f.media[param] = std::move(stored);
    media["encrypt_query_param"] = param;
    return Json{{"media", media}};
  });
  handle("PUT", "/_fake/token", [](Fake& f, const Json& b) {
    std::lock_guard lock(f.mu);
    f.token = base::GetString(b, "token").value_or("");
    return Json{{"ok", true}};
  });
  handle("PUT", "/_fake/drop", [](Fake& f, const Json& b) {
    std::lock_guard lock(f.mu);
    f.drops = static_cast<int>(base::GetInt(b, "count").value_or(1));
    return Json{{"ok", true}};
  });
  handle("PUT", "/_fake/expire", [](Fake& f, const Json& b) {
    std::lock_guard lock(f.mu);
    f.expire_field = base::GetString(b, "field").value_or("ret");
    f.queued.notify_all();
    return Json{{"ok", true}};
  });
  handle("DELETE", "/_fake/expire", [](Fake& f, const Json&) {
    std::lock_guard lock(f.mu);
    f.expire_field.clear();
    return Json{{"ok", true}};
  });
  handle("PUT", "/_fake/hold", [](Fake& f, const Json& b) {
    std::lock_guard lock(f.mu);
    f.hold_ms = static_cast<int>(std::max<std::int64_t>(0, base::GetInt(b, "ms").value_or(0)));
    return Json{{"ok", true}};
  });
  handle("PUT", "/_fake/send_fail", [](Fake& f, const Json& b) {
    std::lock_guard lock(f.mu);
    f.send_fail_token = base::GetString(b, "context_token").value_or("");
    return Json{{"ok", true}};
  });
  handle("PUT", "/_fake/send_hold", [](Fake& f, const Json& b) {
    std::lock_guard lock(f.mu);
    f.send_hold = base::GetBool(b, "on").value_or(false);
    f.released.notify_all();
    return Json{{"ok", true}};
  });
  handle("GET", "/_fake/calls", [](Fake& f, const Json&) {
    std::lock_guard lock(f.mu);
    return Json{{"requests", f.requests}, {"cursors", f.cursors}, {"sent", f.sent},     {"typing", f.typing},
                {"config", f.config},     {"uploads", f.uploads}, {"handed", f.handed}, {"resent", f.resent},
                {"held", f.held}};
  });
}

void BotAPI(net::Router& router, Fake& fake) {
  router.Handle("GET", "/ilink/bot/get_bot_qrcode", [&fake](net::ResponseWriter& w, net::Request& r) {
    fake.Record(r);
    std::unique_lock lock(fake.mu);
    if (fake.qrcode_http_status != 0) {
      const int status = fake.qrcode_http_status;
      lock.unlock();
      return net::WriteJSON(w, status, {{"errmsg", "scripted failure"}});
    }
    Json answer = fake.qrcode_answer;
    ++fake.qrcode_count;
    if (fake.qrcode_numbered) {
      answer["qrcode"] = answer["qrcode"].get<std::string>() + "-" + std::to_string(fake.qrcode_count);
    }
    answer["ret"] = 0;
    lock.unlock();
    Answer(w, answer);
  });
  router.Handle("GET", "/ilink/bot/get_qrcode_status",
                [&fake](net::ResponseWriter& w, net::Request& r) { QRStatus(fake, w, r); });
  router.Handle("POST", "/ilink/bot/getupdates",
                [&fake](net::ResponseWriter& w, net::Request& r) { GetUpdates(fake, w, r); });
  router.Handle("POST", "/ilink/bot/getconfig", [&fake](net::ResponseWriter& w, net::Request& r) {
    auto body = BotCall(fake, w, r);
    if (!body) return;
    const std::string user = base::GetString(*body, "ilink_user_id").value_or("");
    {
      std::lock_guard lock(fake.mu);
      fake.config.push_back(*body);
    }
    Answer(w, {{"ret", 0}, {"typing_ticket", "ticket-for-" + user}});
  });
  router.Handle("POST", "/ilink/bot/sendtyping", [&fake](net::ResponseWriter& w, net::Request& r) {
    auto body = BotCall(fake, w, r);
    if (!body) return;
    {
      std::lock_guard lock(fake.mu);
      fake.typing.push_back(*body);
    }
    Answer(w, {{"ret", 0}});
  });
  router.Handle("POST", "/ilink/bot/sendmessage", [&fake](net::ResponseWriter& w, net::Request& r) {
    auto body = BotCall(fake, w, r);
    if (!body) return;
    const Json* msg = base::FindField(*body, "msg");
    if (msg == nullptr || !msg->is_object() || base::GetString(*msg, "to_user_id").value_or("").empty()) {
      return Answer(w, {{"ret", -2}, {"errmsg", "msg.to_user_id missing"}});
    }
    {
      std::unique_lock lock(fake.mu);
      ++fake.held;
      fake.released.wait(lock, [&] { return !fake.send_hold; });
      --fake.held;
      const std::string turn = base::GetString(*msg, "context_token").value_or("");
      if (!fake.send_fail_token.empty() && turn == fake.send_fail_token) {
        lock.unlock();
        return Answer(w, {{"ret", -2}, {"errmsg", "scripted send failure"}});
      }
      const std::string client_id = base::GetString(*msg, "client_id").value_or("");
      if (!client_id.empty() && !fake.client_ids.insert(client_id).second) {
        fake.resent.push_back(*msg);
      } else {
        fake.sent.push_back(*msg);
      }
    }
    Answer(w, {{"ret", 0}});
  });
  router.Handle("POST", "/ilink/bot/uploadmedia", [&fake](net::ResponseWriter& w, net::Request& r) {
    auto body = BotCall(fake, w, r);
    if (!body) return;
    auto key = ilink::DecodeMediaKey(base::GetString(*body, "aes_key").value_or(""));
    auto cipher = base::Base64Decode(base::GetString(*body, "data").value_or(""));
    if (!key || !cipher) return Answer(w, {{"ret", -2}, {"errmsg", "bad aes_key or data"}});
    auto plain = ilink::DecryptMedia(*key, *cipher);
    if (!plain) return Answer(w, {{"ret", -2}, {"errmsg", "data does not decrypt"}});
    Json record = *body;
    record.erase("aes_key");
    record["data"] = base::Base64Encode(*plain);
    std::lock_guard lock(fake.mu);
    const std::string param = "upload-" + std::to_string(++fake.media_count);
    fake.media[param] = std::move(*cipher);
    record["encrypt_query_param"] = param;
    fake.uploads.push_back(std::move(record));
    Answer(w, {{"ret", 0}, {"media", {{"encrypt_query_param", param}}}});
  });
  router.Handle("POST", "/ilink/bot/downloadmedia", [&fake](net::ResponseWriter& w, net::Request& r) {
    auto body = BotCall(fake, w, r);
    if (!body) return;
    const std::string param = base::GetString(*body, "encrypt_query_param").value_or("");
    std::unique_lock lock(fake.mu);
    auto it = fake.media.find(param);
    if (it == fake.media.end()) {
      lock.unlock();
      return Answer(w, {{"ret", -3}, {"errmsg", "media not found"}});
    }
    const Json answer = {{"ret", 0}, {"data", base::Base64Encode(it->second)}};
    lock.unlock();
    Answer(w, answer);
  });
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: fake-ilink-server\n");
    return 2;
  }
  Fake fake;
  net::Router router;
  BotAPI(router, fake);
  Control(router, fake);
  return brindell::toolserve::ServeOnLoopbackUntilStopped(router.AsHandler());
}
