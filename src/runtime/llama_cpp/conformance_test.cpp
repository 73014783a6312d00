// The wire behaviour of llama-server that the llama.cpp runtime, the
// inference manager and the API rely on, checked against fake-llama-server
// and, in the engine tier, against the real llama-server built by
// scripts/engines (BRINDELL_TEST_LLAMA_SERVER) with the tiny test model
// (BRINDELL_TEST_TINY_MODEL). Where the two differ, the fake is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text/json.h"
#include "net/client/client.h"
#include "net/client/sse.h"
#include "platform/process/process.h"
#include "runtime/llama_cpp/child/start_failure.h"
#include "runtime/llama_cpp/command_line/command_line.h"
#include "runtime/llama_cpp/command_line/gpu_devices.h"
#include "testing/child_server.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A model start's deadline on this run: it grows with the machine's load.
std::chrono::milliseconds ReadyDeadline() { return testkit::Deadline(testkit::Slow::kModelStart); }

// The parameter each Conformance test runs with. The name ends up as the suffix of the test's
// name, and real decides in SetUp which executable and model are used and, in a few tests, which
// checks apply.
struct Engine {
  std::string name;
  bool real = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Engine; without it a failing parameter is printed as raw bytes.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

// getenv gives null for an unset variable, and building a std::string from null is undefined. An
// unset and an empty variable therefore look the same to callers, which test with empty().
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// One llama-server child on a loopback port, stopped when the object goes.
class Server {
 public:
  // The port goes to two places, the child's command line and the ChildServer that builds URLs
  // from it, and the two must agree.
  Server(fs::path exe, std::vector<std::string> args, fs::path dir)
      : child_(StartOptionsFor(std::move(exe), std::move(args), std::move(dir), port_), port_) {}

  std::string URL(std::string_view path) const { return child_.URL(path); }
  std::string Log() { return child_.Log(); }
  platform::Process* proc() { return child_.proc(); }

  // Polls /health until it answers 200, keeping every other answer.
  ::testing::AssertionResult WaitReady(std::vector<net::FullResponse>* early = nullptr) {
    // A start that failed leaves no process, so this check has to come before the loop
    // dereferences proc().
    if (!proc()) return ::testing::AssertionFailure() << "start failed: " << child_.start_error();
    net::Client client(net::ClientOptions{.connect_timeout = std::chrono::milliseconds(500)});
    const auto limit = ReadyDeadline();
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // An exit is looked for on every pass, so a child that dies while loading fails the test at
      // once with its log instead of using up the whole deadline.
      if (proc()->TryWait()) return ::testing::AssertionFailure() << "exited before ready:\n" << Log();
      // The limit is per request: a server that accepts the connection but never answers costs one
      // pass of two seconds, not the rest of the deadline.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(2));
      auto r = client.Get(ctx, URL("/health"));
      if (r && r->status == 200) return ::testing::AssertionSuccess();
      // Only real HTTP answers are kept. A refused connection, normal before the child listens,
      // yields no response and leaves no trace in early.
      if (r && early != nullptr) early->push_back(*r);
      // Once the server answers, the pause drops from 10 ms to 2 ms, so that a short loading phase
      // is still sampled and the ready state is noticed soon after it begins.
      std::this_thread::sleep_for(std::chrono::milliseconds(r ? 2 : 10));
    }
    return ::testing::AssertionFailure() << "not ready within " << limit.count() << " ms:\n" << Log();
  }

  // Waits for the child to end by itself; nullopt past the deadline.
  std::optional<platform::ExitStatus> WaitExit() { return child_.WaitExit(ReadyDeadline()); }

 private:
  // Static because it runs in the constructor's initializer list, while child_ does not exist yet.
  // Host and port are appended after the caller's arguments, so a caller must not pass a port of
  // its own.
  static platform::StartOptions StartOptionsFor(fs::path exe, std::vector<std::string> args, fs::path dir, int port) {
    platform::StartOptions opts;
    opts.executable = std::move(exe);
    opts.args = std::move(args);
    opts.args.insert(opts.args.end(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
    opts.dir = std::move(dir);
    return opts;
  }

  // Must stay declared above child_: members are initialized in declaration order, and the
  // constructor reads port_ twice to build child_.
  int port_ = testkit::FreeLoopbackPort();
  testkit::ChildServer child_;
};

// Runs each test body once per Engine. SetUp chooses the executable and model, Start and Run
// launch that executable in dir_, and the static helpers turn transport or parse failures into
// test failures while still returning a value.
class Conformance : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. For a parameterized test the
    // name holds a slash, as in "ChatWhole/fake", so the path is one level deeper than it looks
    // and needs create_directories rather than create_directory.
    dir_ = fs::temp_directory_path() / fmt::format("llama_conformance_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, above all a sidecar file that
    // would change how the fake behaves.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Both paths must be set before the skip check, which is given the two of them. Skipping from
    // SetUp keeps the test body from running.
    if (GetParam().real) {
      exe_ = EnvOrEmpty("BRINDELL_TEST_LLAMA_SERVER");
      model_ = EnvOrEmpty("BRINDELL_TEST_TINY_MODEL");
      BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe_, model_);
    } else {
      exe_ = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";
      model_ = EnvOrEmpty("BRINDELL_TEST_TINY_MODEL");
      // Without a configured model the fake gets a file of just the four letters GGUF. No model
      // data can come from that, so values the tests expect, such as a width of 64, are then the
      // fake's own.
      if (model_.empty()) {
        model_ = dir_ / "tiny.gguf";
        std::ofstream(model_) << "GGUF";
      }
    }
  }
  void TearDown() override {
    // The error_code overload does not throw, so a file that cannot be removed does not turn a
    // passing test into a failing one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A chat server as the runtime starts one, plus extra arguments.
  std::unique_ptr<Server> Start(std::vector<std::string> extra = {}) {
    // Tests depend on these values: "-c 512" is the n_ctx and "-np 1" the single slot that
    // ModelsAndProps looks for. Extra arguments follow the fixed ones.
    std::vector<std::string> args = {"--jinja", "-m", model_.string(), "-c", "512", "--cache-ram", "64", "-np", "1",
                                     "--threads", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Server>(exe_, args, dir_);
  }

  // The whole output of "<exe> <arg>", with its exit status.
  std::pair<std::string, int> Run(const std::string& arg) {
    std::string out;
    // Guards out, which the output callback may append to from another thread. Both are declared
    // before the process handle, so they are destroyed after it and the callback never outlives
    // what it captures by reference.
    std::mutex mu;
    platform::StartOptions opts;
    opts.executable = exe_;
    opts.args = {arg};
    opts.dir = dir_;
    opts.std_out = platform::Stdio::Writer([&](std::string_view d) {
      std::lock_guard lock(mu);
      out.append(d);
    });
    // Both streams end up in one text, so callers need not know which of them the program prints
    // its help or device list to.
    opts.std_err = platform::Stdio::SameAsStdout();
    auto proc = platform::StartProcess(std::move(opts));
    // A failed start returns its message as the output and -1 as the code. A caller that checks
    // the code for 0 and prints the output then shows the reason.
    if (!proc) return {proc.error().message(), -1};
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    auto st = (*proc)->Wait(ctx);
    // Reading out needs the lock as well: if the wait ran into its 30 seconds, the child may still
    // be writing. The code is -1 in that case.
    std::lock_guard lock(mu);
    return {out, st ? st->code : -1};
  }

  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a transport
  // failure the test goes on with a default response, and its own status check fails next. Any
  // HTTP status counts as a response here, so error answers come back for inspection.
  static net::FullResponse Post(Server& s, std::string_view path, const std::string& body) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
    auto r = net::DefaultClient().Post(ctx, s.URL(path), "application/json", body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }
  static net::FullResponse Get(Server& s, std::string_view path) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    auto r = net::DefaultClient().Get(ctx, s.URL(path));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }
  // A body that is not JSON is recorded as a failure with its text, and the caller gets a null
  // value.
  static Json Body(const net::FullResponse& r) {
    auto j = base::ParseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }

  // Working directory of the child, and the place where tests put the fake's sidecar file and stub
  // model. It lasts for one test.
  fs::path dir_;
  fs::path exe_;
  fs::path model_;
};

// An error body as llama-server writes it: {"error":{"code","message","type"}}.
void ExpectErrorBody(const net::FullResponse& r, int status, const std::string& type) {
  EXPECT_EQ(r.status, status) << r.body;
  auto j = base::ParseJSON(r.body);
  // ASSERT returns from this helper only, not from the test that called it, so several error
  // bodies can be checked in a row and each reports its own failure.
  ASSERT_TRUE(j) << r.body;
  ASSERT_TRUE((*j)["error"].is_object()) << r.body;
  // The code in the body has to repeat the HTTP status, so one expected number covers both.
  EXPECT_EQ((*j)["error"]["code"], status) << r.body;
  EXPECT_TRUE((*j)["error"]["message"].is_string()) << r.body;
  EXPECT_EQ((*j)["error"]["type"], type) << r.body;
}

TEST_P(Conformance, HealthWhileLoadingThenReady) {
  // The sidecar has to be in the child's working directory before Start. The temporary stream is
  // closed at the end of this statement, so the file is complete by then. A delay of 400 ms leaves
  // room for many polls at 2 ms apart.
  if (!GetParam().real) std::ofstream(dir_ / "fake-llama-server.json") << R"({"load_delay_ms": 400})";
  auto s = Start();
  std::vector<net::FullResponse> early;
  ASSERT_TRUE(s->WaitReady(&early));
  // The real server loads the tiny model too fast to be caught loading every time.
  if (!GetParam().real) {
    EXPECT_FALSE(early.empty());
  }
  // With the real server the list may be empty and the loop checks nothing. Whole bodies are
  // compared, so an added field or a changed message fails too.
  for (const auto& r : early) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(Body(r), Json::parse(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})"));
  }
  auto ok = Get(*s, "/health");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok), (Json{{"status", "ok"}}));
  // Readiness as the runtime's health check asks it.
  EXPECT_EQ(Get(*s, "/props").status, 200);
}

// Reads the same start settings back through three routes: a context of 512 appears in the model's
// meta, in the default generation settings and in the slot, and one parallel request appears as
// one slot with id 0.
TEST_P(Conformance, ModelsAndProps) {
  auto s = Start();
  ASSERT_TRUE(s->WaitReady());
  Json models = Body(Get(*s, "/v1/models"));
  EXPECT_EQ(models["object"], "list");
  ASSERT_TRUE(models["data"].is_array());
  // Asserted rather than expected, because the next line takes element 0.
  ASSERT_EQ(models["data"].size(), 1u);
  const Json& m = models["data"][0];
  EXPECT_TRUE(m["id"].is_string() && !m["id"].get<std::string>().empty()) << m.dump();
  EXPECT_EQ(m["object"], "model");
  EXPECT_EQ(m["owned_by"], "llamacpp");
  EXPECT_TRUE(m["created"].is_number_integer());
  EXPECT_TRUE(m["meta"]["n_ctx_train"].is_number_integer()) << m.dump();
  EXPECT_EQ(m["meta"]["n_embd"], 64) << m.dump();
  EXPECT_EQ(m["meta"]["n_ctx"], 512) << m.dump();

  Json props = Body(Get(*s, "/props"));
  EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 512) << props.dump();
  EXPECT_EQ(props["total_slots"], 1);
  EXPECT_TRUE(props["model_path"].is_string());
  EXPECT_TRUE(props["build_info"].is_string());
  EXPECT_TRUE(props["modalities"].is_object());

  Json slots = Body(Get(*s, "/slots"));
  ASSERT_TRUE(slots.is_array());
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]["id"], 0);
  EXPECT_EQ(slots[0]["n_ctx"], 512);
  EXPECT_TRUE(slots[0]["is_processing"].is_boolean());
}

// The completion count is known from the request, but the prompt count depends on the tokenizer
// and chat template, so it only has to be positive. The total must add up: 9 prompt tokens and 4
// completion tokens have to give 13.
void ExpectUsage(const Json& usage, int completion) {
  EXPECT_EQ(usage["completion_tokens"], completion) << usage.dump();
  EXPECT_GT(usage["prompt_tokens"].get<int>(), 0) << usage.dump();
  EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + completion) << usage.dump();
}

// Only the count of predicted tokens is fixed. Durations and rates vary with the machine and are
// checked for presence and type.
void ExpectTimings(const Json& t, int predicted) {
  EXPECT_EQ(t["predicted_n"], predicted) << t.dump();
  // A prompt served from the cache leaves prompt_n at 1.
  EXPECT_GE(t["prompt_n"].get<int>(), 1) << t.dump();
  for (const char* key : {"prompt_ms", "prompt_per_second", "predicted_ms", "predicted_per_second",
                          "predicted_per_token_ms", "prompt_per_token_ms"}) {
    EXPECT_TRUE(t[key].is_number()) << key << " " << t.dump();
  }
  EXPECT_TRUE(t["cache_n"].is_number_integer()) << t.dump();
}

// Left without its closing brace on purpose: a test appends further fields, if it has any, and
// then "}". With ignore_eos the model cannot end early, so max_tokens of 4 gives exactly 4 tokens
// and the finish reason "length", whatever the model says.
const char* kChat = R"({"messages":[{"role":"user","content":"Say hello"}],"max_tokens":4,"ignore_eos":true,"temperature":0)";

TEST_P(Conformance, ChatWhole) {
  auto s = Start();
  ASSERT_TRUE(s->WaitReady());
  auto r = Post(*s, "/v1/chat/completions", std::string(kChat) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.header.Get("Content-Type"), HasSubstr("application/json"));
  Json j = Body(r);
  EXPECT_EQ(j["object"], "chat.completion");
  EXPECT_TRUE(j["id"].is_string());
  EXPECT_TRUE(j["model"].is_string());
  EXPECT_TRUE(j["created"].is_number_integer());
  ASSERT_EQ(j["choices"].size(), 1u);
  const Json& c = j["choices"][0];
  EXPECT_EQ(c["index"], 0);
  EXPECT_EQ(c["finish_reason"], "length");
  EXPECT_EQ(c["message"]["role"], "assistant");
  EXPECT_TRUE(c["message"]["content"].is_string());
  ExpectUsage(j["usage"], 4);
  ExpectTimings(j["timings"], 4);
}

// The events of a chat stream, with the [DONE] marker as an event of its own.
std::vector<net::SseEvent> ReadStream(const std::string& body) {
  // The SSE reader works on this body by reference, so the body must live as long as the loop
  // below.
  auto reader = net::StringBody(body);
  net::SseReader sse(*reader);
  std::vector<net::SseEvent> events;
  while (true) {
    auto e = sse.Next();
    EXPECT_TRUE(e);
    // Two cases end the loop: a read error, already recorded by the EXPECT above, and the normal
    // end of the body. Events read before an error are still returned.
    if (!e || !*e) break;
    events.push_back(**e);
  }
  return events;
}

TEST_P(Conformance, ChatStreamed) {
  auto s = Start();
  ASSERT_TRUE(s->WaitReady());
  auto r = Post(*s, "/v1/chat/completions",
                std::string(kChat) + R"(,"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.header.Get("Content-Type"), HasSubstr("text/event-stream"));
  std::vector<net::SseEvent> events = ReadStream(r.body);
  // The least a full stream can hold is a finishing chunk, a usage chunk with no choices, and the
  // [DONE] marker. The assertion also keeps back() and front() below from touching an empty
  // vector.
  ASSERT_GE(events.size(), 3u) << r.body;
  EXPECT_TRUE(events.back().done) << r.body;
  // The marker is not JSON, so it goes before the rest is parsed.
  events.pop_back();

  std::vector<Json> chunks;
  for (const auto& e : events) {
    EXPECT_FALSE(e.done) << "[DONE] before the end:\n" << r.body;
    EXPECT_EQ(e.event, "");
    auto j = base::ParseJSON(e.data);
    ASSERT_TRUE(j) << e.data;
    chunks.push_back(*j);
  }
  std::string id = chunks.front()["id"];
  int content_chunks = 0;
  // Indexes into chunks, with -1 for not seen yet. Their order is compared after the loop.
  int finished = -1;
  int usage_at = -1;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Json& c = chunks[i];
    EXPECT_EQ(c["object"], "chat.completion.chunk") << c.dump();
    EXPECT_EQ(c["id"], id);
    EXPECT_TRUE(c["created"].is_number_integer());
    EXPECT_TRUE(c["model"].is_string());
    // Has to come before the skip below: the chunk that carries the usage has no choices, and
    // skipping first would leave usage_at at -1.
    if (c.contains("usage") && !c["usage"].is_null()) usage_at = static_cast<int>(i);
    if (c["choices"].empty()) continue;
    const Json& choice = c["choices"][0];
    EXPECT_EQ(choice["index"], 0);
    if (!choice["finish_reason"].is_null()) {
      EXPECT_EQ(finished, -1) << "two finishing chunks";
      finished = static_cast<int>(i);
      EXPECT_EQ(choice["finish_reason"], "length");
    }
    // The opening chunk may carry a role with a null content, so presence alone does not count;
    // the content must be a string.
    if (choice["delta"].contains("content") && choice["delta"]["content"].is_string()) ++content_chunks;
  }
  EXPECT_EQ(chunks.front()["choices"][0]["delta"]["role"], "assistant") << chunks.front().dump();
  EXPECT_GE(content_chunks, 1);
  // Four tokens give at most four pieces of text. Fewer are allowed, since a token need not
  // produce a chunk with text of its own.
  EXPECT_LE(content_chunks, 4);
  ASSERT_GE(finished, 0) << r.body;
  // As finished is at least 0 here, this also proves usage_at is not -1, which the cast to an
  // unsigned index below relies on.
  ASSERT_GE(usage_at, finished) << r.body;
  // With usage asked for, the timings come with it, after the finishing chunk.
  const Json& usage = chunks[static_cast<std::size_t>(usage_at)];
  ExpectUsage(usage["usage"], 4);
  // Empty choices show that this is a chunk of its own and not the finishing one, which has a
  // choice.
  EXPECT_TRUE(usage["choices"].empty());
  ExpectTimings(usage["timings"], 4);
}

// A stop string ends the answer where it begins: the text keeps nothing of
// it, whole or streamed, and the finish is "stop". Which one it was comes
// only in the debugging report, and only when asked for ("verbose"), kept to
// the listed fields. The stop is four letters from a third into a greedy
// answer, so the tiny model's nonsense holds it too.
TEST_P(Conformance, AStopStringCutsTheAnswerAndTheReportNamesIt) {
  auto s = Start();
  ASSERT_TRUE(s->WaitReady());
  // Greedy sampling makes the answer repeatable. The later requests add only stop strings and
  // reporting to this one, so their text can be compared with the uncut answer.
  const std::string greedy = R"({"messages":[{"role":"user","content":"Say hello"}],"max_tokens":24,"temperature":0)";
  const std::string text =
      Body(Post(*s, "/v1/chat/completions", greedy + "}"))["choices"][0]["message"].value("content", "");
  std::string stop;
  // In "The quick brown fox", 19 characters long, the search starts at 6, rejects every window
  // that holds a space and stops at 10 with "brow". Writing the bound as i + 4 <= size, not as
  // size - 4, keeps an answer shorter than four characters from wrapping around.
  for (std::size_t i = text.size() / 3; i + 4 <= text.size() && stop.empty(); ++i) {
    // The cast matters because isalpha is undefined for negative values, which the bytes of a
    // non-ASCII character can be where char is signed.
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    if (std::all_of(text.begin() + i, text.begin() + i + 4, letter)) stop = text.substr(i, 4);
  }
  if (stop.empty()) GTEST_SKIP() << "no ASCII word in the answer: " << text;
  // Cut at the first occurrence, which may lie before the place the word was taken from, because
  // generation stops the first time the string appears. For the stop "brow" in "The quick brown
  // fox" this leaves "The quick ", with its trailing space.
  const std::string cut = text.substr(0, text.find(stop));
  // The second stop string begins with a control character and is not expected in the answer.
  // Listing it makes the report show which of two strings matched.
  const Json asked = {
      {"stop", {stop, "\u0001never"}}, {"verbose", true}, {"response_fields", {"stop_type", "stopping_word"}}};
  // Compared as a whole, so a report with any field beyond the two requested ones fails.
  const Json report = {{"stop_type", "word"}, {"stopping_word", stop}};
  // Merges the extra fields into a fresh copy of the greedy request each time, so no request
  // inherits fields from the one before.
  const auto ask = [&](const Json& extra) {
    Json body = Json::parse(greedy + "}");
    body.update(extra);
    return Post(*s, "/v1/chat/completions", body.dump());
  };

  Json whole = Body(ask(asked));
  EXPECT_EQ(whole["choices"][0]["message"]["content"], cut) << whole.dump();
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(whole["__verbose"], report) << whole.dump();

  // One stop string may come as a text; unasked, there is no report.
  Json plain = Body(ask({{"stop", stop}}));
  EXPECT_EQ(plain["choices"][0]["message"]["content"], cut) << plain.dump();
  EXPECT_FALSE(plain.contains("__verbose")) << plain.dump();

  // A stop string the answer never holds cuts nothing and is not named.
  Json absent = Body(ask({{"stop", {"\u0001never"}}, {"verbose", true}, {"response_fields", {"stopping_word"}}}));
  EXPECT_EQ(absent["choices"][0]["message"]["content"], text) << absent.dump();
  // The field is present but empty when nothing matched. The stop_type is missing because this
  // request did not list it.
  EXPECT_EQ(absent["__verbose"], (Json{{"stopping_word", ""}})) << absent.dump();

  Json streamed_ask = asked;
  streamed_ask["stream"] = true;
  auto r = ask(streamed_ask);
  std::vector<net::SseEvent> events = ReadStream(r.body);
  ASSERT_FALSE(events.empty()) << r.body;
  EXPECT_TRUE(events.back().done) << r.body;
  events.pop_back();
  std::string streamed;
  std::string finish;
  std::vector<Json> reports;
  for (const auto& e : events) {
    Json c = Json::parse(e.data);
    // Reports are gathered from all chunks and compared with a list of one below, so a report that
    // is repeated or missing fails. This comes before the skip of chunks without choices, so a
    // report on such a chunk counts too.
    if (c.contains("__verbose")) reports.push_back(c["__verbose"]);
    if (c["choices"].empty()) continue;
    const Json& delta = c["choices"][0]["delta"];
    // The pieces are joined before comparing, because a stop string can be spread over several
    // tokens. If its first letters were sent before the match was complete, the joined text would
    // be longer than the cut.
    if (delta.contains("content") && delta["content"].is_string()) streamed += delta["content"].get<std::string>();
    if (c["choices"][0]["finish_reason"].is_string()) finish = c["choices"][0]["finish_reason"];
  }
  EXPECT_EQ(streamed, cut) << r.body;
  EXPECT_EQ(finish, "stop") << r.body;
  EXPECT_EQ(reports, std::vector<Json>{report}) << r.body;
}

// Needs the server started with "--embedding"; ErrorBodies shows the 501 the same route gives
// without it. Two inputs are sent so that the index of each result can be checked against its
// position.
TEST_P(Conformance, Embeddings) {
  auto s = Start({"--embedding"});
  ASSERT_TRUE(s->WaitReady());
  auto r = Post(*s, "/v1/embeddings", R"({"input":["hello world","second"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Body(r);
  EXPECT_EQ(j["object"], "list");
  EXPECT_TRUE(j["model"].is_string());
  EXPECT_GT(j["usage"]["prompt_tokens"].get<int>(), 0);
  // Embedding generates no tokens, so the prompt is the whole usage.
  EXPECT_EQ(j["usage"]["total_tokens"], j["usage"]["prompt_tokens"]);
  ASSERT_EQ(j["data"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Json& d = j["data"][static_cast<std::size_t>(i)];
    EXPECT_EQ(d["object"], "embedding");
    EXPECT_EQ(d["index"], i);
    ASSERT_TRUE(d["embedding"].is_array());
    EXPECT_EQ(d["embedding"].size(), 64u);  // the tiny model's width
    EXPECT_TRUE(d["embedding"][0].is_number_float());
  }
}

TEST_P(Conformance, ErrorBodies) {
  auto s = Start();
  ASSERT_TRUE(s->WaitReady());
  // Text that does not parse as JSON is answered as a server error with 500, while valid JSON
  // without messages, on the next line, is a client error with 400. Code that maps engine errors
  // cannot take 500 to mean that the engine itself broke.
  ExpectErrorBody(Post(*s, "/v1/chat/completions", "{not json"), 500, "server_error");
  ExpectErrorBody(Post(*s, "/v1/chat/completions", R"({"max_tokens":2})"), 400, "invalid_request_error");
  // This route, the metrics and the embeddings below exist but are not enabled by the arguments
  // Start passes, hence 501. An unknown path gives 404 instead.
  ExpectErrorBody(Post(*s, "/v1/rerank", R"({"query":"a","documents":["b"]})"), 501, "not_supported_error");
  ExpectErrorBody(Get(*s, "/metrics"), 501, "not_supported_error");
  ExpectErrorBody(Post(*s, "/v1/embeddings", R"({"input":"x"})"), 501, "not_supported_error");
  ExpectErrorBody(Get(*s, "/no/such/route"), 404, "not_found_error");
  // The graceful stop request the runtime sends first is not offered by llama-server.
  EXPECT_EQ(Post(*s, "/shutdown", "").status, 404);
}

// What a chat the client got wrong gets from the engine: the API refuses
// these before they reach it, because the engine misreads or fails them.
TEST_P(Conformance, ChatsTheClientGotWrong) {
  auto s = Start();
  ASSERT_TRUE(s->WaitReady());
  // An image without a projector is a server error, not a refusal.
  auto image = Post(*s, "/v1/chat/completions",
                    R"({"messages":[{"role":"user","content":[{"type":"text","text":"What is this?"},)"
                    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}]})");
  ExpectErrorBody(image, 500, "server_error");
  EXPECT_THAT(image.body, HasSubstr("image input is not supported"));

  // Ends in a comma so that each case can append its own max_tokens. With ignore_eos the
  // completion count equals the limit the engine really applied, which is how the last two cases
  // read it back.
  const std::string chat = R"({"messages":[{"role":"user","content":"Say hello"}],"ignore_eos":true,"temperature":0,)";
  ExpectErrorBody(Post(*s, "/v1/chat/completions", chat + R"("max_tokens":-5})"), 400, "invalid_request_error");
  // A number in quotes is refused for its type, unlike the odd numbers below, which are accepted
  // and changed.
  ExpectErrorBody(Post(*s, "/v1/chat/completions", chat + R"("max_tokens":"4"})"), 400, "invalid_request_error");
  // A fraction is cut off and a count past 32 bits wraps: 2^32 + 2 asks for two tokens.
  for (const char* count : {"2.9", "4294967298"}) {
    auto r = Post(*s, "/v1/chat/completions", chat + R"("max_tokens":)" + count + "}");
    ASSERT_EQ(r.status, 200) << count << " " << r.body;
    EXPECT_EQ(Body(r)["usage"]["completion_tokens"], 2) << count;
  }
}

TEST_P(Conformance, ListDevicesAndHelp) {
  // Starts no server: the program prints its answer and exits, so Run collects the output and the
  // exit code.
  auto [devices, code] = Run("--list-devices");
  EXPECT_EQ(code, 0) << devices;
  EXPECT_THAT(devices, HasSubstr("Available devices:\n"));
  // This machine has no GPU: the list is empty, so placeholders stay unresolved.
  EXPECT_EQ(parseLlamaCppDeviceIDsOutput(devices), std::vector<std::string>{}) << devices;

  auto [help, help_code] = Run("--help");
  EXPECT_EQ(help_code, 0);
  // The same check the runtime applies to a help text to decide whether llama-server can choose
  // the GPU layer count itself.
  EXPECT_TRUE(llamaCppHelpSupportsNativeGPULayersAuto(help));
  // Options looked for by name in the help text, wherever they stand in it, so its layout may
  // change but a renamed or dropped option shows up here.
  for (const char* flag :
       {"--jinja", "--embedding", "--reranking", "--temp", "--top-p", "--top-k", "--repeat-penalty", "--min-p",
        "--presence-penalty", "--frequency-penalty", "--n-predict", "--reasoning", "--ctx-size", "--mmproj",
        "--cache-ram", "--no-mmap", "--device", "--split-mode", "--tensor-split", "--spec-type", "-np", "-ngl",
        "--batch-size", "--ubatch-size", "--threads", "--threads-batch", "--cache-type-k", "--cache-type-v",
        "--cont-batching", "--no-kv-offload", "--cache-reuse", "--model-draft", "--gpu-layers-draft",
        "--spec-draft-n-min", "--spec-draft-n-max", "-fa", "--list-devices", "--port", "--host",
        "--spec-ngram-mod-n-match", "--spec-ngram-mod-n-min", "--spec-ngram-mod-n-max", "--spec-ngram-map-k-size-n",
        "--spec-ngram-simple-size-n", "--spec-ngram-map-k4v-size-n"}) {
    EXPECT_THAT(help, HasSubstr(flag)) << flag;
  }
}

// Three starts that fail in different ways. Each waits for the child to end by itself, and the
// first two then run its log through the classifier the runtime uses. An empty st means the child
// was still running at the deadline.
TEST_P(Conformance, FailedStartsClassify) {
  // A cache type the build refuses.
  auto refused = Start({"--cache-type-k", "q7_0"});
  auto st = refused->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Success());
  // The second argument is a general message for the failure; the code and details checked below
  // have to be found from the log.
  StartModelError e = llamaCppStartFailureFromRecentLog(refused->Log(), "llama-server exited before ready");
  EXPECT_EQ(e.Code, "INVALID_OPTIONS") << refused->Log();
  // The details name the refused value, the flag it came with and the accepted values, all of
  // which have to be recovered from the child's output.
  EXPECT_EQ(e.Detail["cache_type"], "q7_0");
  EXPECT_EQ(e.Detail["cache_arg"], "--cache-type-k");
  EXPECT_THAT(e.Detail["allowed_values"].get<std::vector<std::string>>(), ::testing::Contains("q8_0"));

  // A model file that is not there.
  auto missing = std::make_unique<Server>(
      exe_, std::vector<std::string>{"--jinja", "-m", (dir_ / "absent.gguf").string(), "-np", "1"}, dir_);
  // This server was built directly because Start always passes the fixture's existing model.
  st = missing->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Success());
  e = llamaCppStartFailureFromRecentLog(missing->Log(), "llama-server exited before ready");
  // Gets the general exit code, in contrast to the refused cache type above, which is recognized
  // as INVALID_OPTIONS.
  EXPECT_EQ(e.Code, "PROCESS_EXITED") << missing->Log();

  // An argument the build does not know.
  auto unknown = Start({"--no-such-flag"});
  st = unknown->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(unknown->Log(), HasSubstr("error: invalid argument: --no-such-flag"));
}

TEST_P(Conformance, TheRuntimesCommandLineStarts) {
  // The argument list the runtime builds for a chat start with many options
  // set must be accepted as a whole.
  Json options = {{"temperature", 0.7}, {"top_p", 0.9},   {"top_k", 40},        {"repeat_penalty", 1.1},
                  {"min_p", 0.05},      {"max_tokens", 8}, {"enable_thinking", false}, {"context_size", 512},
                  {"cache_ram", 64},    {"no_mmap", true}, {"parallel", 1},     {"gpu_layers", 0},
                  {"batch_size", 64},   {"ubatch_size", 32}, {"threads", 1},    {"threads_batch", 1},
                  {"cache_type_k", "f16"}, {"cache_type_v", "f16"}, {"cont_batching", true}, {"cache_reuse", 256}};
  // The first field is the name the last check of this test expects back from the engine.
  LlamaServerLaunch launch{"tiny", "text-generation", model_.string(), "", dir_.string(), 0, false};
  LaunchServices services;
  services.help = nullptr;
  auto cmd = BuildLlamaServerArgs(base::Context(), launch, options, LaunchContext{"standard", "", dir_.string()},
                                  services);
  ASSERT_TRUE(cmd) << cmd.error().message();
  // The port comes from the test harness.
  std::vector<std::string> args = cmd->args;
  auto port = std::find(args.begin(), args.end(), "--port");
  ASSERT_NE(port, args.end());
  // Removes the flag and the value after it. Server appends a free port of its own and polls that
  // one, so the port built into the list must not remain beside it.
  args.erase(port, port + 2);
  // Built directly instead of through Start, so that the runtime's list runs without the fixture's
  // own arguments mixed in.
  Server s(exe_, args, dir_);
  ASSERT_TRUE(s.WaitReady());
  Json props = Body(Get(s, "/props"));
  // Shows that context_size from the options reached the engine.
  EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 512);
  // Answers name the model by its name, not by the file the engine read.
  EXPECT_EQ(Body(Post(s, "/v1/chat/completions", std::string(kChat) + "}"))["model"], "tiny");
}

TEST_P(Conformance, AnswersNameTheFirstAliasElseTheModelFile) {
  struct Case {
    std::vector<std::string> extra;
    std::string name;  // "" = the model file as given
  } cases[] = {{{}, ""}, {{"--alias", "tiny"}, "tiny"}, {{"--alias", " zeta , alpha,"}, "alpha"}};
  for (const Case& c : cases) {
    auto s = Start(c.extra);
    ASSERT_TRUE(s->WaitReady());
    // Without an alias the engine answers with the path exactly as it was given after "-m", not
    // just the file name.
    const std::string want = c.name.empty() ? model_.string() : c.name;
    // The request's own "model" is not echoed.
    auto whole = Post(*s, "/v1/chat/completions", std::string(kChat) + R"(,"model":"asked"})");
    EXPECT_EQ(Body(whole)["model"], want) << whole.body;
    auto streamed = Post(*s, "/v1/chat/completions", std::string(kChat) + R"(,"model":"asked","stream":true})");
    std::vector<net::SseEvent> events = ReadStream(streamed.body);
    ASSERT_GE(events.size(), 2u) << streamed.body;
    // Drops the [DONE] marker, which is no JSON and names no model. The size check above leaves at
    // least one chunk to compare.
    events.pop_back();
    for (const auto& e : events) {
      auto chunk = base::ParseJSON(e.data);
      ASSERT_TRUE(chunk) << e.data;
      EXPECT_EQ((*chunk)["model"], want) << e.data;
    }
    // The model list has to use the same name as the answers, so a client can match one with the
    // other.
    EXPECT_EQ(Body(Get(*s, "/v1/models"))["data"][0]["id"], want);
  }
}

// What only the fake does: the behaviour its sidecar steers.
class FakeBehaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("fake_llama_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // These tests use the fake alone, so a stub with the four letters is enough as a model.
    std::ofstream(dir_ / "m.gguf") << "GGUF";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes the behaviour into the working directory first and starts the fake second, since the
  // child gets its settings from that file. The fake is started with fewer arguments than in the
  // conformance tests.
  std::unique_ptr<Server> Start(const Json& behaviour) {
    std::ofstream(dir_ / "fake-llama-server.json") << behaviour.dump();
    return std::make_unique<Server>(fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server",
                                    std::vector<std::string>{"--jinja", "-m", (dir_ / "m.gguf").string()}, dir_);
  }
  fs::path dir_;
};

TEST_F(FakeBehaviour, DiesWithTheGivenLog) {
  auto s = Start({{"exit_log", "ggml_vulkan: Device memory allocation of size 4294967296 failed.\n"
                               "alloc_tensor_range: failed to allocate Vulkan0 buffer of size 4294967296"},
                  {"exit_after_ms", 50}});
  auto st = s->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  // The classifier sees just the log and the general message, not the exit code, so the allocation
  // failure must be recognized from the two lines given above.
  EXPECT_EQ(llamaCppStartFailureFromRecentLog(s->Log(), "exited").Code, "INSUFFICIENT_VRAM") << s->Log();
}

TEST_F(FakeBehaviour, ToolCallsAndLength) {
  // The configured call is the answer to a request that offers tools. The second request below
  // goes to the same server without tools and gets an ordinary answer.
  auto s = Start({{"tool_call", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}});
  ASSERT_TRUE(s->WaitReady());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto r = net::DefaultClient().Post(
      ctx, s->URL("/v1/chat/completions"), "application/json",
      R"({"messages":[{"role":"user","content":"weather?"}],"tools":[{"type":"function","function":{"name":"get_weather"}}]})");
  ASSERT_TRUE(r);
  Json j = Json::parse(r->body);
  EXPECT_EQ(j["choices"][0]["finish_reason"], "tool_calls");
  const Json& call = j["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(call["function"]["name"], "get_weather");
  // The arguments arrive as a string that itself holds JSON, so they are parsed a second time
  // before comparing. Comparing the raw text would depend on spacing.
  EXPECT_EQ(Json::parse(call["function"]["arguments"].get<std::string>()), (Json{{"city", "Paris"}}));

  // Shares the context made above, so the 30 seconds cover both requests together.
  auto whole = net::DefaultClient().Post(ctx, s->URL("/v1/chat/completions"), "application/json",
                                         R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(Json::parse(whole->body)["choices"][0]["finish_reason"], "stop");
}

TEST_F(FakeBehaviour, CrashesMidStream) {
  auto s = Start({{"crash_after_tokens", 2}});
  ASSERT_TRUE(s->WaitReady());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  std::string body;
  net::ClientRequest req;
  req.method = "POST";
  req.url = s->URL("/v1/chat/completions");
  req.body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
  (void)net::DefaultClient().Stream(ctx, req, [&](std::string_view d) {
    // Pieces are collected as they arrive, so what came before the break is kept. The result of
    // the call is dropped because the connection is meant to break.
    body.append(d);
    return base::Ok();
  });
  // Text without the closing marker is how a reader tells a broken answer from a finished one. The
  // next check makes sure the break came after some text and not before it.
  EXPECT_EQ(body.find("[DONE]"), std::string::npos) << body;
  EXPECT_NE(body.find("\"content\""), std::string::npos) << body;
  // The broken stream must come from a process that really ended, with a failing status, not from
  // a closed connection alone.
  auto exited = s->WaitExit();
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->Success());
}

// The prefix and the parameter name give names like Fake/Conformance.ChatWhole/fake, so a filter
// can pick one engine. GoogleTest allows only letters, digits and underscores in the part the
// lambda returns.
INSTANTIATE_TEST_SUITE_P(Fake, Conformance, ::testing::Values(Engine{"fake", false}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Engine, Conformance, ::testing::Values(Engine{"real", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brindell::runtime::llama_cpp
