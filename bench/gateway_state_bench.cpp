// The IM gateway writes its state file after the changes of an operation,
// and keeps its history bounded: the newest few final QR binding sessions
// of each target, without their images. This times one write (the state
// touched, pruned, encoded, its secrets brought in line with the credential
// store and the file replaced) after a start over a file that an older
// version left with 100, 1,000 and 10,000 past logins, through a cancel of
// a final session, which saves the state and changes nothing else; and the
// start itself over such a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/file.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "platform/keyring.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/ilink/qrcode.h"
#include "service/gateway/state/records.h"
#include "service/gateway/state/state.h"

namespace {

namespace fs = std::filesystem;
namespace gw = brindell::service::gateway;
namespace base = brindell::base;

class NoLogs : public brindell::logger::Handler {
 public:
  bool Enabled(brindell::logger::Level) const override { return false; }
  void Handle(const brindell::logger::Record&) override {}
};

// The QR image of a WeChat login as the adapter stores it.
const std::string& LoginImage() {
  static const std::string image =
      gw::ilink::normalizeQRCodeImage("https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=3f8a9c2d41e6b7a05d1c&bot_type=3")
          .value();
  return image;
}

// A session as a WeChat login leaves it: QR image, ticket, endpoint, texts;
// every tenth one bound with its account and token.
gw::QRCodeSession StoredSession(int i, const std::string& stamp) {
  gw::QRCodeSession s;
  s.ID = "session-" + std::to_string(i) + "-8c5e0a7e-2b1d-4d6b-9f33-0c1b2a3d4e5f";
  s.Platform = "wechat";
  s.PlatformLabel = "微信";
  s.TargetType = i % 3 == 0 ? "assistant_chat" : "persona";
  s.AgentID = i % 3 == 0 ? "" : "agent-" + std::to_string(i % 7);
  s.Status = i % 10 == 0 ? "bound" : (i % 2 == 0 ? "expired" : "canceled");
  s.StatusLabel = "二维码已过期";
  s.QRCodeDataURL = LoginImage();
  s.QRCodePayload = "qr-login-" + std::to_string(i);
  s.BridgeTicket = s.QRCodePayload;
  s.BridgeEndpoint = "https://ilinkai.weixin.qq.com";
  s.BaseURL = s.BridgeEndpoint;
  if (i % 10 == 0) {
    s.AccountID = "bot-" + std::to_string(i) + "@im.bot";
    s.Token = "token-" + std::to_string(i);
  }
  s.Message = "二维码已过期，请重新发起绑定";
  s.ExpiresAt = stamp;
  s.CreatedAt = stamp;
  s.UpdatedAt = stamp;
  return s;
}

// A data folder whose state file holds n past logins as an older version
// wrote them (every image kept, the assistant chat's logins twice).
fs::path OldDataFolder(int n) {
  const fs::path dir = fs::temp_directory_path() / ("brindell-gateway-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "gateway");
  const std::string stamp = gw::TimeText(base::Time::Now());
  gw::GatewayState state = gw::defaultGatewayState(base::Time::Now());
  for (int i = 0; i < n; ++i) {
    state.Sessions.push_back(StoredSession(i, stamp));
    if (state.Sessions.back().TargetType == "assistant_chat") state.AssistantChatIM.Sessions.push_back(state.Sessions.back());
  }
  (void)base::WriteFileAtomic(dir / "gateway" / "state.json", gw::EncodeGatewayState(state));
  return dir;
}

std::shared_ptr<gw::GatewayService> NewService(const fs::path& dir) {
  gw::GatewayServiceOptions opts;
  opts.keyring = std::make_shared<brindell::platform::MemoryKeyring>();
  // A clock a second further at every reading: each touch changes the file.
  opts.now = [t = std::make_shared<std::atomic<std::int64_t>>(base::Time::Now().Unix())] {
    return base::Time::FromUnix(++*t);
  };
  return gw::NewGatewayService(dir.string(), std::make_shared<brindell::logger::Logger>(std::make_shared<NoLogs>()),
                               nullptr, nullptr, nullptr, nullptr, nullptr, std::move(opts));
}

// A started service over a folder of n past logins.
struct Gateway {
  explicit Gateway(int n) : dir(OldDataFolder(n)), svc(NewService(dir)) {
    if (auto st = svc->ServiceStartup(ctx); !st) throw std::runtime_error(st.error().message());
    final_id = StoredSession(1, "").ID;
  }
  ~Gateway() {
    (void)svc->ServiceShutdown(ctx);
    svc.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<gw::GatewayService> svc;
  base::Context ctx;
  std::string final_id;
};

void BM_PersistGatewayState(benchmark::State& state) {
  Gateway g(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = g.svc->CancelBinding(g.ctx, g.final_id);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::error_code ec;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(g.dir / "gateway" / "state.json", ec));
  state.counters["image_bytes"] = static_cast<double>(LoginImage().size());
}
BENCHMARK(BM_PersistGatewayState)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StartOverOldHistory(benchmark::State& state) {
  const fs::path dir = OldDataFolder(static_cast<int>(state.range(0)));
  std::error_code ec;
  state.counters["old_file_bytes"] = static_cast<double>(fs::file_size(dir / "gateway" / "state.json", ec));
  const std::string old = base::ReadFile(dir / "gateway" / "state.json").value_or("");
  for (auto _ : state) {
    state.PauseTiming();
    (void)base::WriteFileAtomic(dir / "gateway" / "state.json", old);
    auto svc = NewService(dir);
    state.ResumeTiming();
    if (auto st = svc->ServiceStartup(base::Context()); !st) state.SkipWithError(st.error().message().c_str());
    state.PauseTiming();
    (void)svc->ServiceShutdown(base::Context());
    svc.reset();
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "gateway" / "state.json", ec));
  fs::remove_all(dir);
}
BENCHMARK(BM_StartOverOldHistory)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
