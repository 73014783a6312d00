// The product as a user starts it: the brindell executable, headless, with a
// home folder of its own and fake-llama-server as its installed llama.cpp
// runtime, talked to over loopback and the status socket, launched a second
// time, then stopped with SIGTERM.
#include "base/file.h"
#include "base/text/json.h"
#include "desktop/test_util.h"
#include "desktop/wiring/status_pipe.h"
#include "manager/localmodel/gguf_writer.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/ipc.h"
#include "platform/process/process.h"
#include "runtime/contract/vendor.h"
#include "runtime/server/server_child.h"
#include "utils/gpu/hardware.h"
#include "testing/fake_engine.h"
#include "testing/http/fake_server.h"
#include "testing/llama_package.h"
#include "shell/gtk/gtk.h"
#include "testing/common/port.h"
#include "testing/common/scoped_env.h"
#include "testing/common/wait.h"
#include "testing/xserver/xserver.h"

#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// Test units are built without optimisation, where stb's SSE2 paths do not
// compile; the plain C path decodes the screenshot just as well.
#define STBI_NO_SIMD
#include <stb/stb_image.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <fstream>
#include <mutex>
#include <regex>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;
using testutil::BrindellProcess;
using testutil::ChildrenOf;
using testutil::PanelCall;
using testutil::PanelRequest;

// The status the socket at path reports; null when it does not answer.
nlohmann::json SocketStatus(const std::filesystem::path& path) {
  // Each failure on the way, from connecting to parsing, ends in null, so callers can poll without
  // telling the causes apart.
  auto sock = platform::ipc::Connect(path);
  if (!sock) return nullptr;
  // MSG_NOSIGNAL turns a peer that has already closed into an error return; a SIGPIPE would end
  // the whole test process. 7 is the length of "/status".
  if (::send(sock->get(), "/status", 7, MSG_NOSIGNAL) <= 0) return nullptr;
  pollfd p{sock->get(), POLLIN, 0};
  // The wait is limited to five seconds, so a program that accepts but never replies yields null
  // and does not hang the test.
  if (::poll(&p, 1, 5000) <= 0) return nullptr;
  std::string reply(8192, '\0');
  // recv returns -1 on an error, which as an unsigned size would be enormous, so it is raised to 0
  // first. The reply is then empty and fails to parse, which gives null.
  reply.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::recv(sock->get(), reply.data(), reply.size(), 0))));
  auto status = base::ParseJSON(reply);
  return status ? *status : nullptr;
}

// The port the status socket at path reports; 0 when it does not answer.
int StatusSocketPort(const std::filesystem::path& path) {
  auto status = SocketStatus(path);
  // A null status is no object, so it is caught here before a key is looked up in it.
  if (!status.is_object() || !status.contains("port")) return 0;
  return status["port"].get<int>();
}

// The names in folder, sorted; empty when it is missing.
std::vector<std::string> EntriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads keep a missing folder from throwing: ec is set, the loop does not
  // start and the list stays empty. The sort afterwards makes two listings comparable, as
  // directory order is not fixed.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every entry under folder but the test's own "stderr.log", by its path
// below folder and its mode, sorted.
std::vector<std::string> ModesUnder(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path rel = it->path().lexically_relative(folder);
    // The launched program's standard error goes to this file inside the home, so counting it
    // would make each before-and-after comparison differ.
    if (rel == "stderr.log") continue;
    struct stat st {};
    // lstat describes a symbolic link itself rather than its target. An entry that vanished since
    // the listing is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The mask keeps the set-id and sticky bits beside the permissions. A folder of mode 0755 is
    // listed as ".brindell 755", so a changed mode alone makes two lists differ.
    out.push_back(fmt::format("{} {:o}", rel.string(), st.st_mode & 07777));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a home folder with a configuration, a private runtime folder, an installed fake
// engine and a small model file. Tests start one or more programs on it and look at what they
// leave there, so a program has to end before the next one opens the same data folder, unless the
// test is about that clash.
class DesktopStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("brindell-home-" + std::to_string(::getpid()));
    // The name holds only the process id, so tests in this process reuse it in turn, and a folder
    // left by a killed run is cleared here.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / ".brindell");
    std::filesystem::create_directories(home_ / "run");
    // A user's runtime folder is expected to belong to that user alone, so it gets mode 0700.
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    // A free port lets the test run beside whatever else the machine serves; the expected API
    // address is built from it.
    port_ = testkit::FreeLoopbackPort();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // program reads it.
    std::ofstream(home_ / ".brindell" / "config.yaml") << "api:\n  port: " << port_ << "\n";
    // fake-llama-server as the installed llama.cpp build the program looks
    // for, and a model file outside every model folder.
    const auto p = manifest::CurrentPlatform();
    // Operating system, architecture and GPU vendor are taken from the machine running the test,
    // so the package matches what the program detects there.
    llama_ = testkit::InstallLlamaPackage(home_ / ".brindell" / "runtimes",
                                          std::filesystem::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                          p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                          testutil::kShippedLlamaVersion);
    gguf_ = home_ / "models" / "tiny-llama.gguf";
    testutil::WriteTinyLlamaGGUF(gguf_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::filesystem::path home_;
  int port_ = 0;
  // Its executable path identifies the engine's processes, which is how tests find them and prove
  // them gone.
  testkit::InstalledLlamaPackage llama_;
  std::filesystem::path gguf_;
};

TEST_F(DesktopStartTest, BootsServesAndShutsDownInOrderOnSigterm) {
  // The work agent's model is one the user imports only later.
  std::ofstream(home_ / ".brindell" / "config.yaml")
      << "api:\n  port: " << port_ << "\nwork:\n  enabled: true\n  model: tiny-llama\n  memory:\n    enabled: true\n"
      << "    auto_extract: true\n  model_scheduling:\n    idle_delay_seconds: 1\n";
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  std::string api = b.Address("api");
  // The address carries the configured port, so the program read this configuration and did not
  // fall back to another port.
  ASSERT_EQ(api, "http://127.0.0.1:" + std::to_string(port_) + "/v1");

  net::Client client;
  net::ClientRequest models{"GET", api + "/models"};
  auto r = client.Send(base::Context(), models);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->status, 200);
  auto body = base::ParseJSON((*r)->ReadAll().value());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["object"], "list");

  // The statistics summary and the management routes are mounted on the same engine.
  const std::string root = api.substr(0, api.size() - 3);
  for (const std::string& path : {std::string("/v1/model-stats/summary?range=24h"), std::string("/api/benchmarks")}) {
    // A route that was never mounted would answer 404, so a 200 is enough to show that both groups
    // are there.
    auto got = client.Send(base::Context(), net::ClientRequest{"GET", root + path});
    ASSERT_TRUE(got) << path;
    EXPECT_EQ((*got)->status, 200) << path << ": " << (*got)->ReadAll().value_or("");
  }

  // So are the summary routes.
  auto uncached = client.Send(base::Context(), net::ClientRequest{"GET", root + "/api/summary/document-cache/none"});
  ASSERT_TRUE(uncached);
  EXPECT_EQ((*uncached)->status, 404);
  // A missing route gives 404 too; the error code in the body shows that the summary route itself
  // answered.
  EXPECT_NE((*uncached)->ReadAll().value_or("").find("document_cache_not_found"), std::string::npos);

  // A browser sends this OPTIONS request before a JSON POST from another origin and goes on only
  // if the answer allows it.
  net::ClientRequest preflight{"OPTIONS", api + "/chat/completions"};
  preflight.header.Set("Origin", "http://localhost:3000");
  preflight.header.Set("Access-Control-Request-Method", "POST");
  auto pre = client.Send(base::Context(), preflight);
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)->status, 204);
  // The page's own origin comes back, port included, which is what the browser compares.
  EXPECT_EQ((*pre)->header.Get("Access-Control-Allow-Origin"), "http://localhost:3000");

  // The work routes: another site's page starts no run; the thread's
  // snapshot answers local callers.
  {
    net::ClientRequest run{"POST", root + "/work"};
    run.header.Set("Content-Type", "application/json");
    run.header.Set("Origin", "https://evil.example");
    run.body = R"({"threadId":"t-evil","runId":"r1","messages":[{"id":"m1","role":"user","content":"rm -rf ~"}]})";
    auto refused = client.Send(base::Context(), run);
    ASSERT_TRUE(refused) << refused.error().message();
    // The foreign Origin header alone is refused, although the body is a well-formed run. The
    // history request below has no such header, as from a program that is not a browser, and is
    // served.
    EXPECT_EQ((*refused)->status, 403) << (*refused)->ReadAll().value_or("");
    net::ClientRequest history{"POST", root + "/work/history"};
    history.header.Set("Content-Type", "application/json");
    history.body = R"({"threadId":"t-none"})";
    auto snapshot = client.Send(base::Context(), history);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ((*snapshot)->status, 200);
    // A thread nobody has started still answers with a snapshot rather than an error.
    EXPECT_NE((*snapshot)->ReadAll().value_or("").find("MESSAGES_SNAPSHOT"), std::string::npos);
  }

  // The status socket reports the bound port.
  const std::filesystem::path status_socket = home_ / ".brindell" / std::string(kStatusSocketName);
  EXPECT_EQ(StatusSocketPort(status_socket), port_);

  // The panel's services answer through the headless bridge once the boot is done.
  std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  nlohmann::json snapshot;
  // The panel address is announced before the boot has finished, so a failed call, an odd reply
  // and "done": false all mean try again.
  ASSERT_TRUE(testkit::Eventually([&] {
    net::ClientRequest call = PanelRequest(panel, "POST", "call");
    call.body = R"({"service":"BootService","method":"GetBootSnapshot","args":[]})";
    call.header.Set("Content-Type", "application/json");
    auto answer = client.Send(base::Context(), call);
    if (!answer || (*answer)->status != 200) return false;
    auto j = base::ParseJSON((*answer)->ReadAll().value_or(""));
    if (!j) return false;
    // Kept outside the lambda so that the checks after the wait see the snapshot that ended it.
    snapshot = (*j)["result"];
    return snapshot.value("done", false);
  }, 30s));
  EXPECT_EQ(snapshot["stage"], "complete");
  EXPECT_EQ(snapshot["progress"], 100);

  // A summary saved through the panel's export service.
  const std::filesystem::path exported = home_ / "exports" / "summary.md";
  // Nothing has created the exports folder, so saving has to make it.
  const nlohmann::json export_req = {{"format", "md"},
                                     {"path", exported.string()},
                                     {"locale", "en-US"},
                                     {"result", {{"one_liner", "Short."}, {"style", "general"}}},
                                     {"docInfo", nullptr}};
  auto saved = PanelCall(panel, "SummaryExportService", "ExportSummary", nlohmann::json::array({export_req}), 30s);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["path"], exported.string());
  // rfind with position 0 matches only at the very start, so this checks a prefix. With docInfo
  // null the heading falls back to "Pasted text".
  EXPECT_EQ(base::ReadFile(exported).value_or("").rfind("# Pasted text\n", 0), 0u);

  // A coded meeting error reaches the page with its code and details.
  net::ClientRequest meeting = PanelRequest(panel, "POST", "call");
  meeting.body = R"({"service":"MeetingService","method":"DeleteMeeting","args":["ghost"]})";
  meeting.header.Set("Content-Type", "application/json");
  // Sent by hand and not through PanelCall, so that the HTTP status and the structured error body
  // can both be looked at.
  auto refused = client.Send(base::Context(), meeting);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ((*refused)->status, 404);
  auto coded = base::ParseJSON((*refused)->ReadAll().value_or(""));
  ASSERT_TRUE(coded);
  EXPECT_EQ((*coded)["error"]["code"], "meeting_not_found") << coded->dump();
  EXPECT_EQ((*coded)["error"]["details"]["meeting_id"], "ghost") << coded->dump();

  // A model imported through the panel and loaded by a chat.
  nlohmann::json import = {{"source", "gguf"},
                           {"name", "tiny-llama"},
                           {"type", "text-generation"},
                           {"main_gguf_path", gguf_.string()},
                           {"context_size", 512}};
  // The method takes its request as JSON text, so the argument array holds one string, the dumped
  // object, and not the object itself.
  auto imported = PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
  ASSERT_TRUE(imported) << imported.error().message();
  // The first chat has to start the engine and load the model before it answers, hence the long
  // timeout.
  net::Client chat_client(net::ClientOptions{.timeout = 120s});
  // Returns "200 " and the body, or the transport error's text, so a failed comparison prints what
  // went wrong. Callers compare the first four characters.
  auto chat = [&] {
    net::ClientRequest req{"POST", api + "/chat/completions"};
    req.header.Set("Content-Type", "application/json");
    req.body = R"({"model":"tiny-llama","messages":[{"role":"user","content":"hi"}]})";
    auto got = chat_client.Send(base::Context(), req);
    if (!got) return got.error().message();
    return std::to_string((*got)->status) + " " + (*got)->ReadAll().value_or("");
  };
  ASSERT_EQ(chat().substr(0, 4), "200 ");
  // The panel's assistant chats with it through the AG-UI routes.
  {
    net::ClientRequest req{"POST", root + "/agui"};
    req.header.Set("Content-Type", "application/json");
    req.body = nlohmann::json{{"threadId", "t1"},
                              {"runId", "r1"},
                              {"state", {{"model", "tiny-llama"}, {"task_type", "chat"}}},
                              {"messages", {{{"id", "m1"}, {"role", "user"}, {"content", "hi"}}}},
                              {"tools", nlohmann::json::array()},
                              {"context", nlohmann::json::array()}}
                   .dump();
    auto got = chat_client.Send(base::Context(), req);
    ASSERT_TRUE(got) << got.error().message();
    // The answer is an event stream; reading it to its end waits for the run to finish, so the
    // checks below see all its events.
    const std::string events = (*got)->ReadAll().value_or("");
    EXPECT_EQ((*got)->status, 200) << events;
    EXPECT_NE(events.find("TEXT_MESSAGE_CONTENT"), std::string::npos) << events;
    EXPECT_NE(events.find("\"type\":\"RUN_FINISHED\""), std::string::npos) << events;
    EXPECT_TRUE(std::filesystem::exists(home_ / ".brindell" / "persona_memory.sqlite3"));
  }
  // A work turn on the same model, and its thread through the panel's bridge.
  {
    net::ClientRequest req{"POST", root + "/work"};
    req.header.Set("Content-Type", "application/json");
    req.body = nlohmann::json{{"threadId", "w1"},
                              {"runId", "wr1"},
                              {"state", {{"model", "tiny-llama"}, {"title", "Greeting"}}},
                              {"messages", {{{"id", "wm1"}, {"role", "user"}, {"content", "hi"}}}}}
                   .dump();
    auto got = chat_client.Send(base::Context(), req);
    ASSERT_TRUE(got) << got.error().message();
    const std::string events = (*got)->ReadAll().value_or("");
    EXPECT_EQ((*got)->status, 200) << events;
    EXPECT_NE(events.find("\"type\":\"RUN_FINISHED\""), std::string::npos) << events;
    auto threads = PanelCall(panel, "WorkService", "ListWorkSessions", nlohmann::json::array(), 30s);
    ASSERT_TRUE(threads) << threads.error().message();
    // Only w1 may be listed. The refused t-evil run, the history request for t-none and the
    // assistant's thread t1 must not have made a work thread.
    ASSERT_EQ(threads->size(), 1u) << threads->dump();
    const nlohmann::json& t = (*threads)[0];
    EXPECT_EQ(t["threadID"], "w1") << t.dump();
    // The page reads these keys, so they have to be present whatever their values.
    for (const char* key : {"eventCount", "createdAt", "updatedAt"}) EXPECT_TRUE(t.contains(key)) << key << t.dump();
    // The thread's own times (its run's events belong to the agent's application).
    EXPECT_EQ(t["updatedAt"].get<std::string>().substr(0, 2), "20") << t.dump();
  }
  // A turn that names no model runs on the work agent's configured one,
  // imported after the start.
  {
    net::ClientRequest req{"POST", root + "/work"};
    req.header.Set("Content-Type", "application/json");
    req.body = nlohmann::json{{"threadId", "w2"},
                              {"runId", "wr2"},
                              {"state", nlohmann::json::object()},
                              {"messages", {{{"id", "wm2"}, {"role", "user"}, {"content", "I like green tea"}}}}}
                   .dump();
    // The model was not yet known when the program started, so the configured name has to be
    // resolved at the time of the turn.
    auto got = chat_client.Send(base::Context(), req);
    ASSERT_TRUE(got) << got.error().message();
    const std::string events = (*got)->ReadAll().value_or("");
    EXPECT_EQ((*got)->status, 200) << events;
    EXPECT_NE(events.find("\"type\":\"RUN_FINISHED\""), std::string::npos) << events;
    EXPECT_EQ(events.find("work_model_unavailable"), std::string::npos) << events;
    // Its memory extraction runs, on the same model.
    const std::filesystem::path log_file = home_ / ".cache" / "brindell" / "logs" / "Brindell.log";
    // Extraction goes on after the turn's stream has ended, so its log line is waited for. The
    // blank after w2 keeps a longer thread name from matching.
    EXPECT_TRUE(testkit::Eventually([&] {
      return base::ReadFile(log_file).value_or("").find("task=memory thread=w2 ") != std::string::npos;
    }, 30s)) << "no memory extraction for the turn";
  }
  // These process ids are compared again after the second launch: a restarted engine would have
  // another id, a second one would lengthen the list.
  const std::vector<pid_t> engines = testkit::ProcessesRunning(llama_.exe);
  ASSERT_FALSE(engines.empty()) << "the chat ran without the engine";
  const std::filesystem::path mapping = home_ / "run" / "brindell" / "mapping";
  // The folder's entries are recorded now because a launch that cleared them would break the
  // engine still running on them.
  const std::vector<std::string> links = EntriesOf(mapping);
  ASSERT_FALSE(links.empty()) << "the engine was given no model link";
  const std::filesystem::path restore_state = home_ / ".brindell" / "startup_state.json";
  // The file may be missing, which reads as "" before and after alike, so its creation by the
  // second launch would show too.
  const std::string restore_before = base::ReadFile(restore_state).value_or("");

  // A second launch hands over its arguments and exits 0 without touching
  // anything the first one owns: its status socket, the model links, the
  // restore state and the running model.
  BrindellProcess second(home_);
  ASSERT_TRUE(second.Start({"--headless"}));
  // A second launch that stayed running would otherwise block the test for good.
  auto [wctx, wcancel] = base::WithTimeout(base::Context(), 30s);
  auto second_exit = second.proc()->Wait(wctx);
  ASSERT_TRUE(second_exit);
  // Handing over counts as success, so the exit status is 0, unlike the refusal over a locked data
  // folder in a later test.
  EXPECT_TRUE(second_exit->Success()) << second_exit->String();
  EXPECT_NE(base::ReadFile(home_ / "stderr.log").value_or("").find(
                "Brindell is already running for this user with data folder " + (home_ / ".brindell").string() +
                "; this start handed over to it and ends\n"),
            std::string::npos)
      << "the second launch did not say why it ended";
  EXPECT_EQ(client.Send(base::Context(), models).value()->status, 200);
  // Asking the socket again shows that it still leads to the first program; a launch that had
  // replaced the socket file would leave it unanswered.
  EXPECT_EQ(StatusSocketPort(status_socket), port_) << "the first instance lost its status socket";
  EXPECT_EQ(EntriesOf(mapping), links) << "the model links were cleared";
  EXPECT_EQ(base::ReadFile(restore_state).value_or(""), restore_before) << "the restore state was rewritten";
  EXPECT_EQ(testkit::ProcessesRunning(llama_.exe), engines);
  // The chat goes through program and engine once more, so the model links still work and do not
  // merely exist.
  EXPECT_EQ(chat().substr(0, 4), "200 ");

  // Parentage is read while the program lives, since orphans get another parent once it has ended.
  std::vector<pid_t> children = ChildrenOf(b.proc()->pid());
  for (pid_t e : engines) {
    EXPECT_NE(std::find(children.begin(), children.end(), e), children.end()) << "engine " << e << " is no child";
  }
  // A fatal assertion inside a helper only leaves the helper; this macro makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, llama_.exe, "llama-server"));
  EXPECT_FALSE(std::filesystem::exists(status_socket));

  // The log is read after the program has ended, so the shutdown lines are in it.
  std::ifstream log(home_ / ".cache" / "brindell" / "logs" / "Brindell.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Gives the place of a text's first occurrence, so the order of events becomes a comparison of
  // positions. npos is the largest value, so a missing earlier line fails its comparison.
  auto at = [&](const std::string& s) { return text.find(s); };
  ASSERT_NE(at("stage=complete"), std::string::npos);
  EXPECT_EQ(at("meeting service startup failed"), std::string::npos) << "the meeting tables were not set up";
  EXPECT_NE(at("Work AGUI 已挂在 /work"), std::string::npos);
  EXPECT_NE(at("stage=work_runtime_check"), std::string::npos) << "the boot asked the work service for its toolchains";
  EXPECT_LT(at("stage=runtimes"), at("stage=api_server"));
  EXPECT_LT(at("stage=api_server"), at("stage=complete"));
  EXPECT_LT(at("stage=complete"), at("Application exiting"));
  // The first instance heard the second launch's arguments.
  const std::size_t heard = at("Second instance launched with args");
  ASSERT_NE(heard, std::string::npos);
  // The search stays within the one line, from the message to its line break, so a "--headless"
  // logged elsewhere does not count.
  EXPECT_NE(text.substr(heard, text.find('\n', heard) - heard).find("--headless"), std::string::npos);
}

// Whether the process has the window module mapped.
bool MapsWindowModule(pid_t pid) {
  // Linux lists each file mapped into a process here with its path, so this sees a library loaded
  // at run time too. For a process that has ended nothing is read and the answer is false.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libbrindell-shell-gtk.so") != std::string::npos;
}

base::Status StopWithSigterm(platform::Process& p) {
  if (auto st = p.Signal(SIGTERM); !st) return st;
  // The program's ordered shutdown has a deadline of 45 s, and the wait allows it the same.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = p.Wait(ctx);
  if (!exit) return tl::unexpected(exit.error());
  // Ending in time is not enough: a crash or a non-zero status during shutdown is reported as an
  // error too.
  if (!exit->Success()) return base::Err("ended with {}", exit->String());
  return base::Ok();
}

// The entries under folder (symbolic links aside) that a user other than
// the owner could read, with their modes.
std::vector<std::string> OpenToOthers(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // On Linux a symbolic link always shows mode 0777, which says nothing about its target, so
    // links would be false finds.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // 077 keeps the group's and others' bits: 0644 leaves 044 and is listed, 0600 leaves 0 and is
    // not.
    if ((st.st_mode & 077) != 0) out.push_back(fmt::format("{} {:o}", it->path().string(), st.st_mode & 0777));
  }
  return out;
}

TEST_F(DesktopStartTest, OneProgramPerDataFolderItsFilesPrivateAndABusyPortNotSaved) {
  const std::filesystem::path data = home_ / ".brindell";
  const std::filesystem::path config = data / "config.yaml";
  // What an earlier version left readable by everyone.
  ::chmod(data.c_str(), 0755);
  ::chmod(config.c_str(), 0644);
  // The exact text is kept, since the program is expected to run on another port without writing
  // that port back.
  const std::string config_text = base::ReadFile(config).value_or("");
  // Another program holds the configured port.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough to occupy the port; no connection is ever accepted. The socket stays open
  // until the program has ended.
  ASSERT_EQ(::listen(holder, 1), 0);

  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string api = b.Address("api");
  ASSERT_FALSE(api.empty());
  // The program starts in spite of the clash and announces an address, but with another port.
  EXPECT_NE(api, "http://127.0.0.1:" + std::to_string(port_) + "/v1") << "it took the busy port";
  EXPECT_EQ(base::ReadFile(config).value_or(""), config_text) << "the stand-in port was saved";

  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The folder was opened up to 0755 above, so 0700 shows that start-up tightens an existing
  // folder and not just a new one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // This walks the whole folder, so config.yaml, set to 0644 above, must have been tightened as
  // well.
  EXPECT_TRUE(OpenToOthers(data).empty()) << fmt::format("{}", fmt::join(OpenToOthers(data), "\n"));
  const std::filesystem::path cache = home_ / ".cache" / "brindell";
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(OpenToOthers(cache).empty()) << fmt::format("{}", fmt::join(OpenToOthers(cache), "\n"));

  // A launch from another login session (its own runtime folder) on the same home.
  std::filesystem::create_directories(home_ / "run2");
  std::filesystem::permissions(home_ / "run2", std::filesystem::perms::owner_all);
  BrindellProcess second(home_);
  // With its own runtime folder the launch does not find the running program and cannot hand over,
  // so the lock on the data folder has to stop it.
  ASSERT_TRUE(second.Start({"--headless"}, {"XDG_RUNTIME_DIR=" + (home_ / "run2").string()}));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto exit = second.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "the second program runs on the same data folder";
  // This is a refused start, so the status is 1, where a handover ends with 0.
  EXPECT_EQ(exit->code, 1) << exit->String();
  EXPECT_NE(base::ReadFile(home_ / "stderr.log").value_or("").find("another instance is running on the data folder"),
            std::string::npos);
  EXPECT_EQ(base::ReadFile(config).value_or(""), config_text);

  // A start from the same login session with another home (another data
  // folder) hands over to the running program, says which folder it holds,
  // and makes or changes nothing in that home: neither in one that never ran
  // the program nor in one whose data folder an earlier version left open.
  testutil::ProductHome used;
  ::chmod(used.data().c_str(), 0755);
  testkit::TempDir fresh;
  // One home already has a data folder, with its mode loosened to 0755; the other is empty. Both
  // must be left exactly as they were.
  for (const std::filesystem::path& other : {used.path(), fresh.path()}) {
    SCOPED_TRACE(other.string());
    const std::vector<std::string> before = ModesUnder(other);
    BrindellProcess elsewhere(other);
    // Sharing the first program's runtime folder makes this the same login session, so it hands
    // over although its home differs.
    ASSERT_TRUE(elsewhere.Start({"--headless"}, {"XDG_RUNTIME_DIR=" + (home_ / "run").string()}));
    auto [other_ctx, other_cancel] = base::WithTimeout(base::Context(), 60s);
    auto handed = elsewhere.proc()->Wait(other_ctx);
    ASSERT_TRUE(handed) << "the start with another data folder runs beside the first";
    EXPECT_TRUE(handed->Success()) << handed->String();
    const std::string said = base::ReadFile(other / "stderr.log").value_or("");
    EXPECT_NE(said.find("Brindell is already running for this user with data folder " + data.string() +
                        "; this start handed over to it and ends without opening " + (other / ".brindell").string() +
                        "\n"),
              std::string::npos)
        << said;
    // Names and modes are both compared: a created folder would add an entry, and tightening 0755
    // to 0700 would change one.
    EXPECT_EQ(ModesUnder(other), before) << "the start that handed over left its mark";
  }

  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  auto [stop_ctx, stop_cancel] = base::WithTimeout(base::Context(), 45s);
  EXPECT_TRUE(b.proc()->Wait(stop_ctx));
  ::close(holder);
}

TEST_F(DesktopStartTest, WithoutADisplayTheWindowModuleIsNeverLoaded) {
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({}));  // no --headless, and no display named
  ASSERT_FALSE(b.Address("panel").empty());
  ASSERT_FALSE(b.Address("api").empty());
  // Checked after both addresses are known, when start-up has already settled on serving the panel
  // without a window.
  EXPECT_FALSE(MapsWindowModule(b.proc()->pid()));
  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
}

TEST_F(DesktopStartTest, ThePanelOpensWithTheKeyOfItsAddressOrItsFileAndTheLogNeverHoldsIt) {
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  // The key follows "#", and a browser keeps that part of an address to itself, so opening the
  // page does not put the key in the request line. The 64 hexadecimal digits stand for 32 bytes.
  ASSERT_TRUE(std::regex_match(panel, std::regex(R"(http://127\.0\.0\.1:[0-9]+/#key=[0-9a-f]{64})"))) << panel;
  const std::string key = testutil::PanelKey(panel);

  const std::filesystem::path key_file = home_ / "run" / "brindell-panel-key";
  // The file holds the same key as the address, ended by a line break, so either source opens the
  // panel.
  EXPECT_EQ(base::ReadFile(key_file).value_or(""), key + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  net::Client client(net::ClientOptions{.timeout = 30s});
  // PanelRequest puts in the right key, so an empty argument removes the header and any other
  // replaces it. 0 means no answer came, which cannot be mistaken for a refusal.
  auto status_of = [&](const std::string& given) {
    net::ClientRequest call = PanelRequest(panel, "POST", "call");
    call.body = R"({"service":"FeedbackService","method":"AppVersion","args":[]})";
    if (given.empty()) {
      call.header.Del("X-Brindell-Key");
    } else {
      call.header.Set("X-Brindell-Key", given);
    }
    auto answer = client.Send(base::Context(), call);
    return answer ? (*answer)->status : 0;
  };
  EXPECT_EQ(status_of(key), 200);
  EXPECT_EQ(status_of(""), 403);
  // The reversed key has the right length and the right characters, so only a comparison of the
  // value itself can refuse it.
  EXPECT_EQ(status_of(std::string(key.rbegin(), key.rend())), 403);

  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "the key file outlived the program";
  const std::string log = base::ReadFile(home_ / ".cache" / "brindell" / "logs" / "Brindell.log").value_or("");
  // Finding this line proves that the log was read and mentions the panel; otherwise the absence
  // of the key below would prove nothing.
  EXPECT_NE(log.find("panel served at"), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos) << "the log holds the panel's key";
  // Standard error is searched too, since a message printed there would give the key away just as
  // well.
  EXPECT_EQ(base::ReadFile(home_ / "stderr.log").value_or("").find(key), std::string::npos);
}

TEST_F(DesktopStartTest, TelemetryAndFeedbackAnswerThePanelAndEndWithTheProgram) {
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  auto version = PanelCall(panel, "FeedbackService", "AppVersion", nlohmann::json::array(), 30s);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->is_string() && version->get<std::string>().starts_with("v")) << version->dump();
  auto feedback = PanelCall(panel, "FeedbackService", "SubmitFeedback", nlohmann::json::array({"hi", ""}), 30s);
  // No webhook address is configured here, so the request fails while it is built and nothing is
  // sent.
  ASSERT_FALSE(feedback);
  EXPECT_NE(feedback.error().message().find("build request: feedback webhook URL is not set"), std::string::npos);
  // The name is not empty as given; "!!!" is refused because none of its characters count towards
  // an event name.
  auto unnamed = PanelCall(panel, "TelemetryService", "TrackEvent", nlohmann::json::array({{{"name", "!!!"}}}), 30s);
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().message().find("telemetry event name is empty"), std::string::npos);
  auto tracked = PanelCall(panel, "TelemetryService", "TrackEvent",
                           nlohmann::json::array({{{"name", "app.started"}, {"properties", {{"mode", "work"}}}}}), 30s);
  // Usage sharing has not been switched on, yet tracking succeeds, so the page needs no case of
  // its own for that.
  EXPECT_TRUE(tracked) << tracked.error().message();
  EXPECT_TRUE(std::filesystem::exists(home_ / ".brindell" / "telemetry_installation_id"));
  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
}

// "Share usage statistics" is off until the user ticks it: the account
// server named in the settings hears nothing, neither the collector's
// address lookup at start nor for an event. Ticked, the next event looks the
// collector up and is posted; a start with it on looks up at once; taken
// back, events stay at home again.
TEST_F(DesktopStartTest, WithoutSharingTelemetryAsksTheAccountServerForNothing) {
  testkit::FakeWebService account(home_ / "account", "account-server");
  nlohmann::json script = nlohmann::json::parse(
      std::ifstream(std::filesystem::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "telemetry_server.json"));
  // The scripted lookup reply names the collector's address. It is pointed back at this same
  // server, so lookups and posted events are recorded in one place.
  script["routes"][0]["replies"][0]["json"]["data"]["httpAddr"] = account.URL();
  ASSERT_TRUE(account.Start(script));
  // Both regional addresses lead to the fake server, so the outcome does not depend on which of
  // them the program picks.
  std::ofstream(home_ / ".brindell" / "config.yaml")
      << "api:\n  port: " << port_ << "\nservers:\n  account_base_url_cn: \"" << account.URL()
      << "\"\n  account_base_url_intl: \"" << account.URL() << "\"\n";
  // The server outlives both programs of this test, so the count runs on: one lookup in the first
  // run and one in the second make 2.
  auto lookups = [&] { return account.Requests("GET", "/client/otel/getAddr").size(); };
  // Lists one name for each post, taken from its first log record.
  auto posted = [&] {
    std::vector<std::string> names;
    for (const auto& r : account.Requests("POST", "/v1/logs")) {
      // The last argument switches exceptions off: a body that is no JSON gives a discarded value,
      // which is no object and is listed as "?".
      auto doc = nlohmann::json::parse(r.value("body", ""), nullptr, false);
      names.push_back(doc.is_object() ? doc["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["body"].value(
                                            "stringValue", "?")
                                      : "?");
    }
    return names;
  };
  auto track = [](const std::string& panel, const std::string& name) {
    return PanelCall(panel, "TelemetryService", "TrackEvent", nlohmann::json::array({{{"name", name}}}), 30s);
  };
  // The switch is an ordinary saved setting with the text "yes" or "no", written through the same
  // service as the page's other state.
  auto share = [](const std::string& panel, bool on) {
    return PanelCall(panel, "HistoryService", "SetState", nlohmann::json::array({"telemetry.consent", on ? "yes" : "no"}),
                     30s);
  };
  {
    BrindellProcess b(home_);
    ASSERT_TRUE(b.Start());
    const std::string panel = b.Address("panel");
    ASSERT_FALSE(panel.empty());
    auto off = track(panel, "while.off");
    ASSERT_TRUE(off) << off.error().message();
    // Flushing pushes out whatever is waiting, so the 0 below cannot merely mean that nothing had
    // been sent yet.
    ASSERT_TRUE(PanelCall(panel, "TelemetryService", "Flush", nlohmann::json::array(), 30s));
    EXPECT_EQ(lookups(), 0u) << b.LogTail();
    auto on = share(panel, true);
    ASSERT_TRUE(on) << on.error().message();
    ASSERT_TRUE(track(panel, "while.on"));
    // No flush is asked for here; the event has to go out by itself, so its arrival is waited for.
    EXPECT_TRUE(testkit::Eventually([&] { return !posted().empty(); })) << b.LogTail();
    auto stopped = StopWithSigterm(*b.proc());
    EXPECT_TRUE(stopped) << stopped.error().message();
  }
  EXPECT_EQ(lookups(), 1u);
  // Compared after the program has ended, when a last delivery at shutdown would have shown.
  // "while.off" must be neither sent late nor kept for later.
  EXPECT_EQ(posted(), std::vector<std::string>{"while.on"}) << "an event tracked without the consent was sent";
  {
    BrindellProcess b(home_);
    ASSERT_TRUE(b.Start());
    const std::string panel = b.Address("panel");
    ASSERT_FALSE(panel.empty());
    // No event is tracked in this run before the lookup, so it comes from the start itself and
    // shows that the setting was kept.
    EXPECT_TRUE(testkit::Eventually([&] { return lookups() == 2; })) << b.LogTail();
    ASSERT_TRUE(share(panel, false));
    ASSERT_TRUE(track(panel, "taken.back"));
    ASSERT_TRUE(PanelCall(panel, "TelemetryService", "Flush", nlohmann::json::array(), 30s));
    auto stopped = StopWithSigterm(*b.proc());
    EXPECT_TRUE(stopped) << stopped.error().message();
  }
  // Neither the event after the withdrawal nor a repeat of the earlier one may have arrived, flush
  // and shutdown included.
  EXPECT_EQ(posted(), std::vector<std::string>{"while.on"});
}

TEST_F(DesktopStartTest, ThePersonaConsoleIsSeededAndAnswersThePanel) {
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  auto state = PanelCall(panel, "PersonaService", "GetConsoleState", nlohmann::json::array(), 30s);
  ASSERT_TRUE(state) << state.error().message();
  // Nothing has been set up in this home, so the capabilities come from what the program seeds at
  // its first start.
  EXPECT_EQ((*state)["capabilities"].size(), 5u) << state->dump();
  EXPECT_TRUE(std::filesystem::exists(home_ / ".brindell" / "persona-os" / "state.json"));
  auto missing = PanelCall(panel, "PersonaService", "SetAgentOnline", nlohmann::json::array({"agent-x", ""}), 30s);
  // An unknown agent is an error that names it; it is not created on the way.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("agent agent-x not found"), std::string::npos);
  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
}

TEST_F(DesktopStartTest, TheGatewayAnswersThePanelWithTheSeedAndKeepsACredentialAcrossARestart) {
  const std::filesystem::path state_file = home_ / ".brindell" / "gateway" / "state.json";
  // Declared outside the block, because the id is compared after the first program has gone.
  std::string credential_id;
  {
    // The block keeps the first program's handle from reaching into the second half; it has to be
    // stopped before another may open the data folder.
    BrindellProcess b(home_);
    ASSERT_TRUE(b.Start());
    const std::string panel = b.Address("panel");
    ASSERT_FALSE(panel.empty());
    auto state = PanelCall(panel, "GatewayService", "GetState", nlohmann::json::array(), 30s);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_EQ((*state)["platform_support"].size(), 2u) << state->dump();
    EXPECT_EQ((*state)["platform_support"][0]["key"], "wechat");
    // An empty list and not null, so a page can walk through it without a check.
    EXPECT_TRUE((*state)["credentials"].is_array() && (*state)["credentials"].empty());
    EXPECT_TRUE(std::filesystem::exists(state_file));
    auto saved = PanelCall(panel, "GatewayService", "UpsertCredential",
                           nlohmann::json::array({{{"platform", "QQ"}, {"app_id", "app-1"}, {"client_secret", "s3cret"}}}),
                           30s);
    ASSERT_TRUE(saved) << saved.error().message();
    // The answer to the save already masks the secret, so the page never gets back what was typed
    // in.
    EXPECT_EQ((*saved)["client_secret"], "********");
    credential_id = (*saved)["id"].get<std::string>();
    // The gateway reaches the persona console.
    auto offline = PanelCall(panel, "GatewayService", "SetAgentOffline", nlohmann::json::array({"agent-x"}), 30s);
    ASSERT_FALSE(offline);
    // The wording is that of the persona console's own error, which shows that the call was passed
    // on to it.
    EXPECT_NE(offline.error().message().find("agent agent-x not found"), std::string::npos);
    auto stopped = StopWithSigterm(*b.proc());
    EXPECT_TRUE(stopped) << stopped.error().message();
  }
  auto file = base::ReadFile(state_file);
  ASSERT_TRUE(file);
  // Read straight from the disk after the program has ended: the saved secret must not appear
  // there in plain text.
  EXPECT_EQ(file->find("s3cret"), std::string::npos);

  BrindellProcess again(home_);
  ASSERT_TRUE(again.Start());
  const std::string panel = again.Address("panel");
  ASSERT_FALSE(panel.empty());
  auto state = PanelCall(panel, "GatewayService", "GetState", nlohmann::json::array(), 30s);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ((*state)["credentials"].size(), 1u) << state->dump();
  // The same id shows that the credential was read back and not made anew. The platform, entered
  // as "QQ", is stored in lower case.
  EXPECT_EQ((*state)["credentials"][0]["id"], credential_id);
  EXPECT_EQ((*state)["credentials"][0]["platform"], "qq");
  EXPECT_EQ((*state)["credentials"][0]["app_id"], "app-1");
  auto stopped = StopWithSigterm(*again.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
}

// The names the shell registered, in order, as start-up logs them; empty
// until the line is written.
std::vector<std::string> RegisteredServices(const std::filesystem::path& log_file) {
  const std::string text = base::ReadFile(log_file).value_or("");
  const std::size_t line = text.find("msg=\"front-end services registered\"");
  if (line == std::string::npos) return {};
  // The search starts at the message found above, so a "services=" field in an earlier line is
  // passed over.
  const std::size_t at = text.find("services=", line);
  if (at == std::string::npos) return {};
  const std::size_t from = at + std::string_view("services=").size();
  // The list ends at the next blank or line break. At the end of the text find_first_of gives npos
  // and substr takes what is left.
  const std::string list = text.substr(from, text.find_first_of(" \n", from) - from);
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= list.size();) {
    // The min turns a missing comma into the end of the list, so the last name is taken too. For
    // "a,b" the cuts are 0 to 1 and 2 to 3; start then becomes 4, beyond the size of 3, and the
    // loop ends.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

TEST_F(DesktopStartTest, RegistersTheServicesInOrderAndHandsTheGatewayItsConnectors) {
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  const std::filesystem::path log_file = home_ / ".cache" / "brindell" / "logs" / "Brindell.log";
  std::vector<std::string> names;
  // The panel's address can be known before the log line is on disk, so the log is read again
  // until names appear.
  ASSERT_TRUE(testkit::Eventually([&] { return !(names = RegisteredServices(log_file)).empty(); }, 30s));
  // The product's front-end services in their order; the work agent's jobs
  // have a service of their own beside the work agent's, and the stores a
  // start set aside one of their own last.
  const std::vector<std::string> want = {
      "sqlite",           "notifications",    "OtaService",          "EnvFixService",   "FeedbackService",
      "MonitorService",   "RuntimeService",   "BenchmarkService",    "BootService",     "TokenRouterService",
      "ModelService",     "PanelService",     "VisualMonitorService", "ModelStatsService", "ModelRecordService",
      "HistoryService",   "SummaryExportService", "MeetingService",  "AccountService",  "TelemetryService",
      "GatewayService",   "PersonaService",   "WorkService",         "WorkJobService",  "AppService",
      "StartupNoticeService", "StoreNoticeService"};
  // Comparing the whole lists checks the order as well, so adding or moving a service means
  // changing this list too.
  EXPECT_EQ(names, want);

  // The usage statistics answer the panel too.
  auto summary = PanelCall(panel, "ModelStatsService", "GetSummary", nlohmann::json::array({{{"range", "24h"}}}), 30s);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(summary->is_object()) << summary->dump();

  // The gateway holds WeChat and the two placeholders, which bind at once and reach no network.
  auto connectors = PanelCall(panel, "GatewayService", "ListConnectors", nlohmann::json::array(), 30s);
  ASSERT_TRUE(connectors) << connectors.error().message();
  std::map<std::string, nlohmann::json> by_platform;
  // Collected by platform name, so the checks do not depend on the order in which connectors are
  // listed.
  for (const auto& c : *connectors) by_platform[c["platform"].get<std::string>()] = c["capabilities"];
  ASSERT_EQ(by_platform.size(), 3u) << connectors->dump();
  for (const char* p : {"qq", "feishu"}) {
    for (const char* cap : {"supports_binding", "supports_proactive", "supports_images", "supports_files"}) {
      // Indexing a missing platform or capability gives null, which does not equal true, so an
      // absence fails like a false.
      EXPECT_EQ(by_platform[p][cap], true) << p << " " << cap;
    }
  }
  EXPECT_EQ(by_platform["wechat"]["supports_files"], false);
  auto bound = PanelCall(panel, "GatewayService", "StartPlatformBinding",
                         nlohmann::json::array({{{"platform", " QQ "}, {"character_id", "night owl"}}}), 30s);
  ASSERT_TRUE(bound) << bound.error().message();
  // The id shows how input is normalised: " QQ " is trimmed and put in lower case, and the blank
  // in "night owl" becomes a hyphen.
  EXPECT_EQ((*bound)["id"], "bind-night-owl-qq");
  EXPECT_EQ((*bound)["status"], "bound");
  const nlohmann::json message = {{"platform", "wechat"},
                                  {"receiver_id", "user@im"},
                                  {"parts", nlohmann::json::array({{{"type", "text"}, {"text", "hi"}}})}};
  auto sent = PanelCall(panel, "GatewayService", "SendMessage", nlohmann::json::array({message}), 30s);
  // No WeChat account is set up, so the message is refused for want of a client and nothing leaves
  // the machine.
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("wechat client is not configured"), std::string::npos);
  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
}

TEST_F(DesktopStartTest, TheTokenRouterStartsAtBootAndEndsWithTheProgram) {
  // Start-up gives the router its fixed port.
  constexpr int kRouterPort = 16621;
  // The port is fixed and cannot be moved out of the way, so a machine that already uses it skips
  // the test.
  if (runtime::LocalPortAccepts(kRouterPort, 200ms)) GTEST_SKIP() << "something else listens on " << kRouterPort;
  auto router = testkit::InstallFakeEngine(home_ / "fakes", "token-router", "token-router");
  // The health route answers "ok". The shutdown route makes the fake end itself with code 0, as a
  // router that obeys the request would.
  router.Script({{"routes",
                  {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
                   {{"method", "POST"}, {"path", "/v1/admin/shutdown"}, {"replies", {{{"crash", {{"code", 0}}}}}}}}}});
  // This variable makes the program start the fake in place of a real router.
  const std::vector<std::string> env = {"BRINDELL_TOKEN_ROUTER_EXE=" + router.exe.string()};
  const std::string home_dir = (home_ / ".brindell" / "token-router").string();
  // The router's configuration from an earlier run, with its gateway key.
  std::filesystem::create_directories(home_dir);
  // Written before the start because the status socket reports the key that was read at start-up.
  std::ofstream(std::filesystem::path(home_dir) / "config.toml") << "[[gateway.api_keys]]\nkey = \"sk-gw-test\"\n";

  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({"--headless"}, env));
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  nlohmann::json status;
  const bool healthy = testkit::Eventually(
      [&] {
        auto got = PanelCall(panel, "TokenRouterService", "GetStatus", nlohmann::json::array(), 30s);
        // The last status is kept for the failure message, where it shows how far the router got.
        if (got) status = *got;
        // Running comes with the process; healthy with its first answered
        // health ping, which a loaded machine may still be waiting for.
        return got && (*got)["state"] == "running" && (*got)["healthy"] == true;
      },
      60s);
  // The port is the machine's, not the test's: a program that took it after
  // the check above leaves nothing here to judge.
  if (!healthy && !router.Records("listen_failed").empty()) {
    GTEST_SKIP() << "another program took port " << kRouterPort << " during the test";
  }
  ASSERT_TRUE(healthy) << status.dump() << "\n" << nlohmann::json(router.Records()).dump();
  EXPECT_EQ(status["base_url"], "http://127.0.0.1:16621");
  EXPECT_EQ(status["exe_path"], router.exe.string());
  // One start at boot; a machine loaded enough to miss three health pings in a
  // row has the supervisor start it again, which is its job.
  auto starts = router.Records("start");
  ASSERT_GE(starts.size(), 1u);
  // The full argument list is compared, so the home folder, the port and the serving mode must all
  // be passed, in this order.
  EXPECT_EQ(starts[0]["args"], nlohmann::json({"--home", home_dir, "--port", "16621", "__serve"}));
  // The gateway key, read once at start for the status socket, and on demand for the panel.
  auto status_of_socket = SocketStatus(home_ / ".brindell" / std::string(kStatusSocketName));
  ASSERT_TRUE(status_of_socket.is_object());
  EXPECT_EQ(status_of_socket.value("token_router_api_key", ""), "sk-gw-test") << status_of_socket.dump();
  // The panel reads the key through another path than the status socket, so both are checked
  // against the same file.
  auto key = PanelCall(panel, "TokenRouterService", "GetDefaultGatewayAuthKey", nlohmann::json::array(), 30s);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "sk-gw-test");

  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(testkit::ProcessesRunning(router.exe).empty()) << "the router outlived the program";
  // The recorded request shows that the router was asked to end through its own route and was not
  // simply killed.
  EXPECT_FALSE(router.Records("request", "/v1/admin/shutdown").empty());

  // Killed outright, the program takes its router with it.
  BrindellProcess killed(home_);
  ASSERT_TRUE(killed.Start({"--headless"}, env));
  ASSERT_TRUE(testkit::Eventually([&] { return router.Records("start").size() == 2; }, 60s));
  // A running router has to be seen first; otherwise the empty list after the kill could mean that
  // it had not started yet.
  ASSERT_TRUE(testkit::Eventually([&] { return !testkit::ProcessesRunning(router.exe).empty(); }));
  // A killed program runs no shutdown code, so the router's end cannot depend on the request
  // checked above.
  ASSERT_TRUE(killed.proc()->Kill());
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessesRunning(router.exe).empty(); }))
      << "the router outlived a killed program";
}

// A document summary with the model left on automatic stays on this machine:
// with only an imported endpoint it is refused before anything is sent;
// with a local model beside it the summary goes to the local model, which
// the page can be told beforehand, as the meeting notes can; named in the
// request, the endpoint gets it.
TEST_F(DesktopStartTest, AnAutomaticSummaryGoesToTheLocalModelNeverToAnImportedEndpoint) {
  // Each model writes a summary the service takes: an outline, and one
  // section for the whole document.
  const nlohmann::json outline = {{"one_liner", "Tea is steamed or oxidised."},
                                  {"tldr", nlohmann::json::array({"Green tea is steamed."})},
                                  {"outline", nlohmann::json::array()},
                                  {"note", ""}};
  const nlohmann::json section = {{"heading", "Tea"}, {"body", "Green tea is steamed; black tea is oxidised."}};
  // Each reply is chosen by a phrase in the prompt, so the fake answers the outline, keyword and
  // section stages differently. The script lies beside the executable.
  std::ofstream(llama_.exe.parent_path() / "fake-llama-server.json")
      << nlohmann::json{{"replies",
                         {{{"when", "【目录与概要】"}, {"reply", outline.dump()}},
                          {{"when", "【关键词】"}, {"reply", nlohmann::json{{"keywords", {"tea"}}}.dump()}},
                          {{"when", "只针对【"}, {"reply", section.dump()}}}}}
             .dump();
  // The endpoint streams, as the summary asks it to: every stage gets the
  // outline, which is enough for a summary.
  testkit::FakeServer endpoint;
  // One event carries the role, the whole text and the finish reason together, so the stream is
  // complete after a single chunk.
  const base::Json chunk = {
      {"id", "chatcmpl-remote"},
      {"object", "chat.completion.chunk"},
      {"created", 1},
      {"model", "remote-model"},
      {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", outline.dump()}}}, {"finish_reason", "stop"}}}}};
  endpoint.RespondSSE("POST", "/v1/chat/completions", {.events = {chunk.dump()}});

  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string api = b.Address("api");
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(api.empty());
  // Requests about models are made only once the boot has finished, so a refusal below cannot come
  // from a program still starting.
  ASSERT_TRUE(testutil::BootDone(panel));
  // Cuts the three characters of "/v1", since the summary routes lie outside it.
  const std::string root = api.substr(0, api.size() - 3);
  // Named to come first in every listing.
  const nlohmann::json import = {{"source", "openai-compatible"}, {"type", "text-generation"},
                                 {"name", "a-remote"},            {"base_url", endpoint.URL("/v1")},
                                 {"model_id", "remote-model"},    {"api_key", "sk-remote"}};
  auto imported = PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
  ASSERT_TRUE(imported) << imported.error().message();

  // A summary takes several model calls, and the first of them has to start the engine.
  net::Client client(net::ClientOptions{.timeout = 240s});
  // Returns the status and the parsed body, with 0 and null when no answer came. A null body sends
  // a request without content.
  auto send = [&](const std::string& method, const std::string& path, const nlohmann::json& body) {
    net::ClientRequest req{method, root + path};
    if (!body.is_null()) {
      req.header.Set("Content-Type", "application/json");
      req.body = body.dump();
    }
    auto got = client.Do(base::Context(), req);
    EXPECT_TRUE(got) << path << ": " << (got ? "" : got.error().message());
    std::pair<int, nlohmann::json> out{0, nullptr};
    if (!got) return out;
    out.first = got->status;
    auto j = base::ParseJSON(got->body);
    // A body that is no JSON is kept as a string, so the failure messages can still print it.
    out.second = j ? *j : nlohmann::json(got->body);
    return out;
  };
  const nlohmann::json doc = {{"markdown", "# Tea\n\nGreen tea is steamed. Black tea is oxidised.\n"}};

  // Only the endpoint: a clear refusal, told beforehand and on the summary itself.
  auto [none_status, none] = send("GET", "/api/summary/model", nullptr);
  // 409 says that the request is fine but the present state does not allow it; the code lets the
  // page tell this case from others.
  EXPECT_EQ(none_status, 409) << none.dump();
  EXPECT_EQ(none["error"].value("code", ""), "no_local_model") << none.dump();
  auto [refused_status, refused] = send("POST", "/api/summary/summarize", doc);
  EXPECT_EQ(refused_status, 409) << refused.dump();
  EXPECT_NE(refused["error"].value("message", "").find("no local model"), std::string::npos) << refused.dump();
  auto notes_none = PanelCall(panel, "MeetingService", "GetMeetingNotesModel", nlohmann::json::array(), 30s);
  ASSERT_FALSE(notes_none);
  EXPECT_NE(notes_none.error().message().find("meeting_model_not_configured"), std::string::npos)
      << notes_none.error().message();
  // The endpoint is the only model here, and it has recorded no request at all, not even a trial
  // one from the import.
  EXPECT_TRUE(endpoint.Requests().empty()) << "the document left the machine";

  // A local model beside it: named before anything runs, then summarising.
  auto local = testutil::ImportGGUF(panel, "tiny-llama", gguf_, 4096);
  ASSERT_TRUE(local) << local.error().message();
  auto [chosen_status, chosen] = send("GET", "/api/summary/model", nullptr);
  EXPECT_EQ(chosen_status, 200) << chosen.dump();
  // Equality with the whole object also rules out extra fields. "running" is false because naming
  // the model does not start it.
  EXPECT_EQ(chosen, nlohmann::json({{"model_name", "tiny-llama"}, {"automatic", true}, {"local", true},
                                    {"running", false}}));
  auto notes = PanelCall(panel, "MeetingService", "GetMeetingNotesModel", nlohmann::json::array(), 30s);
  ASSERT_TRUE(notes) << notes.error().message();
  // Meeting notes choose by the same rule, so they too name the local model, though "a-remote"
  // sorts before it.
  EXPECT_EQ((*notes)["model_name"], "tiny-llama") << notes->dump();
  EXPECT_EQ((*notes)["automatic"], true) << notes->dump();
  auto [summary_status, summary] = send("POST", "/api/summary/summarize", doc);
  EXPECT_EQ(summary_status, 200) << summary.dump();
  EXPECT_EQ(summary.value("model_name", ""), "tiny-llama") << summary.dump();
  // The endpoint is still configured and was listed first, yet the finished summary has sent it
  // nothing.
  EXPECT_TRUE(endpoint.Requests().empty()) << "the document left the machine";
  auto [running_status, running] = send("GET", "/api/summary/model", nullptr);
  // The summary has started the engine, so the same question now answers true.
  EXPECT_EQ(running.value("running", false), true) << running.dump();

  // Chosen for this summary, the endpoint gets it.
  nlohmann::json named = doc;
  // Naming the model in the request is the user's own choice, the one case in which the document
  // may leave the machine.
  named["model_name"] = "a-remote";
  auto [remote_status, remote] = send("POST", "/api/summary/summarize", named);
  EXPECT_EQ(remote.value("model_name", ""), "a-remote") << remote_status << " " << remote.dump();
  const auto asked = endpoint.Requests();
  ASSERT_FALSE(asked.empty()) << "the named endpoint was never asked";
  // The endpoint is asked for its own "model_id"; the local name "a-remote" means nothing to it.
  EXPECT_EQ(asked.front().JSON().value("model", ""), "remote-model");
  // The document's text is in the request, so the endpoint received the real input and not just a
  // trial call.
  EXPECT_NE(asked.front().body.find("Green tea is steamed"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, llama_.exe, "llama-server"));
}

// Without a Secret Service (no session bus here) an endpoint's key is kept in
// the data folder's secrets file, the owner's alone: after a restart the
// model still has it, says where it is kept, and every chat request carries
// it. The log says where once per run, and no log or setting holds the key.
TEST_F(DesktopStartTest, WithoutAKeyringAnEndpointKeyOutlivesARestartInTheSecretsFile) {
  testkit::FakeServer endpoint;
  const base::Json answer = {
      {"id", "chatcmpl-remote"},
      {"object", "chat.completion"},
      {"created", 1},
      {"model", "remote-model"},
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "remote"}}}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
  endpoint.RespondJSON("POST", "/v1/chat/completions", 200, answer);
  const std::filesystem::path data = home_ / ".brindell";
  const std::filesystem::path keys = data / "secrets" / "keys.json";
  // A distinctive text, so finding it in any file can only mean that the key was written there.
  const std::string secret = "sk-kept-7f3a";
  // Returns 0 when the file is missing, which no expected mode equals. lstat makes sure that the
  // entry itself is judged and not a link's target.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  };
  // Uses expectations only, so a failed chat is reported and the rest of the test still runs.
  auto chat = [&](BrindellProcess& b) {
    const std::string api = b.Address("api");
    net::Client client(net::ClientOptions{.timeout = 120s});
    net::ClientRequest req{"POST", api + "/chat/completions"};
    req.header.Set("Content-Type", "application/json");
    req.body = nlohmann::json({{"model", "a-remote"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}).dump();
    auto got = client.Do(base::Context(), req);
    EXPECT_TRUE(got && got->status == 200) << (got ? got->body : got.error().message());
  };
  // Gathers each log file under the home, the captured standard error included, so a message
  // counts wherever it was written.
  auto logged = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_, ec)) {
      if (e.is_regular_file() && e.path().extension() == ".log") all += base::ReadFile(e.path()).value_or("");
    }
    return all;
  };
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The message has to name the full path, so that a user can find the file.
  const std::string told = "keys are kept in " + keys.string();

  {
    BrindellProcess b(home_);
    ASSERT_TRUE(b.Start());
    const std::string panel = b.Address("panel");
    ASSERT_TRUE(testutil::BootDone(panel));
    const nlohmann::json import = {{"source", "openai-compatible"}, {"type", "text-generation"},
                                   {"name", "a-remote"},            {"base_url", endpoint.URL("/v1")},
                                   {"model_id", "remote-model"},    {"api_key", secret}};
    auto imported = PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
    ASSERT_TRUE(imported) << imported.error().message();
    chat(b);
    ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, llama_.exe, "llama-server"));
  }
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(mode_of(keys.parent_path()), 0700u);
  // The key must be in this file, or the later search through the other files would prove nothing.
  EXPECT_NE(base::ReadFile(keys).value_or("").find(secret), std::string::npos);
  EXPECT_EQ(count(logged(), told), 1u) << logged();

  // A kill in the middle of a write left a copy beside the file: the next start removes it.
  const std::filesystem::path leftover = keys.parent_path() / ".keys.json.tmp-AbC123";
  // The copy holds the key as well, so a start that left it there would also fail the search at
  // the end.
  std::filesystem::copy_file(keys, leftover);

  BrindellProcess again(home_);
  ASSERT_TRUE(again.Start());
  const std::string panel = again.Address("panel");
  ASSERT_TRUE(testutil::BootDone(panel));
  auto model = PanelCall(panel, "ModelService", "GetModel", nlohmann::json::array({"a-remote"}), 30s);
  ASSERT_TRUE(model) << model.error().message();
  // The model's answer says that a key is set and where it is kept, but never the key itself,
  // which the search of the whole answer below confirms.
  EXPECT_EQ((*model)["parameters"].value("api_key_configured", false), true) << model->dump();
  EXPECT_EQ((*model)["parameters"].value("api_key_kept_in", ""), keys.string()) << model->dump();
  EXPECT_EQ(model->dump().find(secret), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  chat(again);
  const auto asked = endpoint.Requests();
  // One request from each run's chat and no others, so the second must have used the key read back
  // from the file.
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) EXPECT_EQ(r.header.Get("Authorization"), "Bearer " + secret);
  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(again, llama_.exe, "llama-server"));

  // Told once in each run; the key itself in no log, setting or manifest.
  const std::string logs = logged();
  // Logs outlive a restart, so the first run's message is still there and the second run adds one:
  // 1 + 1 = 2.
  EXPECT_EQ(count(logs, told), 2u) << logs;
  EXPECT_EQ(logs.find(secret), std::string::npos);
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data, ec)) {
    // Only the secrets file may hold the key. Everything else in the data folder is searched,
    // databases and settings alike.
    if (!e.is_regular_file() || e.path() == keys) continue;
    EXPECT_EQ(base::ReadFile(e.path()).value_or("").find(secret), std::string::npos) << e.path();
  }
}

TEST_F(DesktopStartTest, UnderADisplayTheWindowModuleOpensTheWindow) {
  // The helper returns the reason why no X server can be started, or "" when one can; a machine
  // without one skips the test.
  if (std::string missing = testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto x = testkit::XServer::Start(1920, 1080);
  ASSERT_TRUE(x) << x.error().message();
  const std::string display = (*x)->Display();
  // Started as a user starts it: no variables that tell WebKit how to draw.
  BrindellProcess b(home_);
  // No --headless here: the display named in the environment is what makes the program open a
  // window.
  ASSERT_TRUE(b.Start({}, {"DISPLAY=" + display}));
  ASSERT_FALSE(b.Address("api").empty());
  EXPECT_TRUE(MapsWindowModule(b.proc()->pid()));
  // The window shows the Home page: the rail's brand mark in the panel's
  // accent colour (light or dark), not a black window.
  testkit::ScopedEnv on_display("DISPLAY", display);
  std::string png;
  // Takes a picture of the screen and counts the accent-coloured pixels. A failed capture or
  // decode counts as 0, so the caller simply tries again.
  auto accent_pixels = [&] {
    auto shot = shell::gtk::CaptureScreenImage(base::Context(), "");
    if (!shot) return 0;
    png = *shot;
    int w = 0, h = 0, n = 0;
    // The last argument asks for three channels whatever the picture holds, so each pixel below is
    // exactly three bytes: pixel 10 starts at byte 30.
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                              &w, &h, &n, 3);
    if (px == nullptr) return 0;
    int count = 0;
    // Each channel may differ by up to 23, which allows for smoothed edges: a red of 0x24, or 36,
    // accepts 13 to 59.
    auto near = [](const unsigned char* p, int r, int g, int b) {
      return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
    };
    for (int i = 0; i < w * h; ++i) {
      const unsigned char* p = px + static_cast<std::size_t>(i) * 3;
      // The first colour is the light theme's accent and the second the dark theme's, so the
      // result does not depend on the desktop's setting.
      if (near(p, 0x24, 0x59, 0xc9) || near(p, 0x6d, 0x9c, 0xff)) ++count;
    }
    stbi_image_free(px);
    return count;
  };
  // More than 800 of the screen's 2,073,600 pixels have to match, so a few stray ones are not
  // enough. The page needs time to draw, hence the repeated captures.
  EXPECT_TRUE(testkit::Eventually([&] { return accent_pixels() > 800; }, 60s)) << "the window shows no panel";
  std::filesystem::create_directories(BRINDELL_TEST_ARTIFACTS_DIR);
  // The last captured picture is saved even when the expectation above failed, so that it can be
  // looked at.
  std::ofstream(std::filesystem::path(BRINDELL_TEST_ARTIFACTS_DIR) / "window-home.png", std::ios::binary) << png;
  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
  // The X server goes last, after the program has ended, so the clean exit is not disturbed by a
  // vanished display.
  x->reset();
}

}  // namespace
}  // namespace brindell::desktop
