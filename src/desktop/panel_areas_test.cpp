// The summaries, account and skill-operation pages in Chromium. A small PDF
// is summarised on the fake llama engine over the summary streams, exported
// and summarised again from the document cache, then cancelled. Operations
// an agent starts with the `skill` command show their status and errors and
// are cancelled from the page. The account and update page runs against a
// headless brindell whose configuration names loopback fakes of the update
// and account servers as its servers: the update found by the check, its
// download with progress, the apply refused for a package signed by someone
// else, a WeChat QR and an e-mail sign-in (kept in memory where no Secret
// Service runs), each signed out, telemetry consent and feedback. The
// messaging page binds a persona agent to WeChat through
// tools/fake-ilink-server: the QR code, its scan and the phone's
// confirmation arrive as the gateway's events, a second code only scanned
// is not offered for confirmation by hand, a third is cancelled; the agent
// taken offline from the page is not served until put online again, and
// its switches keep what the gateway wrote. A catalogue model handed to
// the program beside its compiled-in manifests, whose download a loopback
// server serves, is installed from the Models page with its progress, then
// started on the fake engine and stopped.
#include "base/crypto.h"
#include "base/embed.h"
#include "config/build_values.h"
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "runtime/contract/vendor.h"
#include "testing/common/pdf.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/update_key.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"
#include "testing/http/fake_server.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::BrindellProcess;
using testutil::InProcessProgram;
using testutil::BootDone;
using testutil::ImportGGUF;
using testutil::PanelCall;

// Skips unless the panel suite, Chromium and the panel's packages are here.
#define PANEL_SUITE_OR_SKIP(suite)                                                                    \
  do {                                                                                                \
    auto found = testkit::NodeSuite("panel");                                                         \
    if (!found) {                                                                                     \
      if (testkit::NodeSuiteRequired()) FAIL() << found.error().message();                            \
      GTEST_SKIP() << found.error().message();                                                        \
    }                                                                                                 \
    suite = *found;                                                                                   \
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";       \
    if (!fs::exists(fs::path(BRINDELL_SOURCE_DIR) / "webpanel" / "node_modules" / ".bin" / "tsc")) {  \
      GTEST_SKIP() << "the panel's packages are not installed (scripts/node-deps webpanel)";          \
    }                                                                                                 \
  } while (0)

// ---- Summaries and skill operations over the fake llama engine ----

class PanelFakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PANEL_SUITE_OR_SKIP(suite_);
    fs::create_directories(data());
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    std::ofstream(data() / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort() << "\n";
    const auto p = manifest::CurrentPlatform();
    llama_ = testkit::InstallLlamaPackage(data() / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                          p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                          testutil::kShippedLlamaVersion);
    // One answer for every stage, JSON enough for each to take its part;
    // slow enough that a run can be cancelled on its way.
    const nlohmann::json reply = {{"one_liner", "Tea is steamed or oxidised; coffee is roasted."},
                                  {"tldr", {"Green tea is steamed.", "Coffee beans are roasted."}},
                                  {"outline", {{{"title", "Tea"}}, {{"title", "Coffee"}}}},
                                  {"heading", "Tea and coffee"},
                                  {"body", "Green tea is steamed and black tea oxidised."},
                                  {"keywords", {"tea", "coffee"}}};
    std::ofstream(llama_.exe.parent_path() / "fake-llama-server.json")
        << nlohmann::json{{"reply", reply.dump()}, {"tokens_per_second", 60}}.dump();
    gguf_ = home_.path() / "tiny-llama.gguf";
    testutil::WriteTinyLlamaGGUF(gguf_);
    pdf_ = home_.path() / "tea.pdf";
    std::ofstream(pdf_, std::ios::binary) << testkit::TextPDF(
        {{"Tea", "Green tea is steamed. Black tea is oxidised."}, {"Coffee", "Coffee beans are roasted."}});
  }

  fs::path data() const { return home_.path() / ".brindell"; }

  testkit::TempDir home_;
  fs::path suite_, gguf_, pdf_;
  testkit::InstalledLlamaPackage llama_;
};

TEST_F(PanelFakeEngineTest, ASummaryOfAPDFStreamsItsStagesExportsAndComesBackFromTheCache) {
  // The model gives an empty outline and one section for the whole
  // document, so the one-line summary is what the program writes itself;
  // the outline is as long as a full answer, slow enough that the run from
  // the cache can be cancelled.
  const nlohmann::json empty_outline = {{"one_liner", " "},
                                        {"tldr", nlohmann::json::array()},
                                        {"outline", nlohmann::json::array()},
                                        {"note", "Green tea is steamed and black tea oxidised; coffee beans are roasted, "
                                                 "and each is brewed in its own way for its own taste."}};
  const nlohmann::json keywords = {{"keywords", {"tea", "coffee"}}};
  const nlohmann::json section = {{"heading", "Tea and coffee"}, {"body", "Tea is steamed or oxidised; coffee is roasted."}};
  std::ofstream(llama_.exe.parent_path() / "fake-llama-server.json")
      << nlohmann::json{{"replies",
                         {{{"when", "【目录与概要】"}, {"reply", empty_outline.dump()}},
                          {{"when", "【关键词】"}, {"reply", keywords.dump()}},
                          {{"when", "只针对【"}, {"reply", section.dump()}}}},
                        {"reply", "I cannot say."},
                        {"tokens_per_second", 60}}
             .dump();
  BrindellProcess b(home_.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(BootDone(panel));
  auto imported = ImportGGUF(panel, "tiny-llama", gguf_, 4096);
  ASSERT_TRUE(imported) << imported.error().message();
  const fs::path exports = home_.path() / "exports";
  fs::create_directories(exports);
  auto run =
      testkit::RunNode(suite_ / "summaries.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR, pdf_.string(), exports.string()},
                       {}, testkit::Scaled(280s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_.path());

  std::ifstream md(exports / "tea-summary.md");
  std::string text((std::istreambuf_iterator<char>(md)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("tea.pdf"), std::string::npos) << text;
  // Made on the English page: the program's own texts are English, and finished.
  EXPECT_NE(text.find("## One-line Summary\n\nNo one-line summary was written.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("### Tea and coffee\n"), std::string::npos) << text;
  // No character of U+3000..U+9FFF: in UTF-8, no byte of 0xE3..0xE9.
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0xE3 && static_cast<unsigned char>(c) <= 0xE9;
  })) << text;
  std::ifstream js(exports / "tea-summary.json");
  std::string json_text((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
  auto exported = nlohmann::json::parse(json_text, nullptr, false);
  ASSERT_TRUE(exported.is_object()) << json_text;
  EXPECT_TRUE(exported.dump().find("tea.pdf") != std::string::npos) << json_text;
  testutil::StopAndExpectNothingLeft(b, llama_.exe, "llama-server");
}

// An agent's operations through the `skill` command: one that fails, and a
// model start slow enough to be cancelled from the page.
TEST_F(PanelFakeEngineTest, SkillOperationsShowTheirStatusErrorsAndCancel) {
  std::ofstream(llama_.exe.parent_path() / "fake-llama-server.json") << R"({"reply": "ok", "load_delay_ms": 8000})";
  BrindellProcess b(home_.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(BootDone(panel));
  auto imported = ImportGGUF(panel, "tiny-llama", gguf_, 1024);
  ASSERT_TRUE(imported) << imported.error().message();
  auto run = testkit::RunNode(suite_ / "operations.mjs",
                              {panel, BRINDELL_TEST_ARTIFACTS_DIR, BRINDELL_EXE_PATH, home_.path().string()}, {},
                              testkit::Scaled(200s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_.path());
  testutil::StopAndExpectNothingLeft(b, llama_.exe, "llama-server");
}

// ---- Account and updates against loopback fakes ----

// Newer than any version this tree builds.
constexpr const char* kNewVersion = "v99.0.0";
constexpr const char* kPackage = "brindell-linux-amd64.tar.gz";
constexpr const char* kToken = "panel-token-7";
constexpr const char* kCode = "246810";
// The file whose appearance lets the update record out.
constexpr const char* kReleaseFile = "released";

// The update server's folder for this build's region, channel and account flavour.
std::string UpdateFolder() {
  const config::BuildValues v = config::CompiledBuildValues();
  return "/" + v.Region + "/" + v.Channel + "/" + (v.WithAccount == "true" ? "with_account" : "without_account") + "/";
}

// The update server and the account server (with WeChat's QR-connect page)
// as tools/fake-engine runs them. The update record is held back until the
// page is there to hear of it: the program checks once as it starts, and
// the next check is ten minutes on.
class OutsideServers {
 public:
  explicit OutsideServers(const fs::path& dir)
      : updates_dir_(dir / "updates"), updates_(updates_dir_, "update-server"), account_(dir / "account", "account-server") {
    std::string package(3u << 20, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 131) >> 5);
    const fs::path pkg = dir / "updates" / kPackage;
    { std::ofstream(pkg, std::ios::binary) << package; }
    // Signed, but not by the publisher whose key the program holds.
    EXPECT_TRUE(testkit::SignUpdatePackage(pkg, testkit::OtherUpdateSeed()));
    const nlohmann::json record = {{"version", kNewVersion},
                                   {"file", kPackage},
                                   {"sha256", base::Sha256Hex(package)},
                                   {"release_notes", {{"en", {"Faster model start-up."}}, {"zh-CN", {"模型启动更快。"}}}}};
    const std::string folder = UpdateFolder();
    auto route = [](const std::string& method, const std::string& path, nlohmann::json replies) {
      return nlohmann::json{{"method", method}, {"path", path}, {"replies", std::move(replies)}};
    };
    // The package in pieces, so that the download takes a few seconds.
    nlohmann::json update_routes = nlohmann::json::array(
        {route("GET", folder + "latest.json", nlohmann::json::array({{{"wait_for", kReleaseFile}, {"json", record}}})),
         route("GET", folder + kPackage,
               nlohmann::json::array({{{"file", kPackage}, {"content_type", "application/gzip"}, {"interval_ms", 60}}})),
         route("GET", folder + kPackage + ".sig", nlohmann::json::array({{{"file", std::string(kPackage) + ".sig"}}}))});
    EXPECT_TRUE(updates_.Start({{"routes", update_routes}}));

    // The account server: a WeChat QR login confirmed at the third poll, an
    // e-mail code refused once and then taken, the profile and the models.
    auto answer = [](nlohmann::json j) { return nlohmann::json{{"json", std::move(j)}}; };
    const nlohmann::json waiting = answer({{"code", 202}, {"message", "waiting for the scan"}});
    const nlohmann::json signed_in = answer({{"code", 200}, {"msg", "ok"}, {"data", {{"token", kToken}}}});
    nlohmann::json account_routes = nlohmann::json::array(
        {route("POST", "/user/prepareThirdLogin",
               nlohmann::json::array({answer({{"code", 200}, {"message", "ok"}, {"data", "wx-state-1"}})})),
         route("GET", "/user/queryThirdLogin", nlohmann::json::array({waiting, waiting, signed_in})),
         route("GET", "/connect/qrconnect",
               nlohmann::json::array(
                   {{{"body", R"(<!doctype html><link rel="icon" href="data:,"><title>QR</title><p>QR code</p>)"},
                     {"content_type", "text/html"}}})),
         route("POST", "/user/getEmailRegisterValidCode",
               nlohmann::json::array({answer({{"code", 200}, {"message", "ok"}, {"data", "req-1"}})})),
         route("POST", "/user/doLoginByEmail",
               nlohmann::json::array({answer({{"code", 400}, {"msg", "wrong code"}}), signed_in})),
         route("GET", "/user/me",
               nlohmann::json::array({answer({{"code", 200},
                                              {"msg", "ok"},
                                              {"data",
                                               {{"id", 42},
                                                {"nickname", "Ada Panel"},
                                                {"email", "ada@example.test"},
                                                {"currentPlan", {{"name", "专业版"}, {"nameEn", "Pro"}}}}}})})),
         route("GET", "/api/v2/model/availableListDeru",
               nlohmann::json::array({answer(
                   {{"code", 200},
                    {"data",
                     {{"auto", nlohmann::json::array({{{"id", "deru-auto"}, {"name", "Deru Auto"}, {"endpoint", "/v1"}}})},
                      {"cloud", nlohmann::json::array({{{"id", 9},
                                                        {"name", "deru-pro"},
                                                        {"endpoint", "/v1"},
                                                        {"context_window", 32768}}})}}}})}))});
    EXPECT_TRUE(account_.Start({{"routes", account_routes}}));
  }

  std::string UpdatesURL() const { return updates_.URL(); }
  std::string AccountURL() const { return account_.URL(); }
  fs::path ReleaseFile() const { return updates_dir_ / kReleaseFile; }
  const testkit::FakeWebService& updates() const { return updates_; }
  const testkit::FakeWebService& account() const { return account_; }

 private:
  fs::path updates_dir_;
  testkit::FakeWebService updates_, account_;
};

// A headless brindell of its own: a copy of the built program carrying the
// test's update key, in a home whose "config.yaml" names the fakes as its
// servers; no session bus, so the account token stays in memory.
class PanelAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PANEL_SUITE_OR_SKIP(suite_);
    fs::create_directories(data());
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    servers_.emplace(home_.path() / "servers");
    std::ofstream(data() / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort() << "\n"
                                          << "servers:\n"
                                          << "  update_base_url: \"" << servers_->UpdatesURL() << "\"\n"
                                          << "  account_base_url_cn: \"" << servers_->AccountURL() << "\"\n"
                                          << "  account_base_url_intl: \"" << servers_->AccountURL() << "\"\n"
                                          << "  wechat_qr_connect_url: \"" << servers_->AccountURL() << "\"\n";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(BRINDELL_EXE_PATH, exe_);
    ASSERT_TRUE(testkit::StampUpdateKey(exe_, config::kUpdateKeySlotMarker, testkit::UpdatePublicKeyHex()))
        << "no update-key slot in the program";
  }

  fs::path data() const { return home_.path() / ".brindell"; }

  testkit::TempDir home_;
  fs::path exe_ = home_.path() / "program" / "brindell";
  fs::path suite_;
  std::optional<OutsideServers> servers_;
};

TEST_F(PanelAccountTest, TheUpdateDownloadsWithProgressAndTheSignInsAreAnswered) {
  // This start follows an earlier update, whose notice the panel shows once.
  std::ofstream(data() / "post_ota_restart_notice.json")
      << R"({"show": true, "version": "v0.6.5", "release_notes": {"en": ["Quieter fans."]}})";
  // The browser is up before the program starts: the program's first update
  // check, which the update server holds until the page listens, gives up
  // after a few seconds of its own.
  const fs::path address_file = home_.path() / "panel-address";
  auto browser = std::async(std::launch::async, [&] {
    return testkit::RunNode(suite_ / "account.mjs",
                            {address_file.string(), BRINDELL_TEST_ARTIFACTS_DIR, servers_->ReleaseFile().string(),
                             kNewVersion, kCode, config::CompiledBuildValues().Version},
                            {}, testkit::Scaled(240s));
  });
  const fs::path ready = address_file.string() + ".ready";
  const base::Status browser_ready = testkit::WaitFor("the browser of account.mjs", testkit::Slow::kProgramStart, [&] {
    return fs::exists(ready) || browser.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  BrindellProcess b(home_.path(), exe_);
  ASSERT_TRUE(b.Start({"--headless", "--ota-update"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"}));
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  {
    const fs::path part = address_file.string() + ".part";
    std::ofstream(part) << panel;
    fs::rename(part, address_file);
  }
  auto run = browser.get();
  EXPECT_TRUE(browser_ready) << (browser_ready ? "" : browser_ready.error().message()) << "\n" << run.output;
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_.path());
  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = b.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "no exit within the shutdown deadline";
  EXPECT_TRUE(exit->Success()) << exit->String();

  EXPECT_FALSE(servers_->updates().Requests("GET", UpdateFolder() + kPackage).empty());
  // The page sent the codes typed into it, and the profile was asked for with the token they gave.
  std::vector<std::string> codes;
  for (const auto& r : servers_->account().Requests("POST", "/user/doLoginByEmail")) {
    auto body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
    codes.push_back(body.is_object() ? body.value("validCodeReqNo", "") + ":" + body.value("validCode", "") : "?");
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"req-1:000000", std::string("req-1:") + kCode}));
  const auto profiles = servers_->account().Requests("GET", "/user/me");
  EXPECT_FALSE(profiles.empty());
  for (const auto& r : profiles) EXPECT_EQ(r["headers"].value("authorization", ""), std::string("Bearer ") + kToken);
  // The notice was handed out; the refused package left none.
  EXPECT_FALSE(fs::exists(data() / "post_ota_restart_notice.json"));
}


// ---- A model installed from the catalogue over loopback ----

// Bytes served with HEAD and Range, in small pieces so that a download of
// them takes a few seconds.
void ServeSlowly(testkit::FakeServer& fake, const std::string& path, std::shared_ptr<const std::string> data) {
  fake.Handle("HEAD", path, [data](net::ResponseWriter& w, net::Request& r) {
    testkit::SendReply(w, r, {.body = *data, .content_type = "application/octet-stream",
                              .headers = {{"Accept-Ranges", "bytes"}}});
  });
  fake.Handle("GET", path, [data](net::ResponseWriter& w, net::Request& r) {
    std::size_t from = 0, to = data->size() - 1;
    const std::string range = r.header.Get("Range");
    int status = 200;
    if (range.rfind("bytes=", 0) == 0) {
      const std::string spec = range.substr(6);
      const auto dash = spec.find('-');
      from = std::stoul(spec.substr(0, dash));
      if (dash + 1 < spec.size()) to = std::min<std::size_t>(std::stoul(spec.substr(dash + 1)), to);
      status = 206;
    }
    testkit::Reply reply{.status = status,
                         .body = data->substr(from, to - from + 1),
                         .content_type = "application/octet-stream",
                         .chunk_size = 64u << 10,
                         .chunk_delay = 50ms};
    reply.headers.push_back({"Accept-Ranges", "bytes"});
    reply.headers.push_back({"Content-Length", std::to_string(reply.body.size())});
    if (status == 206) {
      reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                    std::to_string(data->size())});
    }
    testkit::SendReply(w, r, reply);
  });
}

constexpr const char* kTinyModel = "panel-tiny";
constexpr const char* kTinyFile = "panel-tiny-Q4_K_M.gguf";

// The program runs with one catalogue model more, handed in beside the
// compiled-in manifests, whose download is served by the test.
class PanelInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PANEL_SUITE_OR_SKIP(suite_);
    fs::create_directories(data());
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    std::ofstream(data() / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort() << "\n";
    const auto p = manifest::CurrentPlatform();
    const std::string vendor = runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware());
    llama_ = testkit::InstallLlamaPackage(data() / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                          p.arch, vendor, testutil::kShippedLlamaVersion);
    // The hub is decided already: the install asks no geolocation service.
    const fs::path source_cache = home_.path() / ".cache" / "brindell" / "download_source";
    fs::create_directories(source_cache);
    std::ofstream(source_cache / "download_source_cache.json")
        << R"({"source": "huggingface", "country": "US", "ip": "", "last_checked": "2026-01-01T00:00:00Z"})";

    // A GGUF the fake engine starts, padded to 4 MiB.
    const fs::path gguf = home_.path() / "tiny.gguf";
    testutil::WriteTinyLlamaGGUF(gguf);
    std::ifstream in(gguf, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(4u << 20, '\0');
    const std::string sha = base::Sha256Hex(bytes);
    const auto size = static_cast<std::int64_t>(bytes.size());
    ServeSlowly(hub_, std::string("/") + kTinyFile, std::make_shared<const std::string>(std::move(bytes)));

    const nlohmann::json download = {{"url", hub_.URL(std::string("/") + kTinyFile)},
                                     {"sha_256", sha},
                                     {"file_name", kTinyFile},
                                     {"file_size", size},
                                     {"type", "gguf"}};
    const nlohmann::json downloads = {{"hugging_face", nlohmann::json::array({download})},
                                      {"model_scope", nlohmann::json::array({download})}};
    nlohmann::json xpus = nlohmann::json::array();
    for (const std::string& xpu_vendor : {vendor, std::string("all")}) {
      xpus.push_back({{"vendor", xpu_vendor},
                      {"type", xpu_vendor == "all" ? "cpu" : xpu_vendor},
                      {"inference_engines", nlohmann::json::array({"llama.cpp"})},
                      {"downloads", downloads}});
    }
    const nlohmann::json host = {{"os", p.os},
                                 {"arch", p.arch},
                                 {"inference_engines", nlohmann::json::array({"llama.cpp"})},
                                 {"format", "gguf"},
                                 {"quantization", "Q8_0"},
                                 {"xpus", xpus}};
    manifest_text_ = nlohmann::json{{"name", kTinyModel},
                                    {"version", "1"},
                                    {"type", "text-generation"},
                                    {"selection_scope", "general"},
                                    {"source_type", "local"},
                                    {"scenarios", nlohmann::json::array({"chat"})},
                                    {"parameter_count", 0.01},
                                    {"parameters", {{"context_size", 2048}}},
                                    {"author", "Brindell tests"},
                                    {"architectures", nlohmann::json::array({host})}}
                         .dump(2);
    catalogue_.emplace(base::EmbeddedTree({{"models/panel_tiny.json", manifest_text_}}));
  }

  fs::path data() const { return home_.path() / ".brindell"; }

  testkit::TempDir home_;
  testkit::ScopedEnv env_home_{"HOME", home_.path().string()};
  testkit::ScopedEnv env_run_{"XDG_RUNTIME_DIR", (home_.path() / "run").string()};
  testkit::ScopedEnv env_bus_{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent")};
  fs::path suite_;
  testkit::InstalledLlamaPackage llama_;
  testkit::FakeServer hub_;
  std::string manifest_text_;
  std::optional<base::EmbeddedTree> catalogue_;  // over manifest_text_
};

TEST_F(PanelInstallTest, AnInstallFromTheCatalogueShowsItsProgressEndsInstalledAndStarts) {
  std::string failure;
  {
    InProcessProgram program(home_.path(), false, nullptr, &*catalogue_);
    const std::string panel = program.Address("panel");
    ASSERT_FALSE(panel.empty()) << program.Stop();
    auto run = testkit::RunNode(suite_ / "install.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR, kTinyModel}, {},
                                testkit::Scaled(240s));
    EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_.path());
    EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_.path());
    failure = program.Stop();
  }
  EXPECT_EQ(failure, "");
  EXPECT_GE(hub_.CountPath(std::string("/") + kTinyFile), 1u);
  // The file landed whole in the models folder, nothing partial beside it.
  std::vector<fs::path> landed;
  for (const auto& e : fs::recursive_directory_iterator(data())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".downloading"), std::string::npos) << e.path();
    if (name == kTinyFile) landed.push_back(e.path());
  }
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(fs::file_size(landed.front()), 4u << 20);
  EXPECT_TRUE(testkit::ProcessesRunning(llama_.exe).empty()) << "a llama-server outlived the program";
}

// ---- Messaging and personas against the fake iLink bot API ----

// tools/fake-ilink-server as a child of the test, set up through its control routes.
class FakeBotAPI : public testutil::ToolServer {
 public:
  FakeBotAPI() : ToolServer("fake-ilink-server") {}
  void Put(const std::string& path, const nlohmann::json& body) {
    net::ClientRequest req{.method = "PUT", .url = URL() + path, .body = body.dump()};
    auto r = client_.Do(base::Context(), req);
    EXPECT_TRUE(r.has_value() && r->status == 200) << path << ": " << (r ? r->body : r.error().message());
  }

 private:
  net::Client client_;
};

constexpr const char* kBotToken = "bot-secret-token-9";
constexpr const char* kAgentToken = "agent-secret-token-3";

TEST(GatewayConnectorTest, AWechatPlatformBindingIsFollowedToBoundWithItsTokenMaskedForThePanel) {
  testkit::TempDir home;
  const fs::path data = home.path() / ".brindell";
  fs::create_directories(data);
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  FakeBotAPI ilink;
  ASSERT_TRUE(ilink.Ready());
  nlohmann::json confirmed;
  confirmed["qrcode"] = "";
  confirmed["steps"] = nlohmann::json::array(
      {{{"status", "confirmed"}, {"ilink_bot_id", "tea@im.bot"}, {"bot_token", kBotToken}, {"ilink_user_id", "u-1"}}});
  ilink.Put("/_fake/qr_status", confirmed);
  std::ofstream(data / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort()
                                      << "\ngateway:\n  wechat_base_url: " << ilink.URL() << "\n";

  BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  auto started = PanelCall(panel, "GatewayService", "StartPlatformBinding",
                           nlohmann::json::array({{{"platform", "WeChat"}, {"character_id", "tea master"}}}), 30s);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ((*started)["status"], "pending");
  EXPECT_EQ((*started)["metadata"]["base_url"], ilink.URL());
  auto bound = PanelCall(panel, "GatewayService", "GetBindingSession",
                         nlohmann::json::array({" " + (*started)["id"].get<std::string>() + " "}), 30s);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ((*bound)["status"], "bound");
  EXPECT_EQ((*bound)["bot_id"], "tea@im.bot");
  EXPECT_EQ((*bound)["metadata"]["token"], "********");
  EXPECT_EQ(bound->dump().find(kBotToken), std::string::npos) << bound->dump();
  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = b.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "no exit within the shutdown deadline";
  EXPECT_TRUE(exit->Success()) << exit->String();
}

TEST(PanelMessagingTest, AWechatQRBindingGoesFromTheCodeToBoundAndSecretsStayMasked) {
  fs::path suite;
  PANEL_SUITE_OR_SKIP(suite);
  testkit::TempDir home;
  const fs::path data = home.path() / ".brindell";
  fs::create_directories(data);
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  FakeBotAPI ilink;
  ASSERT_TRUE(ilink.Ready());
  ilink.Put("/_fake/qrcode", {{"qrcode", "qr-panel"}, {"qrcode_img_content", "https://login.ilink.invalid/q/panel"},
                              {"numbered", true}});
  // Every code waits for its scan until the page's script moves it on.
  nlohmann::json wait;
  wait["qrcode"] = "";
  wait["steps"] = nlohmann::json::array({{{"status", "wait"}}});
  ilink.Put("/_fake/qr_status", wait);
  // The bound accounts' update polls come back soon, so the program stops soon.
  // The bound accounts' bot calls carry the token the login handed out.
  nlohmann::json token;
  token["token"] = kBotToken;
  ilink.Put("/_fake/token", token);
  nlohmann::json hold;
  hold["ms"] = 1000;
  ilink.Put("/_fake/hold", hold);
  std::ofstream(data / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort()
                                      << "\ngateway:\n  wechat_base_url: " << ilink.URL() << "\n";

  BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(BootDone(panel));
  auto persona = PanelCall(panel, "PersonaService", "UpsertPersona",
                           nlohmann::json::array({{{"name", "Tea Master"},
                                                   {"summary", "Knows every leaf."},
                                                   {"tags", nlohmann::json::array({"tea"})}}}),
                           30s);
  ASSERT_TRUE(persona) << persona.error().message();
  auto agent = PanelCall(panel, "PersonaService", "UpsertAgent",
                         nlohmann::json::array({{{"name", "Tea Bot"},
                                                 {"persona_id", (*persona)["id"]},
                                                 {"platform", "wechat"},
                                                 {"token", kAgentToken}}}),
                         30s);
  ASSERT_TRUE(agent) << agent.error().message();
  const std::string agent_id = (*agent)["id"];

  auto run = testkit::RunNode(suite / "messaging.mjs",
                              {panel, BRINDELL_TEST_ARTIFACTS_DIR, ilink.URL(), agent_id, kBotToken, kAgentToken}, {},
                              testkit::Scaled(240s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());

  // The binding the page showed is the gateway's, with its token masked.
  auto state = PanelCall(panel, "GatewayService", "GetState", nlohmann::json::array(), 30s);
  ASSERT_TRUE(state) << state.error().message();
  bool bound = false;
  for (const auto& binding : (*state)["bindings"]) {
    if (binding["agent_id"] == agent_id && binding["status"] == "active") bound = true;
  }
  EXPECT_TRUE(bound) << state->dump();
  EXPECT_EQ(state->dump().find(kBotToken), std::string::npos) << state->dump();
  std::ifstream file(data / "gateway" / "state.json");
  const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find(agent_id), std::string::npos) << saved;
  EXPECT_EQ(saved.find(kBotToken), std::string::npos) << "the bot token was written in the clear";
  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = b.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "no exit within the shutdown deadline";
  EXPECT_TRUE(exit->Success()) << exit->String();
}

}  // namespace
}  // namespace brindell::desktop
