// fake-npu-server: speaks the NPU server's HTTP protocol on --host/--port
// without an NPU, for the NPU runtime's tests. It holds the models it was
// asked to preload, answers chat completions for them and records every
// preload and unload body. What it does beyond answering (slow or no
// readiness, failing preloads, dying) comes from "fake-npu-server.json" in
// its working folder, because the runtime starts it with a command line and
// an environment it builds itself.
//
// Sidecar keys (all optional):
//   ready_after_ms   /health answers 503 this long after the start (0)
//   never_ready      /health always answers 503 (false)
//   exit_after_ms    the process exits with status 3 this long after the start
//   startup_log      printed to standard output, line by line, at the start
//   preload_status, preload_body   the answer to every preload (200, loaded)
// Test-only routes: GET /fake/requests (the recorded bodies) and GET
// /fake/env (the server's environment as a list of "NAME=value").
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/router.h"
#include "net/server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using brindell::base::Json;
using Clock = std::chrono::steady_clock;

struct Behaviour {
  int ready_after_ms = 0;
  bool never_ready = false;
  std::optional<int> exit_after_ms;
  std::vector<std::string> startup_log;
  int preload_status = 200;
  std::string preload_body;
};

struct State {
  Behaviour behaviour;
  Clock::time_point started = Clock::now();
  std::mutex mu;  // guards loaded and requests
  std::map<std::string, Json> loaded;  // model id -> its preload body
  Json requests = Json::array();
};

void Print(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

std::optional<std::string> LoadBehaviour(Behaviour* b) {
  std::ifstream in("fake-npu-server.json");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = brindell::base::ParseJSON(ss.str());
  if (!doc || !doc->is_object()) return "fake-npu-server.json is not a JSON object";
  const Json& j = *doc;
  b->ready_after_ms = j.value("ready_after_ms", 0);
  b->never_ready = j.value("never_ready", false);
  if (j.contains("exit_after_ms")) b->exit_after_ms = j["exit_after_ms"].get<int>();
  b->startup_log = j.value("startup_log", std::vector<std::string>{});
  b->preload_status = j.value("preload_status", 200);
  b->preload_body = j.value("preload_body", std::string());
  return std::nullopt;
}

// The request body as a JSON object, or an answer already written.
std::optional<Json> ReadObject(brindell::net::ResponseWriter& w, brindell::net::Request& r) {
  auto body = brindell::net::ReadAll(r.Body(), 1 << 20);
  if (!body) {
    brindell::net::WriteText(w, 400, "cannot read body");
    return std::nullopt;
  }
  auto doc = brindell::base::ParseJSON(*body);
  if (!doc || !doc->is_object()) {
    brindell::net::WriteText(w, 400, "body is not a JSON object");
    return std::nullopt;
  }
  return *doc;
}

std::string Text(const Json& obj, const char* key) {
  auto v = brindell::base::GetString(obj, key);
  return v ? *v : std::string();
}

void MountRoutes(brindell::net::Router& router, State& s) {
  router.GET("/health", [&s](brindell::net::ResponseWriter& w, brindell::net::Request&) {
    const auto& b = s.behaviour;
    bool ready = !b.never_ready && Clock::now() >= s.started + std::chrono::milliseconds(b.ready_after_ms);
    if (!ready) {
      brindell::net::WriteJSON(w, 503, {{"status", "starting"}});
      return;
    }
    brindell::net::WriteJSON(w, 200, {{"status", "ok"}});
  });
  auto record = [&s](const char* route, const Json& body) {
    std::lock_guard lock(s.mu);
    s.requests.push_back({{"route", route}, {"body", body}});
  };
  router.POST("/v1/brindell/preload", [&s, record](brindell::net::ResponseWriter& w, brindell::net::Request& r) {
    auto body = ReadObject(w, r);
    if (!body) return;
    record("preload", *body);
    if (s.behaviour.preload_status < 200 || s.behaviour.preload_status > 299) {
      brindell::net::WriteText(w, s.behaviour.preload_status, s.behaviour.preload_body);
      return;
    }
    std::string model = Text(*body, "model");
    if (model.empty() || Text(*body, "provider").empty()) {
      brindell::net::WriteText(w, 400, "model and provider are required");
      return;
    }
    std::lock_guard lock(s.mu);
    s.loaded[model] = *body;
    brindell::net::WriteJSON(w, 200, {{"status", "loaded"}, {"model", model}});
  });
  router.POST("/v1/brindell/unload", [&s, record](brindell::net::ResponseWriter& w, brindell::net::Request& r) {
    auto body = ReadObject(w, r);
    if (!body) return;
    record("unload", *body);
    std::string model = Text(*body, "model");
    std::lock_guard lock(s.mu);
    if (s.loaded.erase(model) == 0) {
      brindell::net::WriteText(w, 404, "model " + model + " is not loaded");
      return;
    }
    brindell::net::WriteJSON(w, 200, {{"status", "unloaded"}, {"model", model}});
  });
  router.POST("/v1/chat/completions", [&s](brindell::net::ResponseWriter& w, brindell::net::Request& r) {
    auto body = ReadObject(w, r);
    if (!body) return;
    std::string model = Text(*body, "model");
    {
      std::lock_guard lock(s.mu);
      if (!s.loaded.count(model)) {
        brindell::net::WriteJSON(w, 404, {{"error", {{"message", "model " + model + " is not loaded"}}}});
        return;
      }
    }
    const std::string reply = "Hello from the NPU.";
    if (body->value("stream", false)) {
      brindell::net::PrepareSSE(w);
      Json chunk = {{"id", "chatcmpl-npu"},
                    {"object", "chat.completion.chunk"},
                    {"model", model},
                    {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", reply}}}}}}};
      (void)brindell::net::WriteSSE(w, "", brindell::base::EncodeJSON(chunk));
      (void)brindell::net::WriteSSE(w, "", "[DONE]");
      return;
    }
    brindell::net::WriteJSON(
        w, 200,
        {{"id", "chatcmpl-npu"},
         {"object", "chat.completion"},
         {"model", model},
         {"choices",
          {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply}}}, {"finish_reason", "stop"}}}}});
  });
  router.GET("/fake/requests", [&s](brindell::net::ResponseWriter& w, brindell::net::Request&) {
    std::lock_guard lock(s.mu);
    brindell::net::WriteJSON(w, 200, s.requests);
  });
  router.GET("/fake/env", [](brindell::net::ResponseWriter& w, brindell::net::Request&) {
    Json list = Json::array();
    for (char** e = environ; *e != nullptr; ++e) list.push_back(*e);
    brindell::net::WriteJSON(w, 200, list);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--host" || a == "--port") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--host") {
        host = v;
      } else {
        port = std::atoi(v.c_str());
      }
      continue;
    }
    Print(stderr, "unknown argument: " + a + "\n");
    return 2;
  }
  if (port <= 0) {
    Print(stderr, "--port is required\n");
    return 2;
  }
  State state;
  if (auto err = LoadBehaviour(&state.behaviour)) {
    Print(stderr, *err + "\n");
    return 1;
  }
  for (const auto& line : state.behaviour.startup_log) Print(stdout, line + "\n");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  brindell::net::Router router;
  MountRoutes(router, state);
  brindell::net::Server server(router.AsHandler(), brindell::net::ServerOptions{});
  if (!server.Listen(host, port)) {
    Print(stderr, "cannot listen on " + host + ":" + std::to_string(port) + "\n");
    return 1;
  }
  Print(stderr, "npu server listening on http://" + host + ":" + std::to_string(port) + "\n");
  std::jthread exiter;
  if (state.behaviour.exit_after_ms) {
    exiter = std::jthread([ms = *state.behaviour.exit_after_ms](std::stop_token stop) {
      auto at = Clock::now() + std::chrono::milliseconds(ms);
      while (!stop.stop_requested() && Clock::now() < at) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stop.stop_requested()) return;
      Print(stderr, "npu server exiting\n");
      std::_Exit(3);
    });
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (exiter.joinable()) exiter.request_stop();
  auto [ctx, cancel] = brindell::base::WithTimeout(brindell::base::Context(), std::chrono::seconds(2));
  (void)server.Stop(ctx);
  return 0;
}
