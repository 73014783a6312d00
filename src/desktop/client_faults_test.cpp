// Refused inputs sent to the running program: the panel's bridge calls and
// the OpenAI, Anthropic and Ollama routes answer a client's mistake (a model
// of the wrong kind, a missing file, an unknown id, malformed JSON, fields of
// the wrong type, values out of range, required fields left out) with a 4xx
// in the dialect's error shape, never a 5xx.
#include "base/file.h"
#include "base/text/json.h"
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "runtime/contract/vendor.h"
#include "testing/common/port.h"
#include "testing/llama_package.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <map>
#include <set>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Decides two things for a request: which error shape InShape demands of the answer, and where the
// request goes. A kBridge case is built by PanelRequest against the panel address, while the other
// three are plain requests to a path under the API root. A new dialect needs its own case in
// InShape, or its answers fall through to false there.
enum class Dialect { kBridge, kOpenAI, kAnthropic, kOllama };

// Whether body is an error in the dialect's shape.
bool InShape(Dialect d, const std::string& body) {
  // With the callback null and exceptions off, malformed or empty text gives a discarded value
  // instead of throwing, so a plain-text or empty error page is judged as a wrong shape and not as
  // a crash of the test.
  json j = json::parse(body, nullptr, false);
  // This check must come before the lookups below, because operator[] with a string key throws on
  // an array, a string or a discarded value. Once j is known to be an object, a missing key merely
  // inserts null into this local copy, and null fails each of the type checks.
  if (!j.is_object()) return false;
  switch (d) {
    case Dialect::kBridge:
      // The loosest of the four: the error may be a bare string or an object, and nothing inside
      // the object is checked. {"error":"no such model"} passes, {"error":null} does not.
      return j.contains("error") && (j["error"].is_string() || j["error"].is_object());
    case Dialect::kOpenAI:
      // The order within the condition matters. If error were a string, looking up message in it
      // would throw, so is_object is tested first and the && stops there.
      return j["error"].is_object() && j["error"]["message"].is_string() && j["error"]["type"].is_string();
    case Dialect::kAnthropic:
      // The Anthropic shape has a type at the top as well as one inside error, as in
      // {"type":"error","error":{"type":"...","message":"..."}}. An OpenAI-shaped body without the
      // outer type fails here, since the missing key reads as null.
      return j["type"] == "error" && j["error"].is_object() && j["error"]["type"].is_string() &&
             j["error"]["message"].is_string();
    case Dialect::kOllama:
      // Here error has to be the message itself, so {"error":{"message":"x"}} from another dialect
      // is rejected even though the bridge check would take it.
      return j["error"].is_string();
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return false;
}

// Sets up one running program with one real text-generation model, then sends it a table of bad
// requests in sequence and compares both the exact status and the error shape. The cases share
// that process and its state, so a new case must not remove or rename tiny-llama, on which many of
// the others rely.
TEST(ClientFaultsTest, EveryRefusedBodyIsAnswered4xxInTheDialectsShape) {
  // Declared before the process object, so it is destroyed after it and the home directory
  // outlives the program that uses it.
  testutil::ProductHome home;
  const auto p = manifest::CurrentPlatform();
  auto llama = testkit::InstallLlamaPackage(home.data() / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server",
                                            p.os, p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                            testutil::kShippedLlamaVersion);
  const fs::path gguf = home.path() / "models" / "tiny-llama.gguf";
  testutil::WriteTinyLlamaGGUF(gguf);
  // This file exists but holds no model, which separates its case from the missing one: importing
  // junk.gguf must give 400, while a path with nothing behind it must give 404.
  const fs::path junk = home.path() / "models" / "junk.gguf";
  ASSERT_TRUE(base::WriteFileAtomic(junk, "not a model"));
  // Only the path is made and nothing is ever written there. The cases that expect 404 for a file
  // depend on that.
  const std::string missing = (home.path() / "models" / "missing.gguf").string();

  testutil::BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  const std::string api = b.Address("api");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(testutil::BootDone(panel));
  // This import has to succeed before the table runs. It makes the name tiny-llama taken, which
  // the two 409 cases need (one of them in capitals, so the clash must ignore case), and it gives
  // the API routes an existing model of the wrong kind for embeddings, speech and images.
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf, 1024);
  ASSERT_TRUE(imported) << imported.error().message();
  // Cuts the last three characters off the API address, such as a closing /v1, because the paths
  // in the table bring their own /v1 or /api prefix. An address ending in ":8080/v1" becomes one
  // ending in ":8080", to which "/api/chat" can be added.
  const std::string root = api.substr(0, api.size() - 3);

  // A call of the panel's bridge, its arguments as the page sends them.
  auto call = [](const std::string& service, const std::string& method, const json& args) {
    // args is passed through as given, not forced into an array, so a case can also send an object
    // where the bridge takes a list, as the StartApp case does.
    return json{{"service", service}, {"method", method}, {"args", args}}.dump();
  };
  // The one argument is itself a string of JSON, hence the inner dump: the body is encoded twice.
  // A bad inner text, such as the "{not json" case, therefore travels inside a well-formed
  // envelope and tests a different parse from the case whose whole body is broken.
  auto gguf_import = [&](const std::string& name, const std::string& type, const std::string& path) {
    return call("ModelService", "ImportLocalModel",
                json::array({json{{"source", "gguf"}, {"name", name}, {"type", type}, {"main_gguf_path", path}}.dump()}));
  };
  // Takes the schedule by value so that it can add the name and message. With those filled in, the
  // schedule is the part left to refuse. Unlike the model calls, the job goes as a plain object
  // and not as a dumped string.
  auto job = [&](json schedule) {
    schedule["name"] = "report";
    schedule["message"] = "write the report";
    return call("WorkJobService", "CreateWorkJob", json::array({schedule}));
  };
  // Names the imported model, so that a 400 comes from the options and not a 404 from an unknown
  // model. The request is a dumped string inside the array, as in gguf_import.
  auto start = [&](const json& llamacpp) {
    return call("ModelService", "StartModel",
                json::array({json{{"model", "tiny-llama"}, {"llamacpp", llamacpp}}.dump()}));
  };
  // A fragment without outer braces, to be spliced into hand-written bodies after a comma. The
  // bodies are built as text so that they can also be cut short or malformed, which a json object
  // could not express.
  const std::string hi = R"("messages":[{"role":"user","content":"hi"}])";
  // Builds 100000 opening and 100000 closing brackets, which is balanced and valid JSON. The case
  // using it must be refused for its depth or its content, not for its syntax, and code that
  // recurses once per level could run out of stack on it.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  deep += std::string(100000, ']');

  // One request and the answer it must get. A body should carry a single mistake, since with two
  // the status would depend on which is checked first: the Anthropic case without max_tokens, for
  // example, has a known model and proper messages, so the 400 can be put down to the missing
  // field.
  struct Case {
    Dialect dialect;
    // For the bridge, path is the short name handed to PanelRequest, such as "call". For the other
    // dialects it starts with a slash and is appended to root as it stands.
    std::string method, path, body;
    // The exact status, not just some 4xx: an unknown id is 404, a taken name 409, and bad input
    // or a model of the wrong kind 400. InstallModel shows the difference, with 404 for ghost and
    // 400 for tiny-llama.
    int status;
  } cases[] = {
      // The panel walk's refusals.
      {Dialect::kBridge, "POST", "call", gguf_import("tiny-llama", "text-generation", gguf.string()), 409},
      {Dialect::kBridge, "POST", "call", gguf_import("TINY-LLAMA", "text-generation", gguf.string()), 409},
      {Dialect::kBridge, "POST", "call", gguf_import("other", "text-generation", missing), 404},
      {Dialect::kBridge, "POST", "call", gguf_import("other", "text-generation", junk.string()), 400},
      {Dialect::kBridge, "POST", "call", gguf_import("other", "embedding", gguf.string()), 400},
      {Dialect::kBridge, "POST", "call", gguf_import("", "text-generation", gguf.string()), 400},
      {Dialect::kBridge, "POST", "call", call("ModelService", "ImportLocalModel", json::array({"{not json"})), 400},
      {Dialect::kBridge, "POST", "call", call("ModelService", "ImportLocalModel", json::array({42})), 400},
      {Dialect::kBridge, "POST", "call", call("ModelService", "ProbeLocalModel", json::array({missing})), 404},
      {Dialect::kBridge, "POST", "call", call("ModelService", "GetModel", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("ModelService", "GetModelStartOptions", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("ModelService", "GetModelRuntimeInfo", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("ModelService", "StopModel", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("ModelService", "InstallModel", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("ModelService", "InstallModel", json::array({"tiny-llama"})), 400},
      {Dialect::kBridge, "POST", "call", call("ModelService", "UninstallModel", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("ModelService", "ListModels", json::array({"{bad"})), 400},
      {Dialect::kBridge, "POST", "call", call("ModelService", "ImportImageLora", json::array({"ghost", missing})), 404},
      {Dialect::kBridge, "POST", "call", call("ModelService", "DeleteImageLora", json::array({"ghost", "a.safetensors"})),
       404},
      {Dialect::kBridge, "POST", "call", call("RuntimeService", "StartRuntimeInstall", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("PersonaService", "DeletePersona", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("AppService", "StartApp", json::object()), 400},
      {Dialect::kBridge, "POST", "call", call("WorkService", "GetWorkSession", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call",
       call("WorkService", "SetWorkConfig", json::array({{{"max_tool_iterations", -4}}})), 400},
      {Dialect::kBridge, "POST", "call", call("WorkService", "SetWorkConfig", json::array({"not an object"})), 400},
      {Dialect::kBridge, "POST", "call",
       call("RuntimeService", "UpdateSystemConfig", json::array({{{"work", {{"max_llm_calls", "x"}}}}})), 400},
      {Dialect::kBridge, "POST", "call",
       call("RuntimeService", "UpdateSystemConfig", json::array({{{"work", {{"tool_profile", "everything"}}}}})), 400},
      {Dialect::kBridge, "POST", "call",
       call("RuntimeService", "UpdateSystemConfig", json::array({{{"api", {{"port", 70000}}}}})), 400},
      {Dialect::kBridge, "POST", "call", call("RuntimeService", "UpdateSystemConfig", json::array({"nope"})), 400},
      // Keys nothing reads, on the roads that write settings.
      {Dialect::kBridge, "POST", "call",
       call("WorkService", "SetWorkConfig", json::array({{{"max_tool_iteration", 5}}})), 400},
      {Dialect::kBridge, "POST", "call",
       call("RuntimeService", "UpdateSystemConfig",
            json::array({{{"work", {{"tools", {{"exec_comand", {{"enabled", false}}}}}}}}})),
       400},
      // Job schedules that do not read, and a kind there is none of.
      {Dialect::kBridge, "POST", "call", job({{"kind", "every"}, {"every", "10x"}}), 400},
      {Dialect::kBridge, "POST", "call", job({{"kind", "cron"}, {"cron_expr", "not a cron"}}), 400},
      {Dialect::kBridge, "POST", "call", job({{"kind", "at"}, {"at", "yesterday"}}), 400},
      {Dialect::kBridge, "POST", "call", job({{"kind", "bogus"}}), 400},
      // Start options out of their range or that nothing reads.
      {Dialect::kBridge, "POST", "call", start({{"cache_reuse", -9}}), 400},
      {Dialect::kBridge, "POST", "call", start({{"spec_ngram_size_n", 1e6}}), 400},
      {Dialect::kBridge, "POST", "call", start({{"draft_max", 2e9}}), 400},
      {Dialect::kBridge, "POST", "call", start({{"extra_args", json::array({"--model", "/etc/passwd"})}}), 400},
      {Dialect::kBridge, "POST", "call", start({{"threads", 100000}}), 400},
      {Dialect::kBridge, "POST", "call", call("WorkService", "ValidateWorkspaceDir", json::array({""})), 400},
      {Dialect::kBridge, "POST", "call", call("WorkService", "ValidateWorkspaceDir", json::array({missing})), 404},
      {Dialect::kBridge, "POST", "call", call("WorkService", "ValidateWorkspaceDir", json::array({{{"a", 1}}})), 400},
      {Dialect::kBridge, "POST", "call", call("MeetingService", "GetMeeting", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call", call("MeetingService", "DeleteMeeting", json::array({"ghost"})), 404},
      {Dialect::kBridge, "POST", "call",
       call("SummaryExportService", "ExportSummary", json::array({{{"format", "pdf"}, {"path", "/tmp/x.pdf"}}})), 400},
      {Dialect::kBridge, "POST", "call",
       call("SummaryExportService", "ExportSummary", json::array({{{"format", "markdown"}, {"path", "x.md"}}})), 400},
      {Dialect::kBridge, "POST", "call",
       call("SummaryExportService", "ExportSummaryContent", json::array({{{"format", "pdf"}}})), 400},
      {Dialect::kBridge, "POST", "call", call("Nobody", "Nothing", json::array()), 404},
      {Dialect::kBridge, "POST", "call", "{not json", 400},
      // The OpenAI routes.
      {Dialect::kOpenAI, "POST", "/v1/chat/completions", "{nope", 400},
      {Dialect::kOpenAI, "POST", "/v1/chat/completions", R"({"model":"ghost",)" + hi + "}", 404},
      {Dialect::kOpenAI, "POST", "/v1/chat/completions", R"({"model":"tiny-llama","messages":"hi"})", 400},
      {Dialect::kOpenAI, "POST", "/v1/chat/completions", R"({"model":"tiny-llama"})", 400},
      {Dialect::kOpenAI, "POST", "/v1/chat/completions", R"({"model":42,)" + hi + "}", 400},
      {Dialect::kOpenAI, "POST", "/v1/chat/completions", R"({"model":"tiny-llama","max_tokens":"many",)" + hi + "}",
       400},
      {Dialect::kOpenAI, "POST", "/v1/chat/completions", R"({"model":"tiny-llama","messages":)" + deep + "}", 400},
      {Dialect::kOpenAI, "POST", "/v1/embeddings", R"({"model":"tiny-llama","input":"x"})", 400},
      {Dialect::kOpenAI, "POST", "/v1/embeddings", R"({"model":"ghost","input":"x"})", 404},
      {Dialect::kOpenAI, "POST", "/v1/audio/transcriptions", R"({"model":"edge-tts"})", 400},
      {Dialect::kOpenAI, "POST", "/v1/audio/transcriptions", R"({"model":"tiny-llama","audio":"UklGRg=="})", 400},
      {Dialect::kOpenAI, "POST", "/v1/audio/speech", R"({"model":"tiny-llama","input":"x"})", 400},
      {Dialect::kOpenAI, "POST", "/v1/images/generations", R"({"model":"tiny-llama","prompt":"p"})", 400},
      {Dialect::kOpenAI, "GET", "/v1/models/ghost", "", 404},
      // The Anthropic routes.
      {Dialect::kAnthropic, "POST", "/v1/messages", R"({"model":"tiny-llama",)" + hi + "}", 400},
      {Dialect::kAnthropic, "POST", "/v1/messages", R"({"model":"ghost","max_tokens":8,)" + hi + "}", 404},
      {Dialect::kAnthropic, "POST", "/v1/messages", R"({"model":)", 400},
      {Dialect::kAnthropic, "POST", "/v1/messages", R"({"model":"tiny-llama","max_tokens":"8",)" + hi + "}", 400},
      {Dialect::kAnthropic, "POST", "/v1/messages", R"({"model":"tiny-llama","max_tokens":8,"messages":"hi"})", 400},
      {Dialect::kAnthropic, "POST", "/v1/messages", R"({"model":"tiny-llama","max_tokens":8})", 400},
      // The Ollama routes.
      {Dialect::kOllama, "POST", "/api/chat", "{nope", 400},
      {Dialect::kOllama, "POST", "/api/chat", R"({"model":"ghost","stream":false,)" + hi + "}", 404},
      {Dialect::kOllama, "POST", "/api/chat", R"({"model":"tiny-llama","stream":false,"messages":"hi"})", 400},
      {Dialect::kOllama, "POST", "/api/generate", R"({"prompt":"x","stream":false})", 400},
      {Dialect::kOllama, "POST", "/api/show", R"({"model":"ghost"})", 404},
      {Dialect::kOllama, "POST", "/api/embed", R"({"model":"tiny-llama","input":"x"})", 400},
  };
  net::Client client(net::ClientOptions{.timeout = 60s});
  std::vector<std::string> server_faults;
  for (const auto& c : cases) {
    // The body is cut to 160 characters because the deeply nested case alone is over 200000 long.
    // A shorter body is taken whole.
    const std::string what = c.method + " " + c.path + " " + c.body.substr(0, 160);
    // Adds the request to each failure reported in this pass of the loop, so the checks below need
    // to print only the answer.
    SCOPED_TRACE(what);
    net::ClientRequest req = c.dialect == Dialect::kBridge ? testutil::PanelRequest(panel, c.method, c.path)
                                                           : net::ClientRequest{c.method, root + c.path};
    req.header.Set("Content-Type", "application/json");
    req.body = c.body;
    auto got = client.Send(base::Context(), req);
    // A 4xx still counts as a successful send here; an error means that no response came back.
    // That ends the whole test, since the remaining cases could hardly tell more once the program
    // has stopped answering.
    ASSERT_TRUE(got) << got.error().message();
    // Read once and kept, because the body is used in up to three places below. If reading fails
    // it becomes an empty string, which InShape then rejects.
    const std::string body = (*got)->ReadAll().value_or("");
    // Each status in the table is below 500, so such an answer also fails the next check.
    // Collecting them as well puts the server's own failures together in one message at the end.
    if ((*got)->status >= 500) server_faults.push_back(std::to_string((*got)->status) + " " + what + " -> " + body);
    EXPECT_EQ((*got)->status, c.status) << body;
    EXPECT_TRUE(InShape(c.dialect, body)) << body;
  }
  // The lambda runs only when the check fails, because the macro evaluates the streamed message on
  // its failing branch alone.
  EXPECT_TRUE(server_faults.empty()) << [&] {
    std::string all;
    for (const auto& f : server_faults) all += f + "\n";
    return all;
  }();
  // Nothing the refusals named was imported, and the model that was stays.
  auto listed = testutil::PanelCall(panel, "ModelService", "ListModels", json::array(), 30s);
  ASSERT_TRUE(listed) << listed.error().message();
  // "other" is the name used by the imports of the missing file, the junk file and the wrong type.
  // Finding it here would mean that an import was answered with a refusal yet still left an entry
  // behind.
  for (const auto& m : *listed) EXPECT_NE(m.value("name", ""), "other") << m.dump();
  // Comes last because it stops the program, which the calls above need running.
  testutil::StopAndExpectNothingLeft(b, llama.exe, "llama-server");
}

// Every method of every registered service, sent what a hostile page sends
// (a number for an object, an empty object, an id nothing has) and
// well-formed calls carrying wrong values (types, numbers out of range,
// settings keys nothing reads, schedules that do not read, start options of
// no engine), refuses it as the page's mistake or answers it; it never fails
// as our own fault. What the machine cannot do in its state (no sound
// server) is unavailable, 503, in the bridge's shape.
TEST(ClientFaultsTest, EveryBridgeMethodRefusesHostileArgumentsAsTheCallersMistake) {
  // The calls are not written out one by one: the program is asked for its services and their
  // methods, and each method gets the same set of argument lists. A newly registered method is
  // therefore covered without a change here, unless its name is put in one of the two sets below.
  testutil::ProductHome home;
  // Nothing leaves this machine (every download goes to a loopback proxy
  // nobody listens on) and a folder or page "opened" opens nothing.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  std::vector<std::string> env;
  // Both spellings are set because programs differ in which they read; curl, for one, takes
  // http_proxy only in lower case.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    env.push_back(std::string(name) + "=" + proxy);
  }
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  // Exits with 0, so a caller that opens a folder or page sees success and goes on as usual.
  ASSERT_TRUE(base::WriteFileAtomic(bin / "xdg-open", "#!/bin/sh\nexit 0\n"));
  // Gives the owner the execute bit. Without it the search along PATH would pass over this script
  // and could reach a real xdg-open in /usr/bin.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The order is what counts: the stub directory stands before the system ones, so its xdg-open is
  // found first.
  env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
  // The program runs in its home, so a relative path a page sends lands there.
  const fs::path was = fs::current_path();
  // The working directory belongs to the whole test process and is inherited by the child at
  // start, so it is changed only around Start.
  fs::current_path(home.path());
  testutil::BrindellProcess b(home.path());
  // The outcome is kept in a variable instead of being asserted at once. A failed ASSERT returns
  // from the test, which would skip restoring the directory and leave later tests in a home that
  // is about to go away.
  const bool started = b.Start({"--headless"}, env).has_value();
  fs::current_path(was);
  ASSERT_TRUE(started);
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(testutil::BootDone(panel));

  // Methods not called at all: they move the person's data wherever a
  // page names, which a refusal test has no reason to do.
  const std::set<std::string> not_called = {"RuntimeService.MigrateDataDirectory"};
  // Methods whose 5xx to a hostile call is a failure on our side whatever
  // the page sent, with why.
  const std::map<std::string, std::string> server_faults_allowed = {
      {"AccountService.BeginWechatLogin", "the account server cannot be reached"},
      {"AccountService.FinalizeWechatLogin", "the account server cannot be reached"},
      {"AccountService.PollWechatLogin", "the account server cannot be reached"},
      {"AccountService.SendEmailVerificationCode", "the account server cannot be reached"},
      {"AccountService.GetAccessToken", "this machine has no keyring holding the sign-in"},
      {"AccountService.ListAvailableDeruModels", "this machine has no keyring holding the sign-in"},
      {"AccountService.Logout", "this machine has no keyring holding the sign-in"},
      {"FeedbackService.SubmitFeedback", "this build has no feedback address"},
      {"ModelService.UpdateModel", "not built in this program"},
      {"TokenRouterService.Start", "this build ships no token router"},
      {"TokenRouterService.Restart", "this build ships no token router"},
      {"TokenRouterService.GetDefaultGatewayAuthKey", "the token router never ran, so it wrote no settings"},
      {"WorkService.GetMarrowickSkill", "no skill market is configured"},
      {"WorkService.ListMarrowickCategories", "no skill market is configured"},
      {"WorkService.SearchMarrowickSkills", "no skill market is configured"},
  };

  net::Client client(net::ClientOptions{.timeout = 60s});
  net::ClientRequest list = testutil::PanelRequest(panel, "GET", "services");
  auto listed = client.Send(base::Context(), list);
  ASSERT_TRUE(listed) << listed.error().message();
  // The result member is copied out before the parsed document, a temporary, is destroyed. If the
  // answer has no such member, the value is null and the next check stops the test.
  json services = json::parse((*listed)->ReadAll().value_or(""), nullptr, false)["result"];
  // An empty object is refused too, since the loops below would then run no calls and find no
  // faults.
  ASSERT_TRUE(services.is_object() && !services.empty()) << services.dump();

  // Each entry is a complete args list, so position matters: some put the bad value first, others
  // put a plausible id first and the bad value second. The last one is dumped to a string, the
  // form StartModel is sent in the test above. The misspelled keys are the point of their entries,
  // and correcting them would turn those into ordinary settings. With 18 lists, 20 methods make
  // 360 calls.
  const json hostile[] = {
      json::array({5}),
      json::array({json::object()}),
      json::array({"nope"}),
      json::array({"nope", "nope"}),
      json::array({json{{"id", "nope"}, {"platform", "nope"}}}),
      // Wrong types in every place.
      json::array({json::array({json::object()})}),
      json::array({true, -1, json::array()}),
      json::array({"nope", json{{"enabled", "yes"}, {"id", 5}, {"name", json::array()}}}),
      // Numbers out of any range.
      json::array({-1}),
      json::array({1e300, "nope"}),
      json::array({json{{"max_tool_iterations", -4}, {"limit", -1}, {"offset", 1e18}, {"port", 70000},
                        {"threads", 100000}, {"page_size", 1000000000}, {"preload_limit", 1000}}}),
      // Settings keys nothing reads.
      json::array({json{{"max_tool_iteration", 5}}}),
      json::array({json{{"work", {{"tools", {{"exec_comand", {{"enabled", false}}}}}}}, {"apii", {{"port", 1}}}}}),
      // Schedules that do not read.
      json::array({json{{"message", "m"}, {"kind", "every"}, {"every", "10x"}}}),
      json::array({json{{"message", "m"}, {"kind", "cron"}, {"cron_expr", "not a cron"}, {"timezone", "Mars/Olympus"}}}),
      json::array({json{{"message", "m"}, {"kind", "at"}, {"at", "yesterday"}}}),
      json::array({json{{"message", "m"}, {"kind", "bogus"}}}),
      // A start body whose options are out of range or of no engine.
      json::array({json{{"model", "nope"},
                        {"llamacpp", {{"cache_reuse", -9}, {"draft_max", 2e9}, {"extra_args", json::array({"-x"})}}},
                        {"asr", {{"nano_threads", 100000}, {"sample_rate", -5}}}}
                       .dump()}),
  };
  std::vector<std::string> server_faults;
  int calls = 0;
  for (const auto& [service, methods] : services.items()) {
    for (const auto& m : methods) {
      // Has the same "Service.Method" form as the keys of the two tables above. An entry there
      // that is spelled differently from the program's own list matches nothing and has no effect.
      const std::string name = service + "." + m.get<std::string>();
      if (not_called.contains(name)) continue;
      for (const json& args : hostile) {
        net::ClientRequest req = testutil::PanelRequest(panel, "POST", "call");
        req.header.Set("Content-Type", "application/json");
        req.body = json{{"service", service}, {"method", m}, {"args", args}}.dump();
        auto got = client.Send(base::Context(), req);
        // No response at all ends the test here, with the method and arguments that were being
        // sent, because the calls after it go to the same process.
        ASSERT_TRUE(got) << name << " " << args.dump() << ": " << got.error().message();
        const std::string body = (*got)->ReadAll().value_or("");
        ++calls;
        const int status = (*got)->status;
        // Sorts the answers. A 500 from an unlisted method is recorded as a fault; a 500 from a
        // listed one, such as AccountService.Logout, passes without a look at its body. A 503 is
        // accepted from any method but goes on to the shape check, as does a 404. A 200 needs
        // nothing more, as a method may find the arguments acceptable.
        if (status >= 500 && status != 503 && !server_faults_allowed.contains(name)) {
          server_faults.push_back(std::to_string(status) + " " + name + " " + args.dump() + " -> " +
                                  body.substr(0, 200));
        } else if (status != 200 && (status < 500 || status == 503)) {
          // An EXPECT, so one badly shaped refusal does not keep the remaining methods from being
          // tried.
          EXPECT_TRUE(InShape(Dialect::kBridge, body)) << name << " " << args.dump() << ": " << body;
        }
      }
    }
  }
  // Guards against a list of services that have no methods, where the check on server_faults would
  // pass without a single call.
  EXPECT_GT(calls, 0);
  // Reports the faults together, with their number out of all calls made, so one run shows every
  // method that needs attention.
  EXPECT_TRUE(server_faults.empty()) << server_faults.size() << " of " << calls << " calls failed on our side:\n"
                                     << [&] {
                                          std::string all;
                                          for (const auto& f : server_faults) all += f + "\n";
                                          return all;
                                        }();
}

}  // namespace
}  // namespace brindell::desktop
