// Test kit of the WeChat replies: a bot client that records every call and
// fails the calls the test names, image bytes of each format, and agent
// events as the runner streams them.
#pragma once

#include "agent/event/event.h"
#include "base/sync/channel.h"
#include "service/gateway/wechat/runtime.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::service::gateway::replytest {

// One call of the fake bot client.
struct BotCall {
  // Also the key under which FakeBot::fail looks up a failure, so both must be spelled alike.
  std::string op;  // "send_text", "push", "typing", "config", "media", "download"
  std::string user;
  // For "download" this holds the encrypt_query_param asked for. Fields an op does not use keep
  // their defaults.
  std::string text;   // text, typing ticket, file name
  std::string token;  // context token
  int status = 0;     // typing status
  std::string data;   // media bytes
};

// Every override goes through Record, which logs the call and then decides whether it fails. mu_
// guards calls_ alone, so set fail, media and ticket before other threads use the bot.
class FakeBot : public wechatMessageClient {
 public:
  // Failures by op; "download" also answers from media by encrypt_query_param.
  std::map<std::string, std::string> fail;
  std::map<std::string, std::string> media;
  std::string ticket = "ticket-1";

  // Returns a copy taken under the lock, so callers can walk it while other threads go on
  // recording.
  std::vector<BotCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<BotCall> CallsOf(const std::string& op) const {
    std::vector<BotCall> out;
    // Calls() takes the lock itself; holding mu_ here as well would deadlock, since std::mutex is
    // not recursive.
    for (const BotCall& c : Calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  // The texts that reached the user, sent or pushed, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const BotCall& c : Calls()) {
      // Both ops are picked in one pass, which keeps sent and pushed texts in their order relative
      // to each other.
      if (c.op == "send_text" || c.op == "push") out.push_back(c.text);
    }
    return out;
  }

  base::Result<std::string> DownloadMedia(const base::Context&, const ilink::MediaRef& m) override {
    // An entry in fail wins over media. Without one, an unknown key still gives an error, and the
    // call is recorded either way.
    if (auto st = Record({.op = "download", .text = m.encrypt_query_param}); !st) return tl::unexpected(st.error());
    auto it = media.find(m.encrypt_query_param);
    if (it == media.end()) return base::Err("no media {}", m.encrypt_query_param);
    return it->second;
  }
  base::Result<ilink::BotConfig> GetConfig(const base::Context&, const std::string& user,
                                           const std::string& token) override {
    if (auto st = Record({.op = "config", .user = user, .token = token}); !st) return tl::unexpected(st.error());
    return ilink::BotConfig{ticket};
  }
  base::Result<std::string> Push(const base::Context&, const std::string& user, const std::string& text) override {
    if (auto st = Record({.op = "push", .user = user, .text = text}); !st) return tl::unexpected(st.error());
    return std::string("m");
  }
  base::Status SendMediaFile(const base::Context&, const std::string& user, const std::string& token,
                             const std::string& name, std::string_view data, const std::string&) override {
    // The bytes are copied because data is only a view, which may not outlive the call. The last
    // argument is not recorded.
    return Record({.op = "media", .user = user, .text = name, .token = token, .data = std::string(data)});
  }
  base::Result<std::string> SendText(const base::Context&, const std::string& user, const std::string& text,
                                     const std::string& token) override {
    if (auto st = Record({.op = "send_text", .user = user, .text = text, .token = token}); !st) {
      return tl::unexpected(st.error());
    }
    return std::string("m");
  }
  base::Status SendTyping(const base::Context&, const std::string& user, const std::string& ticket_,
                          int status) override {
    // The ticket is recorded as text; the parameter's trailing underscore keeps it apart from the
    // member ticket.
    return Record({.op = "typing", .user = user, .text = ticket_, .status = status});
  }

 private:
  base::Status Record(BotCall c) {
    std::lock_guard lock(mu_);
    // Copied before c is moved into calls_, as c.op can't be relied on after the move.
    const std::string op = c.op;
    // Logged before the failure check, so failed calls show up in Calls(), CallsOf() and Texts()
    // too.
    calls_.push_back(std::move(c));
    // The text goes in as an argument, so braces in it are not read as format fields. The entry
    // stays, and every later call of this op fails as well.
    if (auto it = fail.find(op); it != fail.end()) return base::Err("{}", it->second);
    return base::Ok();
  }

  // mutable because the const Calls() has to lock it.
  mutable std::mutex mu_;
  std::vector<BotCall> calls_;
};

// Image files of each format, padded to size bytes.
inline std::string PNG(std::size_t size = 64) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // A size below 8 is raised to 8 so that the signature is never cut: PNG(3) has 8 bytes. Past the
  // signature there is only filler, so nothing can decode it as a picture.
  s.resize(std::max<std::size_t>(size, 8), 'p');
  return s;
}
inline std::string JPEG(std::size_t size = 64) {
  std::string s("\xff\xd8\xff\xe0", 4);
  s.resize(std::max<std::size_t>(size, 4), 'j');
  return s;
}
inline std::string WEBP(std::size_t size = 64) {
  // The explicit length 4 keeps the zero bytes; built from the bare literal, the string would end
  // at the first of them. The header takes 4 + 4 + 8 = 16 bytes, the least this returns.
  std::string s = std::string("RIFF", 4) + std::string("\x10\x00\x00\x00", 4) + "WEBPVP8 ";
  s.resize(std::max<std::size_t>(size, s.size()), 'w');
  return s;
}

// A streamed chunk, a whole answer, a tool's result and a failed response.
inline agent::event::Event Chunk(const std::string& text) {
  agent::model::Response r;
  r.object = std::string(agent::model::kObjectChatCompletionChunk);
  r.is_partial = true;
  // A chunk carries its text in delta and a whole answer in message, so a reader has to look at
  // the right one for each kind.
  r.choices.push_back({.delta = agent::model::Message::Assistant(text)});
  return agent::event::New("inv", "wechat-companion", std::move(r));
}
inline agent::event::Event Whole(const std::string& text) {
  agent::model::Response r;
  r.object = std::string(agent::model::kObjectChatCompletion);
  r.done = true;
  r.choices.push_back({.message = agent::model::Message::Assistant(text)});
  return agent::event::New("inv", "wechat-companion", std::move(r));
}
inline agent::event::Event ToolResult(const std::string& tool, const std::string& content) {
  agent::model::Response r;
  r.object = "tool.response";
  // Like a whole answer, a tool's result sits in message; the role, the object and tool_name set
  // it apart. The id is the same for every result.
  agent::model::Message m{.role = "tool", .content = content, .tool_id = "call-1", .tool_name = tool};
  r.choices.push_back({.message = m});
  return agent::event::New("inv", "wechat-companion", std::move(r));
}
// message is the text the reader hands back in the reply's Status.
inline agent::event::Event Failed(const std::string& message) {
  return agent::event::NewError("inv", "wechat-companion", "api_error", message);
}
// Takes the whole run up front, so a test fixes the order of events without a runner.
inline base::Stream<agent::event::Event> Events(std::vector<agent::event::Event> evs) {
  return base::Stream<agent::event::Event>::Of(std::move(evs));
}

}  // namespace brindell::service::gateway::replytest
