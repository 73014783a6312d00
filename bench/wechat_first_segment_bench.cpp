// Message to first segment of a WeChat reply: a text message queued on
// tools/fake-ilink-server goes through the gateway's monitor, the persona
// reply, the agent runner and the local API to tools/fake-llama-server, and
// the time until the bot's first text reaches the fake is taken. A cold
// round changes the persona first, so that its message builds a new runner;
// a warm round reuses it. The model is launched before the first round.
//
//   bench_wechat_first_segment [rounds]   (default 20)
//
// One line:
//   wechat_first_segment rounds=N cold_ms_p50=… cold_ms_p99=… warm_ms_p50=… warm_ms_p99=…
#include "api/agui/tools/builtin/stores.h"
#include "config/config.h"
#include "logger/logger.h"
#include "platform/keyring.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/ilink/test_util.h"
#include "service/gateway/bridge/inference.h"
#include "service/gateway/test_util.h"
#include "service/persona/persona_service.h"
#include "service/persona/rules.h"
#include "testing/common/temp_dir.h"
#include "testing/llama_chat/llama_chat.h"
#include "testing/local_api/local_api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brindell;
using Clock = std::chrono::steady_clock;
namespace gw = service::gateway;
namespace persona = service::persona;

class NoLogs : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void Handle(const logger::Record&) override {}
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

std::size_t SentCount(const gw::ilink::testutil::FakeILink& fake) { return fake.Calls()["sent"].size(); }

// Queues one message and returns the milliseconds until the reply's first
// text arrived, after waiting for its last one; a negative value on time-out.
double Round(const gw::ilink::testutil::FakeILink& fake, std::int64_t id, std::size_t segments) {
  const std::size_t before = SentCount(fake);
  const auto start = Clock::now();
  fake.Queue(base::Json::array({gw::ilink::testutil::TextMessage("u1@im.wechat", "你好", "ctx-1", id)}));
  double first = -1;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    const std::size_t n = SentCount(fake);
    if (n > before && first < 0) first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (n >= before + segments) return first;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  base::Context ctx;
  testkit::TempDir dir;
  testkit::LlamaChatModel llama;
  if (auto st = llama.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(llama.root() / "src"),
                            {{"reply", "First paragraph here.\nSecond."}});
      !st) {
    std::fprintf(stderr, "model: %s\n", st.error().message().c_str());
    return 1;
  }
  testkit::ServedLocalAPI api(llama.mgr());
  gw::ilink::testutil::FakeILink fake;
  auto stores = api::agui::tools::builtin::PersistentStores::Open(ctx, dir.str());
  if (!stores) {
    std::fprintf(stderr, "stores: %s\n", stores.error().message().c_str());
    return 1;
  }
  auto log = std::make_shared<logger::Logger>(std::make_shared<NoLogs>());
  auto keyring = std::make_shared<platform::MemoryKeyring>();

  persona::PersonaServiceOptions po;
  po.keyring = keyring;
  po.log = log;
  auto console = persona::NewPersonaService(dir.str(), persona::defaultPersonaConsoleState(base::Time::Now()), po);
  if (auto st = console->ServiceStartup(ctx); !st) return 1;
  persona::PersonaRecord p;
  p.Name = "林夕";
  auto saved_persona = console->UpsertPersona(ctx, p);
  persona::AgentRecord a;
  a.Name = "小林";
  a.Platform = "wechat";
  a.PersonaID = saved_persona ? saved_persona->ID : "";
  a.ModelSelection.Text = "tiny";
  auto agent = console->UpsertAgent(ctx, a);
  if (!saved_persona || !agent) return 1;

  auto cfg = std::make_shared<config::Config>();
  cfg->Gateway.WechatBaseURL = fake.URL();
  cfg->API.Port = api.port();
  gw::GatewayServiceOptions opts;
  opts.keyring = keyring;
  opts.wechatStreamSleep = [](std::chrono::milliseconds) {};
  opts.replyRunnerServices.sessions = [s = *stores]() -> base::Result<std::shared_ptr<agent::session::Service>> {
    auto sessions = s->Sessions();
    if (!sessions) return tl::unexpected(sessions.error());
    return std::shared_ptr<agent::session::Service>(*sessions);
  };
  opts.replyRunnerServices.memory = [s = *stores] { return s->Memory(); };
  auto svc = gw::NewGatewayService(dir.str(), log, cfg, gw::NewInferenceHost(llama.mgr()), nullptr, nullptr, console,
                                   std::move(opts));
  if (auto st = svc->ServiceStartup(ctx); !st) return 1;
  gw::GatewayState state = gw::GatewayServiceTestPeer::Raw(*svc);
  gw::BindingRecord binding = gw::testutil::WechatBinding("binding-1", agent->ID, "active", "bot@im.bot", "bot-token");
  binding.Credential.BaseURL = fake.URL();
  state.Bindings = {binding};
  state.ActiveBindings["wechat"] = "binding-1";
  gw::GatewayServiceTestPeer::Install(*svc, std::move(state));
  gw::GatewayServiceTestPeer::Sync(*svc);

  std::int64_t id = 1;
  if (Round(fake, id++, 2) < 0) {  // launches the model
    std::fprintf(stderr, "the first reply did not arrive\n");
    return 1;
  }
  std::vector<double> cold;
  std::vector<double> warm;
  for (int i = 0; i < rounds; ++i) {
    persona::PersonaRecord changed = *saved_persona;
    changed.Description = "第 " + std::to_string(i) + " 版";
    if (!console->UpsertPersona(ctx, changed)) return 1;
    const double c = Round(fake, id++, 2);
    const double w = Round(fake, id++, 2);
    if (c < 0 || w < 0) {
      std::fprintf(stderr, "round %d timed out\n", i);
      return 1;
    }
    cold.push_back(c);
    warm.push_back(w);
  }
  std::printf("wechat_first_segment rounds=%d cold_ms_p50=%.1f cold_ms_p99=%.1f warm_ms_p50=%.1f warm_ms_p99=%.1f\n",
              rounds, Percentile(cold, 0.5), Percentile(cold, 0.99), Percentile(warm, 0.5), Percentile(warm, 0.99));
  (void)svc->ServiceShutdown(ctx);
  (void)(*stores)->Close();
  return 0;
}
