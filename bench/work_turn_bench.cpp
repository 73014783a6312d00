// The work turn benchmark: the time a work turn adds to its model calls and
// commands. A real work runner serves "/work" on loopback; its model is an
// OpenAI-compatible endpoint (an in-process loopback server) that answers at
// once: a turn with N tool calls is N answers asking for one exec_command of
// a quick shell command each, then a short text. Beside every turn the same
// model calls (the very request bodies the turn sent) and the same commands
// are run directly, one after the other, and the two roads alternate.
//
//   bench_work_turn [turns]   (default 30 per case)
//
// Per case (0, 1 and 5 tool calls) one line:
//   work_turn tools=N turns=T turn_ms_p50=… direct_ms_p50=… added_ms_p50=… added_ms_p99=…
//             added_per_step_ms_p50=… added_per_step_ms_p99=…
// then where the added time went (medians): before the first model call,
// between a model answer and the next call (the tool step, command
// included), and after the last answer to the end of the stream. Where the
// turn's commands run in the command sandbox, a second direct road runs
// them in it too (bubblewrap as the turn starts it), and the figures over
// that road follow.
#include "agent/model/openai/openai.h"
#include "agent/models/models.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "net/server.h"
#include "platform/keyring.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/runner/runner.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace brindell;
namespace work = brindell::service::work;
using Clock = std::chrono::steady_clock;
using base::Json;

constexpr char kTurnModel[] = "bench-endpoint";
constexpr char kCommand[] = "echo work-turn-bench > turn.txt && cat turn.txt";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The scripted endpoint. The user message says how many tool calls the turn
// makes ("tools=N"); each answer asks for the next one until the request
// holds N tool results, then answers with text. Records every request's
// body and its arrival and end times.
class Endpoint {
 public:
  struct Call {
    std::string body;
    Clock::time_point arrived;
    Clock::time_point answered;
  };

  void Serve(net::ResponseWriter& w, net::Request& r) {
    Call call;
    call.arrived = Clock::now();
    auto body = net::ReadAll(r.Body(), 64 << 20);
    call.body = body ? *body : std::string();
    const bool turn = Answer(w, call.body);
    call.answered = Clock::now();
    if (record_ && turn) {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
  }

  // Only turns record; the direct road replays without recording.
  void SetRecording(bool on) { record_ = on; }
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  // Answers one request; true when it was a turn's (it offers tools),
  // false for the background work a finished turn queues (memory
  // extraction), which gets an empty text.
  static bool Answer(net::ResponseWriter& w, const std::string& body) {
    auto doc = base::ParseJSON(body);
    int wanted = 0, results = 0;
    bool stream = false;
    bool turn = false;
    if (doc && doc->is_object()) {
      stream = doc->value("stream", false);
      turn = doc->contains("tools") && (*doc)["tools"].is_array() && !(*doc)["tools"].empty();
      for (const auto& m : doc->value("messages", Json::array())) {
        const std::string role = m.value("role", "");
        if (role == "tool") ++results;
        if (role == "user" && m.contains("content") && m["content"].is_string()) {
          const std::string text = m["content"].get<std::string>();
          if (auto at = text.find("tools="); turn && at != std::string::npos) {
            wanted = std::atoi(text.c_str() + at + 6);
            results = 0;
          }
        }
      }
    }
    Json delta;
    std::string finish;
    if (results < wanted) {
      const std::string id = "call_" + std::to_string(results + 1);
      delta = {{"role", "assistant"},
               {"tool_calls",
                {{{"index", 0},
                  {"id", id},
                  {"type", "function"},
                  {"function", {{"name", "exec_command"}, {"arguments", Json{{"command", kCommand}}.dump()}}}}}}};
      finish = "tool_calls";
    } else if (turn) {
      delta = {{"role", "assistant"}, {"content", "Done: the file holds the line."}};
      finish = "stop";
    } else {
      delta = {{"role", "assistant"}, {"content", R"({"operations":[]})"}};
      finish = "stop";
    }
    if (!stream) {
      Json message = delta;
      Json whole = {{"id", "cmpl-1"},
                    {"object", "chat.completion"},
                    {"model", kTurnModel},
                    {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}},
                    {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
      net::WriteJSON(w, 200, whole);
      return turn;
    }
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    Json piece = {{"id", "cmpl-1"},
                  {"object", "chat.completion.chunk"},
                  {"model", kTurnModel},
                  {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}};
    Json end = {{"id", "cmpl-1"},
                {"object", "chat.completion.chunk"},
                {"model", kTurnModel},
                {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish}}}}};
    Json usage = {{"id", "cmpl-1"},
                  {"object", "chat.completion.chunk"},
                  {"model", kTurnModel},
                  {"choices", Json::array()},
                  {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    (void)w.Write("data: " + piece.dump() + "\n\ndata: " + end.dump() + "\n\ndata: " + usage.dump() +
                  "\n\ndata: [DONE]\n\n");
    return turn;
  }

  std::atomic<bool> record_{false};
  std::mutex mu_;  // guards calls_
  std::vector<Call> calls_;
};

struct TurnTimes {
  double whole_ms = 0;
  double before_first_ms = 0;  // POST to the first model call
  std::vector<double> between_ms;  // a model answer's end to the next call
  double after_last_ms = 0;        // the last answer's end to the stream's end
  std::vector<std::string> bodies;
  std::string failure;
};

TurnTimes RunTurn(net::Client& client, const std::string& url, Endpoint& endpoint, const std::string& thread,
                  int tools) {
  TurnTimes t;
  const Json input = {
      {"threadId", thread},
      {"runId", "run-" + thread},
      {"state", Json::object()},
      {"messages",
       Json::array({{{"id", "m-" + thread},
                     {"role", "user"},
                     {"content", "Write a line into a file and show it. tools=" + std::to_string(tools)}}})}};
  net::ClientRequest req{.method = "POST", .url = url, .body = input.dump()};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "text/event-stream");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::minutes(1));
  endpoint.SetRecording(true);
  const auto start = Clock::now();
  auto resp = client.Send(ctx, req);
  if (!resp) {
    t.failure = "posting the turn: " + resp.error().message();
    return t;
  }
  auto body = (*resp)->ReadAll(64 << 20);
  const auto end = Clock::now();
  endpoint.SetRecording(false);
  if (!body || (*resp)->status != 200) {
    t.failure = "the turn answered " + std::to_string((*resp)->status);
    return t;
  }
  if (tools > 0 && body->find("work-turn-bench") == std::string::npos) {
    t.failure = "the command's output is not in the turn: " + body->substr(0, 2000);
    return t;
  }
  if (body->find(R"("type":"RUN_FINISHED")") == std::string::npos) {
    t.failure = "the turn did not finish: " + body->substr(body->size() > 600 ? body->size() - 600 : 0);
    return t;
  }
  if (std::getenv("BENCH_WORK_TURN_DUMP")) std::fprintf(stderr, "%s\n", body->c_str());
  auto calls = endpoint.Take();
  if (static_cast<int>(calls.size()) != tools + 1) {
    t.failure = "the turn made " + std::to_string(calls.size()) + " model calls, not " + std::to_string(tools + 1);
    return t;
  }
  t.whole_ms = Ms(end - start);
  t.before_first_ms = Ms(calls.front().arrived - start);
  for (std::size_t i = 1; i < calls.size(); ++i) t.between_ms.push_back(Ms(calls[i].arrived - calls[i - 1].answered));
  t.after_last_ms = Ms(end - calls.back().answered);
  for (auto& c : calls) t.bodies.push_back(std::move(c.body));
  return t;
}

// The command as a shell runs it: bash -c in the folder, its output read
// through a pipe to the end, then reaped.
void RunShell(const std::filesystem::path& dir, const work::octool::commandSandbox* sandbox) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  work::octool::commandLine line{"/bin/bash", {"-c", kCommand}};
  // In the workspace, writable there, as the turn's commands run.
  if (sandbox) line = sandbox->Wrap(line.executable, line.args, std::nullopt, dir.string(), dir.string());
  std::vector<std::string> args = line.args;
  args.insert(args.begin(), line.executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, line.executable.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  char buf[4096];
  while (rc == 0 && read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  if (rc == 0) {
    int status = 0;
    (void)waitpid(pid, &status, 0);
  }
}

// The same model calls posted directly and the same commands run directly,
// one after the other, as the turn did them.
double RunDirect(net::Client& client, const std::string& chat_url, const std::vector<std::string>& bodies,
                 const std::filesystem::path& dir, const work::octool::commandSandbox* sandbox) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    net::ClientRequest req{.method = "POST", .url = chat_url, .body = bodies[i]};
    req.header.Set("Content-Type", "application/json");
    auto resp = client.Send(base::Context(), req);
    if (resp) (void)(*resp)->ReadAll(64 << 20);
    if (i + 1 < bodies.size()) RunShell(dir, sandbox);
  }
  return Ms(Clock::now() - start);
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The 1-minute load average and the number of cores, for the report.
std::string MachineLoad() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "load1=%.2f", load);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

  testkit::TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "workspace");
  testkit::ScopedEnv home("HOME", (dir.path() / "home").string());
  testkit::ScopedEnv xdg("XDG_CACHE_HOME", (dir.path() / "xdg-cache").string());

  Endpoint endpoint;
  net::Server engine([&endpoint](net::ResponseWriter& w, net::Request& r) { endpoint.Serve(w, r); });
  auto engine_ep = engine.Listen("127.0.0.1", 0);
  if (!engine_ep) {
    std::fprintf(stderr, "bench_work_turn: %s\n", engine_ep.error().message().c_str());
    return 1;
  }
  const std::string base_url = "http://" + engine_ep->String() + "/v1";

  auto models = std::make_shared<agent::models::AgentModelList>();
  agent::models::GroupedModelWithInfo entry;
  entry.Name = kTurnModel;
  entry.Provider = std::string(agent::models::kProviderOpenAICompatible);
  entry.Model = agent::model::openai::New(kTurnModel, {.base_url = base_url});
  models->AddModel(entry);
  // The configuration a fresh install has, pointed at the endpoint.
  config::WorkConfig cfg = config::defaultWorkConfig();
  cfg.Enabled = true;
  cfg.Model = kTurnModel;
  cfg.WorkspaceRoot = (dir.path() / "workspace").string();

  auto made = work::newWorkRunner({.cfg = cfg,
                                   .inference = {.models = models},
                                   .cacheDir = (dir.path() / "cache").string(),
                                   .dataDir = (dir.path() / "data").string(),
                                   .secrets = std::make_shared<platform::MemoryKeyring>()});
  if (!made) {
    std::fprintf(stderr, "bench_work_turn: building the work runner: %s\n", made.error().message().c_str());
    return 1;
  }
  std::shared_ptr<work::workRunner> runner = *made;
  int rc = 0;
  {
    net::Server server(runner->Handler());
    auto ep = server.Listen("127.0.0.1", 0);
    if (!ep) {
      std::fprintf(stderr, "bench_work_turn: %s\n", ep.error().message().c_str());
      (void)runner->Close();
      return 1;
    }
    const std::string url = "http://" + ep->String() + "/work";
    const std::string chat_url = base_url + "/chat/completions";
    net::Client client;
    const fs::path workdir = dir.path() / "workspace";
    std::printf("work_turn machine %s cores=%u\n", MachineLoad().c_str(), std::thread::hardware_concurrency());
    // The commands of a turn run inside the command sandbox (bubblewrap);
    // the sandboxed direct road runs them the same way.
    auto sandbox = work::octool::commandSandbox::Detect();
    int thread_no = 0;
    std::vector<std::pair<int, double>> added_p50;
    std::vector<double> added_boxed_p50;  // the 1- and 5-call turns over their commands in the sandbox
    for (int tools : {0, 1, 5}) {
      // A warm-up turn pair: first connections, first shell start, first thread.
      (void)RunTurn(client, url, endpoint, "warm-" + std::to_string(++thread_no), tools);
      std::vector<double> turn_ms, direct_ms, added, per_step, before, between, after, boxed_ms, added_boxed;
      for (int i = 0; i < turns && rc == 0; ++i) {
        auto t = RunTurn(client, url, endpoint, "bench-" + std::to_string(++thread_no), tools);
        if (!t.failure.empty()) {
          std::fprintf(stderr, "bench_work_turn: tools=%d: %s\n", tools, t.failure.c_str());
          rc = 1;
          break;
        }
        const double direct = RunDirect(client, chat_url, t.bodies, workdir, nullptr);
        const double boxed = sandbox->enforced() ? RunDirect(client, chat_url, t.bodies, workdir, sandbox.get()) : direct;
        boxed_ms.push_back(boxed);
        added_boxed.push_back(t.whole_ms - boxed);
        turn_ms.push_back(t.whole_ms);
        direct_ms.push_back(direct);
        added.push_back(t.whole_ms - direct);
        per_step.push_back((t.whole_ms - direct) / static_cast<double>(tools + 1));
        before.push_back(t.before_first_ms);
        after.push_back(t.after_last_ms);
        between.insert(between.end(), t.between_ms.begin(), t.between_ms.end());
      }
      if (rc != 0) break;
      std::printf(
          "work_turn tools=%d turns=%d turn_ms_p50=%.2f direct_ms_p50=%.2f added_ms_p50=%.2f added_ms_p99=%.2f "
          "added_per_step_ms_p50=%.2f added_per_step_ms_p99=%.2f\n",
          tools, turns, Pct(turn_ms, 0.5), Pct(direct_ms, 0.5), Pct(added, 0.5), Pct(added, 0.99),
          Pct(per_step, 0.5), Pct(per_step, 0.99));
      added_p50.emplace_back(tools, Pct(added, 0.5));
      if (tools > 0) added_boxed_p50.push_back(Pct(added_boxed, 0.5));
      if (tools > 0 && sandbox->enforced()) {
        std::printf("work_turn tools=%d sandboxed direct_ms_p50=%.2f added_ms_p50=%.2f added_ms_p99=%.2f\n", tools,
                    Pct(boxed_ms, 0.5), Pct(added_boxed, 0.5), Pct(added_boxed, 0.99));
      }
      std::printf("work_turn tools=%d where_ms_p50 before_first_call=%.2f tool_step=%.2f after_last_answer=%.2f\n",
                  tools, Pct(before, 0.5), Pct(between, 0.5), Pct(after, 0.5));
      std::fflush(stdout);
    }
    if (rc == 0 && added_p50.size() == 3) {
      // What each step past the first tool call adds: the 5-call turn over the 1-call turn.
      std::printf("work_turn added_per_further_step_ms_p50=%.2f\n", (added_p50[2].second - added_p50[1].second) / 4);
      if (sandbox->enforced() && added_boxed_p50.size() == 2) {
        std::printf("work_turn sandboxed added_per_further_step_ms_p50=%.2f\n",
                    (added_boxed_p50[1] - added_boxed_p50[0]) / 4);
      }
    }
    std::printf("work_turn machine %s (end)\n", MachineLoad().c_str());
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
    (void)server.Stop(ctx);
  }
  if (auto st = runner->Close(); !st) {
    std::fprintf(stderr, "bench_work_turn: closing the work runner: %s\n", st.error().message().c_str());
  }
  return rc;
}
