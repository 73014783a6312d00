// fake-mcp-server: a small MCP server for the MCP client's tests.
//
//   fake-mcp-server stdio                 JSON-RPC lines on stdin/stdout
//   fake-mcp-server http [--sse-replies]  streamable HTTP at /mcp and the older
//                                         SSE transport at /sse, on a free
//                                         loopback port printed as "listening <port>"
//   ... --browser [--log FILE]            offers the browser tools below instead,
//                                         appending each call to FILE as a JSON line
//
// It is strict where clients go wrong: requests before
// "notifications/initialized" are refused, HTTP requests must name their
// session and accept both JSON and event streams, and tools/list hands out
// its tools three at a time behind cursors. Tools:
//   echo {text}        the text back
//   add {a, b}         the sum as text
//   gather {count}     waits (up to 10 s) until count gather calls are in
//                      flight together, so it only succeeds for concurrent calls
//   fail               a result flagged isError
//   drop_connection    stdio: exits after answering; http: forgets every session
//   header {name}      the value of that HTTP request header
//   env {name}         the value of that environment variable
// With --browser it offers Playwright MCP's browser_* tools instead (those a
// browser driver lets through, and browser_cookies and browser_run_code,
// which it does not); each answers with its arguments as JSON text.
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "net/http/router.h"
#include "toolserve/serve.h"

#include <atomic>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using brindell::base::Json;

constexpr std::size_t kPageSize = 3;

bool browser_tools = false;
std::string call_log;  // with --log: every browser tool call, one {"name", "arguments"} line each
std::mutex call_log_mu;

void LogCall(const std::string& name, const Json& args) {
  if (call_log.empty()) return;
  std::lock_guard lock(call_log_mu);
  if (FILE* f = std::fopen(call_log.c_str(), "a")) {
    std::fprintf(f, "%s\n", Json{{"name", name}, {"arguments", args}}.dump().c_str());
    std::fclose(f);
  }
}

const std::vector<std::string>& BrowserToolNames() {
  static const std::vector<std::string> names{
      "browser_click",         "browser_close",       "browser_console_messages", "browser_drag",
      "browser_evaluate",      "browser_fill_form",   "browser_file_upload",      "browser_handle_dialog",
      "browser_hover",         "browser_install",     "browser_navigate",         "browser_pdf_save",
      "browser_press_key",     "browser_resize",      "browser_scroll_into_view", "browser_take_screenshot",
      "browser_select_option", "browser_snapshot",    "browser_tabs",             "browser_type",
      "browser_wait_for",      "browser_cookies",     "browser_run_code",
  };
  return names;
}

Json ToolList() {
  if (browser_tools) {
    Json list = Json::array();
    for (const auto& name : BrowserToolNames()) {
      list.push_back({{"name", name},
                      {"description", "Answers with its arguments."},
                      {"inputSchema", {{"type", "object"}, {"additionalProperties", true}}}});
    }
    return list;
  }
  auto obj = [](std::initializer_list<std::pair<const char*, const char*>> props) {
    Json p = Json::object();
    Json required = Json::array();
    for (const auto& [name, type] : props) {
      p[name] = {{"type", type}};
      required.push_back(name);
    }
    return Json{{"type", "object"}, {"properties", p}, {"required", required}};
  };
  return Json::array({
      {{"name", "echo"}, {"description", "Echoes the text."}, {"inputSchema", obj({{"text", "string"}})}},
      {{"name", "add"}, {"description", "Adds two numbers."}, {"inputSchema", obj({{"a", "number"}, {"b", "number"}})}},
      {{"name", "gather"}, {"description", "Returns once count calls are in flight."},
       {"inputSchema", obj({{"count", "integer"}})}},
      {{"name", "fail"}, {"description", "Always fails."}, {"inputSchema", obj({})}},
      {{"name", "drop_connection"}, {"description", "Ends the connection after answering."},
       {"inputSchema", obj({})}},
      {{"name", "header"}, {"description", "Returns an HTTP request header."}, {"inputSchema", obj({{"name", "string"}})}},
      {{"name", "env"}, {"description", "Returns an environment variable."}, {"inputSchema", obj({{"name", "string"}})}},
  });
}

Json Text(const std::string& text, bool error = false) {
  Json r{{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (error) r["isError"] = true;
  return r;
}

Json ErrorReply(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Calls of "gather" wait here for their round to fill.
struct Gather {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  int round = 0;

  bool Join(int count) {
    std::unique_lock lock(mu);
    int my_round = round;
    if (++waiting >= count) {
      waiting = 0;
      ++round;
      cv.notify_all();
      return true;
    }
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return round != my_round; })) return true;
    --waiting;
    return false;
  }
} gather;

struct Session {
  bool initialized = false;
  std::string version;
};

// What one tools/call needs to know about where it came from.
struct CallEnv {
  const brindell::net::Header* header = nullptr;
  std::function<void()> drop;  // what drop_connection does after answering
};

Json CallTool(const Json& params, const CallEnv& env, bool* drop_after) {
  std::string name = brindell::base::GetString(params, "name").value_or("");
  Json args = params.contains("arguments") ? params["arguments"] : Json::object();
  if (browser_tools) {
    const auto& names = BrowserToolNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) return Json();
    LogCall(name, args);
    return Text(args.dump());
  }
  if (name == "echo") return Text(brindell::base::GetString(args, "text").value_or(""));
  if (name == "add") {
    double sum = brindell::base::GetNumber(args, "a").value_or(0) + brindell::base::GetNumber(args, "b").value_or(0);
    return Text(brindell::base::FormatFloat(sum));
  }
  if (name == "gather") {
    int count = static_cast<int>(brindell::base::GetInt(args, "count").value_or(2));
    if (gather.Join(count)) return Text("gathered " + std::to_string(count));
    return Text("the other calls never arrived", true);
  }
  if (name == "fail") return Text("tool failed on purpose", true);
  if (name == "drop_connection") {
    *drop_after = true;
    return Text("dropping");
  }
  if (name == "header") {
    return Text(env.header ? env.header->Get(brindell::base::GetString(args, "name").value_or("")) : "");
  }
  if (name == "env") {
    const char* v = std::getenv(brindell::base::GetString(args, "name").value_or("").c_str());
    return Text(v ? v : "");
  }
  return Json();  // unknown
}

// The answer to one message, or null for notifications and answers.
Json Handle(const Json& msg, Session& s, const CallEnv& env, bool* drop_after) {
  if (!msg.is_object() || !msg.contains("method")) return Json();
  std::string method = msg["method"];
  if (!msg.contains("id")) {
    if (method == "notifications/initialized") s.initialized = true;
    return Json();
  }
  const Json& id = msg["id"];
  Json params = msg.contains("params") ? msg["params"] : Json::object();
  Json reply{{"jsonrpc", "2.0"}, {"id", id}};
  if (method == "initialize") {
    std::string asked = brindell::base::GetString(params, "protocolVersion").value_or("");
    s.version = (asked == "2025-06-18" || asked == "2025-03-26" || asked == "2024-11-05") ? asked : "2025-06-18";
    reply["result"] = {{"protocolVersion", s.version},
                       {"capabilities", {{"tools", {{"listChanged", false}}}}},
                       {"serverInfo", {{"name", "fake-mcp-server"}, {"version", "1.0.0"}}}};
    return reply;
  }
  if (method == "ping") {
    reply["result"] = Json::object();
    return reply;
  }
  if (!s.initialized) return ErrorReply(id, -32002, "server not initialized");
  if (method == "tools/list") {
    Json all = ToolList();
    std::size_t start = 0;
    if (auto c = brindell::base::GetString(params, "cursor")) {
      if (!brindell::base::HasPrefix(*c, "page-")) return ErrorReply(id, -32602, "bad cursor");
      start = std::stoul(c->substr(5));
    }
    Json page = Json::array();
    for (std::size_t i = start; i < all.size() && i < start + kPageSize; ++i) page.push_back(all[i]);
    reply["result"] = {{"tools", page}};
    if (start + kPageSize < all.size()) reply["result"]["nextCursor"] = "page-" + std::to_string(start + kPageSize);
    return reply;
  }
  if (method == "tools/call") {
    Json result = CallTool(params, env, drop_after);
    if (result.is_null()) return ErrorReply(id, -32602, "unknown tool");
    reply["result"] = std::move(result);
    return reply;
  }
  return ErrorReply(id, -32601, "method not found");
}

int RunStdio() {
  std::mutex out_mu;
  auto write = [&](const Json& m) {
    std::lock_guard lock(out_mu);
    std::cout << m.dump() << "\n" << std::flush;
  };
  Session session;
  std::mutex session_mu;
  // Set before the answer to drop_connection is written: what the client
  // sends once it has that answer is never served, however late the exit
  // comes on a busy machine.
  std::atomic<bool> dropping{false};
  std::string line;
  while (std::getline(std::cin, line)) {
    if (dropping) break;
    if (brindell::base::TrimSpace(line).empty()) continue;
    auto msg = brindell::base::ParseJSON(line);
    if (!msg) {
      write(ErrorReply(nullptr, -32700, "parse error"));
      continue;
    }
    bool is_call = msg->is_object() && msg->value("method", "") == "tools/call";
    auto serve = [&, m = *msg] {
      bool drop = false;
      Json reply;
      {
        std::unique_lock lock(session_mu, std::defer_lock);
        if (m.value("method", "") != "tools/call") lock.lock();
        Session& s = session;
        if (dropping) return;
        reply = Handle(m, s, CallEnv{}, &drop);
      }
      if (drop) dropping = true;
      if (dropping && !drop) return;
      if (!reply.is_null()) write(reply);
      if (drop) std::_Exit(0);
    };
    if (is_call) {
      std::thread(serve).detach();  // calls run at once, as a real server's may
    } else {
      serve();
    }
  }
  return 0;
}

struct HttpState {
  std::mutex mu;
  std::map<std::string, Session> sessions;
  int next = 1;
  // Queues of the older SSE transport's streams, by session.
  std::map<std::string, std::shared_ptr<std::deque<Json>>> queues;
  std::set<std::string> dropping;  // SSE streams that end once their queue is sent
  std::condition_variable cv;
};

bool AcceptsBoth(const brindell::net::Request& r) {
  std::string accept = r.header.Get("Accept");
  return accept.find("application/json") != std::string::npos && accept.find("text/event-stream") != std::string::npos;
}

int RunHTTP(bool sse_replies) {
  using namespace brindell;
  HttpState state;
  net::Router router;
  router.POST("/mcp", [&](net::ResponseWriter& w, net::Request& r) {
    if (!AcceptsBoth(r)) return net::WriteText(w, 406, "must accept application/json and text/event-stream");
    auto body = r.ReadBody(1 << 20);
    auto msg = body ? base::ParseJSON(*body) : base::Result<Json>(tl::unexpected(body.error()));
    if (!msg) return net::WriteJSON(w, 400, ErrorReply(nullptr, -32700, "parse error"));
    std::string sid = r.header.Get("Mcp-Session-Id");
    bool init = msg->is_object() && msg->value("method", "") == "initialize";
    Session copy;
    {
      std::lock_guard lock(state.mu);
      if (init) {
        sid = "session-" + std::to_string(state.next++);
        state.sessions[sid] = Session{};
      } else if (sid.empty()) {
        return net::WriteText(w, 400, "missing Mcp-Session-Id");
      } else if (!state.sessions.count(sid)) {
        return net::WriteText(w, 404, "unknown session");
      }
      std::string version = r.header.Get("MCP-Protocol-Version");
      const Session& s = state.sessions[sid];
      if (!init && !version.empty() && version != s.version) return net::WriteText(w, 400, "protocol version mismatch");
      copy = s;
    }
    bool drop = false;
    Json reply = Handle(*msg, copy, CallEnv{.header = &r.header}, &drop);
    {
      std::lock_guard lock(state.mu);
      if (auto it = state.sessions.find(sid); it != state.sessions.end()) {
        it->second.initialized = it->second.initialized || copy.initialized;
        if (init) it->second.version = copy.version;
      }
      if (drop) state.sessions.clear();
    }
    w.Headers().Set("Mcp-Session-Id", sid);
    if (reply.is_null()) {
      w.WriteHeader(202);
      return;
    }
    if (sse_replies) {
      net::PrepareSSE(w);
      (void)net::WriteSSE(w, "message", reply.dump());
      return;
    }
    net::WriteJSON(w, 200, reply);
  });
  router.DELETE("/mcp", [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(state.mu);
    state.sessions.erase(r.header.Get("Mcp-Session-Id"));
    net::WriteText(w, 200, "");
  });
  router.GET("/sse", [&](net::ResponseWriter& w, net::Request& r) {
    std::string sid;
    auto queue = std::make_shared<std::deque<Json>>();
    {
      std::lock_guard lock(state.mu);
      sid = "sse-" + std::to_string(state.next++);
      state.sessions[sid] = Session{};
      state.queues[sid] = queue;
    }
    net::PrepareSSE(w);
    if (!net::WriteSSE(w, "endpoint", "/messages?sessionId=" + sid)) return;
    std::unique_lock lock(state.mu);
    while (!r.ctx.Done() && state.queues.count(sid)) {
      if (queue->empty()) {
        if (state.dropping.count(sid)) break;
        state.cv.wait_for(lock, std::chrono::milliseconds(50));
        continue;
      }
      Json m = std::move(queue->front());
      queue->pop_front();
      lock.unlock();
      bool ok = static_cast<bool>(net::WriteSSE(w, "message", m.dump()));
      lock.lock();
      if (!ok) break;
    }
    state.queues.erase(sid);
    state.sessions.erase(sid);
    state.dropping.erase(sid);
  });
  router.POST("/messages", [&](net::ResponseWriter& w, net::Request& r) {
    std::string sid = r.Query("sessionId");
    auto body = r.ReadBody(1 << 20);
    auto msg = body ? base::ParseJSON(*body) : base::Result<Json>(tl::unexpected(body.error()));
    if (!msg) return net::WriteText(w, 400, "parse error");
    Session copy;
    {
      std::lock_guard lock(state.mu);
      if (!state.sessions.count(sid) || !state.queues.count(sid)) return net::WriteText(w, 404, "unknown session");
      copy = state.sessions[sid];
    }
    net::WriteText(w, 202, "Accepted");
    bool drop = false;
    Json reply = Handle(*msg, copy, CallEnv{.header = &r.header}, &drop);
    std::lock_guard lock(state.mu);
    if (auto it = state.sessions.find(sid); it != state.sessions.end()) it->second = copy;
    if (auto q = state.queues.find(sid); q != state.queues.end() && !reply.is_null()) q->second->push_back(reply);
    if (drop) {
      for (const auto& [id, q] : state.queues) state.dropping.insert(id);
      state.sessions.clear();
    }
    state.cv.notify_all();
  });

  return brindell::toolserve::ServeOnLoopbackUntilStopped(router.AsHandler());
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  bool sse_replies = false;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    sse_replies = sse_replies || flag == "--sse-replies";
    browser_tools = browser_tools || flag == "--browser";
    if (flag == "--log" && i + 1 < argc) call_log = argv[++i];
  }
  if (mode == "stdio") return RunStdio();
  if (mode == "http") return RunHTTP(sse_replies);
  std::fprintf(stderr, "usage: fake-mcp-server stdio | http [--sse-replies] [--browser [--log FILE]]\n");
  return 2;
}
