// The engine fake driven the way a runtime drives its engine: copied under an
// engine's own name, started through the child-process layer with its output
// going into the runtime's log, waited for with the readiness probes, and
// ended with the stray sweep that spares other models' servers.
#include "base/file.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "net/client/client.h"
#include "net/http/multipart.h"
#include "net/http/websocket.h"
#include "platform/port.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace brindell;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Runs the fake engine as a real child process and checks what it answers, records and leaves
// behind. A test installs a copy of the binary with a JSON script beside it, starts it, polls
// until its port accepts, then compares replies, exit codes and the records file with the script.
// The script must be in place before the start because the fake reads it first thing, while files
// named by replies are opened when a request asks for them. The fixture owns one directory per
// test and the started processes, and kills the processes before it removes the directory. The
// handler here drops what it is given, so the logger passed to the runtime logs prints nothing.
class NullHandler : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record&) override {}
};

// One engine install: the fake copied as <dir>/<name>, its script beside it.
struct Engine {
  // The copy's own path, which is also what the stray sweep matches processes by.
  fs::path exe;
  // Named after the install, so two engines of one test keep separate records, while two processes
  // started from one install append to the same file.
  fs::path record;
};

// A test calls Install, then Start, then polls, because a started process may still be loading
// when Start returns.
class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests of one run apart:
    // process 42 gets fake_engine_test_42_DiesAsScripted for the test of that name.
    dir_ = fs::temp_directory_path() / ("fake_engine_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same id would make copy_file throw on the
    // existing target and would mix old records with new ones.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Processes go first: a fake that still runs opens its record file with O_CREAT for each event
    // and could write into the tree while it is being removed.
    for (auto& p : procs_) {
      platform::KillProcessTree(p->pid());
      p->CloseJob();
    }
    fs::remove_all(dir_);
  }

  // For "whisper/whisper-server" the copy, its script and its records all land in dir_/whisper.
  // The script is taken by value, so the entry added here does not reach the caller's object.
  // Installing the same name twice in one test throws, as the copy does not overwrite.
  Engine Install(const std::string& rel, json script) {
    Engine e{dir_ / rel, dir_ / (rel + ".requests.jsonl")};
    fs::create_directories(e.exe.parent_path());
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", e.exe);
    // Replaces a record entry the caller may have set, so Records knows where to look.
    script["record"] = e.record.string();
    // The fake finds its script from argv[0], so the file name must be the executable's path plus
    // this suffix.
    EXPECT_TRUE(base::WriteFileAtomic(e.exe.string() + ".fake-engine.json", script.dump()));
    return e;
  }

  // Returns null after a failed expectation, so callers assert on the result before they use it.
  // Without a log the child's streams are left at the defaults of StartOptions.
  std::shared_ptr<platform::Process> Start(const Engine& e, std::vector<std::string> args,
                                           std::shared_ptr<runtime::RuntimeLog> log = nullptr) {
    platform::StartOptions o;
    o.executable = e.exe;
    o.args = std::move(args);
    // This list is the child's whole environment. API_PORT takes the value env_port_ has at this
    // moment, so a test that needs it sets the field before calling Start.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "API_PORT=" + std::to_string(env_port_)};
    o.dir = e.exe.parent_path();
    if (log) {
      // The two streams get different levels, which lets a test tell from the log text which
      // stream a line came from.
      o.std_out = platform::Stdio::Writer(runtime::LogWriter::Sink(
          std::make_shared<runtime::LogWriter>(log->Logger(), logger::Level::kInfo)));
      o.std_err = platform::Stdio::Writer(runtime::LogWriter::Sink(
          std::make_shared<runtime::LogWriter>(log->Logger(), logger::Level::kError)));
    }
    auto p = platform::StartProcess(std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return nullptr;
    // Registered at once, so teardown ends the process even when a later assertion leaves the test
    // early.
    procs_.push_back(*p);
    return *p;
  }

  // One attempt, with two seconds shared by both probes; callers repeat it through Eventually. An
  // attempt that gets as far as HTTP adds a request to the engine's records.
  static bool Ready(int port, const std::string& path = "/health") {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(2));
    // The HTTP request is made only after the port has accepted, so a fake that is still loading
    // sees none.
    return runtime::CheckTCPPort(ctx, port) &&
           runtime::CheckHTTPStatus(ctx, "http://127.0.0.1:" + std::to_string(port) + path, {});
  }

  // Events come back in the order they were appended, the start event first. A missing file gives
  // an empty list, and a line that is not JSON makes parse throw.
  static std::vector<json> Records(const Engine& e) {
    std::vector<json> out;
    std::ifstream in(e.record);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  fs::path dir_;
  // Stays 0 until a test picks a port; engines that take their port from a flag receive the
  // variable too but do not use it.
  int env_port_ = 0;
  // Holds what Start launched and what a test started by hand and added, for TearDown to kill.
  std::vector<std::shared_ptr<platform::Process>> procs_;
};

// Its single reply repeats without end, so readiness polls can ask as often as they like.
json HealthRoute() {
  return {{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}};
}

TEST_F(FakeEngine, TwoEngineNamesThroughTheChildLayer) {
  auto null_log = std::make_shared<logger::Logger>(std::make_shared<NullHandler>());
  // One engine takes its port from a flag and draws a progress bar while it
  // loads; the other takes it from the environment, as some services do.
  Engine whisper = Install("whisper/whisper-server",
                           {{"console",
                             {{{"text", "\x1b[32mwhisper_init: loading model\x1b[0m"}},
                              {{"stream", "stderr"}, {"text", "load  10%\r"}, {"newline", false}},
                              {{"stream", "stderr"}, {"text", "load 100%"}}}},
                            {"load_delay_ms", 300},
                            {"ready_console", {{{"text", "whisper server listening"}}}},
                            {"routes", {HealthRoute()}}});
  Engine zimage = Install("zimage/bin/zimage-api",
                          {{"port", {{"env", "API_PORT"}}},
                           {"ready_console", {{{"stream", "stderr"}, {"text", "Uvicorn running"}}}},
                           {"routes", {HealthRoute()}}});
  auto whisper_log = runtime::RuntimeLog::Create(dir_.string(), "whisper-cpp", "whisper-cpp", nullptr, null_log);
  auto zimage_log = runtime::RuntimeLog::Create(dir_.string(), "zimage-ov", "zimage-ov", nullptr, null_log);

  const int wport = testkit::FreeLoopbackPort();
  // Must be set before the first Start: the z-image server listens on it, and the check of the
  // whisper server's environment further down expects the same value.
  env_port_ = testkit::FreeLoopbackPort();
  auto w = Start(whisper, {"--host", "127.0.0.1", "--port", std::to_string(wport), "-m", "model.bin"}, whisper_log);
  auto z = Start(zimage, {}, zimage_log);
  ASSERT_TRUE(w && z);

  ASSERT_TRUE(testkit::Eventually([&] { return Ready(wport) && Ready(env_port_); })) << whisper_log->RecentRuntimeLogText();
  // The ready lines are printed after the ports open and still have to pass through the log
  // writers, so a successful probe does not prove that they have arrived.
  ASSERT_TRUE(testkit::Eventually([&] {
    return whisper_log->RecentRuntimeLogText().find("whisper server listening") != std::string::npos &&
           zimage_log->RecentRuntimeLogText().find("Uvicorn running") != std::string::npos;
  }));
  const std::string wtext = whisper_log->RecentRuntimeLogText();
  EXPECT_THAT(wtext, HasSubstr("whisper_init: loading model"));
  // The script's green colour codes are gone by the time the text is in the log.
  EXPECT_THAT(wtext, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(wtext, HasSubstr("load 100%"));
  // The first progress text ends in a carriage return without a newline, so "load 100%" overwrites
  // it as on a terminal. The search is exact enough, since "10%" does not occur inside "100%".
  EXPECT_THAT(wtext, Not(HasSubstr("10%")));
  // The line itself says nothing of an error; the word comes from the level given to the stderr
  // writer.
  EXPECT_THAT(zimage_log->RecentRuntimeLogText(), HasSubstr("ERROR"));

  auto start = Records(whisper).at(0);
  EXPECT_EQ(start["event"], "start");
  EXPECT_EQ(start["args"].back(), "model.bin");
  EXPECT_EQ(start["cwd"], whisper.exe.parent_path().string());
  // Compared as a whole list, so a variable inherited from the test process would fail here.
  EXPECT_EQ(start["env"], json({"PATH=/usr/bin:/bin", "API_PORT=" + std::to_string(env_port_)}));
  // The readiness probe is the first request the engine gets, hence the record right after the
  // start event.
  EXPECT_EQ(Records(whisper).at(1)["path"], "/health");

  // A stray second copy of the whisper server (left from an earlier run) and
  // the z-image server of another model: stopping sweeps the stray by its
  // executable and spares the other.
  const int stray_port = testkit::FreeLoopbackPort();
  auto stray = Start(whisper, {"--port", std::to_string(stray_port)});
  // The stray has to be up before the sweep, otherwise the test could pass without a running
  // process to find.
  ASSERT_TRUE(testkit::Eventually([&] { return Ready(stray_port); }));
  platform::KillProcessTree(w->pid());
  (void)w->Kill();
  // The main whisper process has been killed by now, so the sweep is there for the stray, which
  // runs from the same path. The z-image process is on the spare list and also runs from another
  // path.
  EXPECT_TRUE(platform::TerminateProcessesWithImagePath(whisper.exe.string(), {z->pid()}));
  EXPECT_TRUE(testkit::Eventually([&] { return !stray->Running() && !w->Running(); }));
  // Running alone would not show that the server still works, so it is probed again as well.
  EXPECT_TRUE(z->Running());
  EXPECT_TRUE(Ready(env_port_));
}

// One route per kind of reply, all served by one process. The records are checked at the end by
// position, so the order of the requests matters.
TEST_F(FakeEngine, AnswersAsScripted) {
  Engine e = Install(
      "engine/server",
      {{"routes",
        {{{"method", "POST"},
          {"path", "/inference"},
          {"replies", {{{"status", 500}, {"body", "busy"}}, {{"json", {{"text", "hello"}}}}}}},
         {{"method", "GET"}, {"path", "/events"}, {"replies", {{{"sse", {"a", "b"}}, {"interval_ms", 5}}}}},
         {{"method", "GET"}, {"path", "/lines"}, {"replies", {{{"ndjson", {{{"n", 1}}, {{"n", 2}}}}}}}},
         {{"method", "GET"},
          {"path", "/form"},
          {"replies", {{{"multipart", {{{"name", "audio"}, {"filename", "a.wav"}, {"body", "RIFF"}}}}}}}},
         {{"method", "GET"}, {"path", "/package"}, {"replies", {{{"file", "package.bin"}}}}},
         {{"method", "GET"}, {"path", "/ws"}, {"replies", {{{"websocket", {{"send", {"hi"}}, {"echo", true}}}}}}}}}});
  const std::string package("PK\x03\x04\x00bytes", 10);
  // Install has to come first because it creates this folder; the bare name in the script is
  // looked up beside the executable.
  ASSERT_TRUE(base::WriteFileAtomic((e.exe.parent_path() / "package.bin").string(), package));
  const int port = testkit::FreeLoopbackPort();
  // The joined form of the flag; other tests pass flag and value as two arguments, and the fake
  // accepts both.
  auto p = Start(e, {"--port=" + std::to_string(port)});
  ASSERT_TRUE(p);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A TCP check leaves no request record, whereas an HTTP probe would shift the positions checked
  // below.
  ASSERT_TRUE(testkit::Eventually([&] { return runtime::CheckTCPPort(base::Context(), port).has_value(); }));

  net::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  // Three requests meet two scripted replies: the turns give index 0, then 1, then min(2, 1) = 1.
  auto first = client.Post(ctx, base + "/inference", "application/json", "{\"q\":1}");
  auto second = client.Post(ctx, base + "/inference", "application/json", "{\"q\":2}");
  // The byte 0xff cannot occur in UTF-8, which sends this body down the base64 path of the
  // recorder. The explicit length keeps the zero byte.
  auto third = client.Post(ctx, base + "/inference", "application/octet-stream", std::string("\xff\x00", 2));
  ASSERT_TRUE(first && second && third);
  // A 500 is still a completed exchange, so the result holds a response and not an error.
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, "busy");
  EXPECT_EQ(json::parse(second->body)["text"], "hello");
  EXPECT_EQ(third->status, 200);  // the last reply repeats

  auto sse = client.Get(ctx, base + "/events");
  ASSERT_TRUE(sse);
  // The connection's stream ends after the last scripted event, so Get returns both with their
  // framing, a data line and a blank line each.
  EXPECT_EQ(sse->body, "data: a\n\ndata: b\n\n");
  auto nd = client.Get(ctx, base + "/lines");
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->body, "{\"n\":1}\n{\"n\":2}\n");
  auto form = client.Get(ctx, base + "/form");
  ASSERT_TRUE(form);
  EXPECT_THAT(form->header.Get("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  // The script gives the part no content type, so this also checks the default.
  EXPECT_THAT(form->body, HasSubstr("name=\"audio\"; filename=\"a.wav\"\r\nContent-Type: application/octet-stream\r\n\r\nRIFF\r\n"));
  auto file = client.Get(ctx, base + "/package");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, package);  // read from beside the script when asked for
  EXPECT_EQ(file->header.Get("Content-Type"), "application/octet-stream");

  auto ws = net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  ASSERT_TRUE(ws) << ws.error().message();
  // Scripted messages go out before the fake starts to echo, so the greeting arrives although
  // nothing has been written yet.
  auto hi = (*ws)->Read();
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->data, "hi");
  ASSERT_TRUE((*ws)->WriteText("back"));
  auto back = (*ws)->Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "back");
  (*ws)->Abort();

  auto recs = Records(e);
  // The start event and three posts make four; the later requests add more. The assertion guards
  // the indexes below.
  ASSERT_GE(recs.size(), 4u);
  // The start event sits at index 0, so the first post is at 1 and the third at 3.
  EXPECT_EQ(recs[1]["body"], "{\"q\":1}");
  // The recorder lowercases header names, so the lookup does not depend on how the client spells
  // them.
  EXPECT_EQ(recs[1]["headers"]["content-type"], "application/json");
  // The bytes ff 00 in base64.
  EXPECT_EQ(recs[3]["body_base64"], "/wA=");
}

TEST_F(FakeEngine, PicksTheLastRouteWhoseFormConditionsHold) {
  // Engines that answer by form field (whisper-server's response_format);
  // a later route overrides an earlier one, as a test's own route overrides
  // the defaults it appends to.
  const fs::path existing = dir_ / "model.bin";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // fake looks for it.
  std::ofstream(existing) << "m";
  // Method and path are the same for each, which puts these routes into one candidate list of the
  // fake.
  auto route = [](json when, std::string body) {
    return json{{"method", "POST"}, {"path", "/f"}, {"when", when}, {"replies", {{{"body", body}}}}};
  };
  // Candidates are tried from the end, so this list runs from lowest to highest priority. The
  // unconditional "default" stops the search before "overridden" is reached.
  Engine e = Install("form/server",
                     {{"routes",
                       {{{"method", "POST"}, {"path", "/f"}, {"replies", {{{"body", "overridden"}}}}},
                        {{"method", "POST"}, {"path", "/f"}, {"replies", {{{"body", "default"}}}}},
                        route({{"model", {{"not_a_file", true}}}}, "no model"),
                        route({{"format", "text"}}, "text"),
                        route({{"format", "text"}, {"lang", "de"}}, "text de"),
                        route({{"file", {{"not_prefix", "RIFF"}}}}, "not wav"),
                        route({{"file", {{"absent", true}}}}, "no file")}}});
  const int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(Start(e, {"--port", std::to_string(port)}));
  ASSERT_TRUE(testkit::Eventually([&] { return runtime::CheckTCPPort(base::Context(), port).has_value(); }));
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  // Trace of the third case: a file is present, so "no file" fails; it starts with RIFF, so "not
  // wav" fails; format and lang both match, giving "text de". With lang fr the search goes one
  // step further, to "text".
  const std::vector<Case> cases = {
      {{{"format", "text"}}, "no file"},
      {{{"file", "MP3..."}, {"format", "text"}}, "not wav"},
      {{{"file", "RIFF"}, {"format", "text"}, {"lang", "de"}}, "text de"},
      {{{"file", "RIFF"}, {"format", "text"}, {"lang", "fr"}}, "text"},
      {{{"file", "RIFF"}, {"model", (dir_ / "absent.bin").string()}}, "no model"},
      {{{"file", "RIFF"}, {"model", existing.string()}}, "default"},
      {{{"file", "RIFF"}, {"format", "json"}}, "default"},
  };
  net::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  for (const auto& c : cases) {
    // A new writer for each case; its content type carries the boundary the fake needs to split
    // the body.
    net::MultipartWriter form;
    for (const auto& [k, v] : c.fields) form.AddField(k, v);
    auto r = client.Post(ctx, "http://127.0.0.1:" + std::to_string(port) + "/f", form.ContentType(), form.Finish());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.want) << c.fields.size() << " fields, first " << c.fields[0].first;
  }
  // A body that is no form has no parts: only "absent" can hold.
  auto plain = client.Post(ctx, "http://127.0.0.1:" + std::to_string(port) + "/f", "application/json", "{}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "no file");
}

TEST_F(FakeEngine, TakesItsPortFromTheConfigFileItIsGiven) {
  // Engines configured by a generated JSON file find their port there.
  Engine e = Install("cfg/server", {{"port", {{"config_arg", "--config"}, {"key", "port"}}}, {"routes", {HealthRoute()}}});
  const int port = testkit::FreeLoopbackPort();
  const fs::path cfg = dir_ / "server.json";
  // Written before the start, because the fake looks its port up once.
  ASSERT_TRUE(base::WriteFileAtomic(cfg, json{{"host", "127.0.0.1"}, {"port", port}}.dump()));
  auto p = Start(e, {"--config", cfg.string()});
  ASSERT_TRUE(p);
  EXPECT_TRUE(testkit::Eventually([&] { return Ready(port); }));

  // A file without the key gives no port: the fake says so and exits.
  const fs::path bad = dir_ / "bad.json";
  ASSERT_TRUE(base::WriteFileAtomic(bad, json{{"host", "127.0.0.1"}}.dump()));
  auto q = Start(e, {"--config", bad.string()});
  ASSERT_TRUE(q);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  // The process ends by itself here, so the test waits for its exit code instead of polling a
  // port.
  auto st = q->Wait(ctx);
  ASSERT_TRUE(st);
  // The fake uses 2 for a script, port or listen failure and 1 for a lock that is held.
  EXPECT_EQ(st->code, 2);
}

TEST_F(FakeEngine, KeepsATokenRoutersLockAndSetup) {
  const fs::path home = dir_ / "router-home";
  // The fake creates the lock file but not the directory it goes into.
  fs::create_directories(home);
  Engine router = Install("router/token-router", {{"lock", {{"dir_arg", "--home"}, {"name", "gateway.pid"}}},
                                                  {"setup", {{"home_arg", "--home"},
                                                             {"initial", {{"gateway", {{"route", "auto"}}}}}}}});
  const int port = testkit::FreeLoopbackPort();
  const std::vector<std::string> args = {"--home", home.string(), "--port", std::to_string(port), "__serve"};
  auto p = Start(router, args);
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::Eventually([&] { return runtime::CheckTCPPort(base::Context(), port).has_value(); }));
  // The lock is written before the port opens, so it is complete once the port accepts.
  EXPECT_EQ(base::ReadFile(home / "gateway.pid").value_or(""), std::to_string(p->pid()) + "\n");

  // A second router over the same home refuses while the first lives.
  auto second = Start(router, {"--home", home.string(), "--port", std::to_string(testkit::FreeLoopbackPort())});
  ASSERT_TRUE(second);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  auto refused = second->Wait(ctx);
  ASSERT_TRUE(refused);
  // The second router has a free port of its own, so the lock is what stops it; a port failure
  // would give 2.
  EXPECT_EQ(refused->code, 1);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/admin/setup";
  net::Client client;
  // The posts build on each other: the first sets the edge address, the second adds a model beside
  // it and creates cloud, the third drops cloud and turns the route from auto to edge.
  for (const char* body : {R"({"edge": {"base_url": "http://127.0.0.1:8080/v1"}})",
                           R"({"edge": {"model": "qwen"}, "cloud": {"base_url": "https://c/v1", "model": "m"}})",
                           R"({"cloud": {"clear": true}, "gateway": {"route": "edge"}})"}) {
    auto posted = client.Post(base::Context(), url, "application/json", body);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200) << body;
  }
  auto view = client.Get(base::Context(), url);
  ASSERT_TRUE(view);
  // Compared as parsed values, so spacing and key order do not count.
  EXPECT_EQ(json::parse(view->body), json::parse(R"({"edge": {"base_url": "http://127.0.0.1:8080/v1", "model": "qwen"},
                                                     "gateway": {"route": "edge"}})"));
  // Here the text must match exactly. Sections and keys come out sorted, since the JSON object
  // keeps its keys in order.
  EXPECT_EQ(base::ReadFile(home / "config.toml").value_or(""),
            "[upstream.edge]\nbase_url = \"http://127.0.0.1:8080/v1\"\nmodel = \"qwen\"\n\n"
            "[gateway]\nroute = \"edge\"\n\n");
  // An array is valid JSON but holds no named sections, so the merge refuses it.
  EXPECT_EQ(client.Post(base::Context(), url, "application/json", "[1]")->status, 400);

  // A plain SIGTERM, as a killed process would not get to remove its lock.
  ASSERT_TRUE(p->Signal(SIGTERM));
  // Removing the lock is among the last steps of a stop, so the file is checked after the exit.
  ASSERT_TRUE(p->Wait(ctx));
  EXPECT_FALSE(fs::exists(home / "gateway.pid"));
}

TEST_F(FakeEngine, DiesAsScripted) {
  // Mid-stream: the client gets the first piece, then the process is gone with its code.
  Engine crashing = Install("a/server", {{"routes",
                                          {{{"method", "GET"},
                                            {"path", "/stream"},
                                            {"replies", {{{"ndjson", {1, 2, 3}}, {"crash", {{"code", 7}, {"after", 1}}}}}}}}}});
  const int port = testkit::FreeLoopbackPort();
  auto p = Start(crashing, {"--port", std::to_string(port)});
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::Eventually([&] { return runtime::CheckTCPPort(base::Context(), port).has_value(); }));
  net::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  std::string got;
  auto st = client.Stream(ctx, {.url = "http://127.0.0.1:" + std::to_string(port) + "/stream"},
                          [&](std::string_view d) {
                            got.append(d);
                            return base::Status{};
                          });
  // With "after" at 1 the crash comes when one piece has been sent, so 2 and 3 never leave the
  // fake.
  EXPECT_EQ(got, "1\n");
  auto status = p->Wait(ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);

  // On its own, before it ever listens, after its console lines.
  Engine exiting = Install("b/server", {{"console", {{{"stream", "stderr"}, {"text", "fatal: no device"}}}},
                                        {"load_delay_ms", 5000},
                                        {"exit", {{"after_ms", 50}, {"code", 3}}}});
  // Built by hand because Start offers no way to read the child's stderr; for the same reason the
  // process is added to procs_ by hand.
  platform::StartOptions o;
  o.executable = exiting.exe;
  o.args = {"--port", std::to_string(testkit::FreeLoopbackPort())};
  o.std_err = platform::Stdio::Pipe();
  auto q = platform::StartProcess(std::move(o));
  ASSERT_TRUE(q);
  procs_.push_back(*q);
  platform::LineReader err((*q)->TakeStderr());
  auto line = err.ReadLine(ctx);
  // Checks both that the read succeeded and that it gave a line and not the end of the stream.
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "fatal: no device");
  auto qs = (*q)->Wait(ctx);
  ASSERT_TRUE(qs);
  // The exit timer starts before the console lines, so its 50 ms run out well inside the 5000 ms
  // load delay.
  EXPECT_EQ(qs->code, 3);

  // On a port someone else holds: it says so in its records and ends.
  Engine late = Install("c/server", {{"routes", {HealthRoute()}}});
  // Holds the port for the rest of the test, so the fake's attempt to listen must fail.
  testkit::SilentLoopbackPort taken;
  auto r = Start(late, {"--port", std::to_string(taken.port())});
  ASSERT_TRUE(r);
  auto rs = r->Wait(ctx);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->code, 2);
  auto records = Records(late);
  // The start event and the failure, with no request in between.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], json({{"event", "listen_failed"}, {"port", taken.port()}}));
}

}  // namespace

namespace {

TEST_F(FakeEngine, ServesTheSameRoutesOnEveryPortItIsGiven) {
  // Servers with a second port (HTTP and WebSocket) name both in their flags.
  Engine e = Install("funasr/brindell-funasr-server",
                     {{"port", {{"arg", "--http-port"}}}, {"also_listen", {"--ws-port"}}, {"routes", {HealthRoute()}}});
  const int http = testkit::FreeLoopbackPort();
  const int ws = testkit::FreeLoopbackPort();
  // Passes one flag as two arguments and the other joined by an equals sign, which covers both
  // forms.
  ASSERT_TRUE(Start(e, {"--http-port", std::to_string(http), "--ws-port=" + std::to_string(ws)}));
  ASSERT_TRUE(testkit::Eventually([&] { return Ready(http) && Ready(ws); }));
  EXPECT_GE(Records(e).size(), 3u);  // the start and at least one request per port
}

// The update server of the panel tests: a record held back until the test
// lets it through, and a package that arrives slowly, piece by piece.
TEST_F(FakeEngine, HoldsAReplyUntilItsFileExistsAndSendsAFileInPieces) {
  Engine e = Install("updates/server",
                     {{"routes",
                       {{{"method", "GET"}, {"path", "/record"}, {"replies", {{{"wait_for", "go"}, {"json", {{"v", 1}}}}}}},
                        {{"method", "GET"},
                         {"path", "/package"},
                         {"replies", {{{"file", "package.bin"}, {"interval_ms", 5}, {"piece_bytes", 1000}}}}}}}});
  // With pieces of 1000 bytes this makes ten full ones and a last one of 500. The pattern repeats
  // every 256 bytes, which does not divide 1000, so pieces in the wrong order would show.
  std::string package(10500, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(base::WriteFileAtomic((e.exe.parent_path() / "package.bin").string(), package));
  const int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(Start(e, {"--port", std::to_string(port)}));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(testkit::Eventually([&] { return runtime::CheckTCPPort(base::Context(), port).has_value(); }));

  net::Client client;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
    // Nothing has created "go" yet, so the fake keeps the request waiting until the client's 300
    // ms run out.
    EXPECT_FALSE(client.Get(ctx, base + "/record")) << "answered before its file existed";
  }
  // An empty file will do, since the fake checks for existence alone.
  ASSERT_TRUE(base::WriteFileAtomic((e.exe.parent_path() / "go").string(), ""));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  // The abandoned request has used up a turn, but with one scripted reply this one gets min(1, 0)
  // = 0, the same reply.
  auto record = client.Get(ctx, base + "/record");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(json::parse(record->body)["v"], 1);

  auto file = client.Get(ctx, base + "/package");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->body, package);
  // The length is announced before the first piece, so the slow reply is not sent in chunked
  // encoding.
  EXPECT_EQ(file->header.Get("Content-Length"), std::to_string(package.size()));
  EXPECT_EQ(file->header.Get("Transfer-Encoding"), "");
}

}  // namespace
