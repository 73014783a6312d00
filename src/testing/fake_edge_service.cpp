/*
 * Serves one WebSocket route on a loopback port and plays a scripted speech turn to each client.
 * The constructor registers the route and listens; each connection then runs Serve, which notes
 * the query and origin, upgrades, reads two messages and replies as the current mode says. The
 * recorded values and the mode are shared between Serve and the test's accessors, so both sides
 * take mu_.
 */
#include "testing/fake_edge_service.h"

#include "net/http/websocket.h"

#include <cstdio>
#include <cstdlib>

namespace brindell::testkit {

namespace {

constexpr const char* kRoute = "/consumer/speech/synthesize/readaloud/edge/v1";

// The header length goes first as two bytes, high byte first: 300 bytes of headers give 0x01 0x2C.
// The audio has no length of its own and runs to the end of the message.
std::string BinaryFrame(const std::string& headers, const std::string& audio) {
  std::string out;
  out += static_cast<char>((headers.size() >> 8) & 0xFF);
  out += static_cast<char>(headers.size() & 0xFF);
  return out + headers + audio;
}

}  // namespace

FakeEdgeService::FakeEdgeService() {
  server_ = std::make_unique<net::Server>(Routes());
  // Port 0 lets the kernel choose, so the real port is known only from the returned endpoint.
  auto ep = server_->Listen("127.0.0.1", 0);
  if (!ep) {
    std::fprintf(stderr, "FakeEdgeService: cannot listen: %s\n", ep.error().message().c_str());
    std::abort();
  }
  port_ = ep->port;
}

FakeEdgeService::~FakeEdgeService() {
  // Bounds the shutdown: Stop gets a context that expires after two seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(2));
  (void)server_->Stop(ctx);
}

std::string FakeEdgeService::Endpoint() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + kRoute;
}

void FakeEdgeService::SetMode(Mode m) {
  std::lock_guard lock(mu_);
  mode_ = m;
}

std::vector<std::string> FakeEdgeService::Texts() {
  std::lock_guard lock(mu_);
  return texts_;
}

std::string FakeEdgeService::Query() {
  std::lock_guard lock(mu_);
  return query_;
}

std::string FakeEdgeService::Origin() {
  std::lock_guard lock(mu_);
  return origin_;
}

net::Handler FakeEdgeService::Routes() {
  router_.GET(kRoute, [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); });
  return router_.AsHandler();
}

void FakeEdgeService::Serve(net::ResponseWriter& w, net::Request& r) {
  {
    // Noted before the upgrade, so a connection whose handshake fails still leaves its query and
    // origin.
    std::lock_guard lock(mu_);
    query_ = r.raw_query;
    origin_ = r.header.Get("Origin");
  }
  net::UpgradeOptions o;
  o.check_origin = [](const net::Request&) { return true; };
  auto ws = net::Upgrade(w, r, o);
  if (!ws) return;
  Mode mode;
  for (int i = 0; i < 2; ++i) {
    auto m = (*ws)->Read();
    if (!m) return;
    // Locked only after Read returns; holding mu_ while waiting for the client would block Texts
    // and SetMode.
    std::lock_guard lock(mu_);
    texts_.push_back(m->data);
  }
  {
    std::lock_guard lock(mu_);
    // Read after both messages, so a SetMode made before the second one arrives still applies to
    // this turn.
    mode = mode_;
  }
  const std::string id = "X-RequestId:abc\r\n";
  (void)(*ws)->WriteText(id + "Content-Type:application/json; charset=utf-8\r\nPath:turn.start\r\n\r\n{}");
  // kNoAudio matches neither branch and goes straight from turn.start to turn.end.
  if (mode == Mode::kWrongPath) {
    (void)(*ws)->Write(net::MessageType::kBinary, BinaryFrame(id + "Path:video\r\n", "x"));
  }
  if (mode == Mode::kAudio) {
    (void)(*ws)->Write(net::MessageType::kBinary,
                       BinaryFrame(id + "Content-Type:audio/mpeg\r\nPath:audio\r\n", "ID3-part-1|"));
    (void)(*ws)->WriteText(id + "Content-Type:application/json; charset=utf-8\r\nPath:audio.metadata\r\n\r\n"
                                "{\"Metadata\":[{\"Type\":\"WordBoundary\"}]}");
    (void)(*ws)->Write(net::MessageType::kBinary, BinaryFrame(id + "Path:audio\r\n", ""));
    (void)(*ws)->Write(net::MessageType::kBinary,
                       BinaryFrame(id + "Content-Type:audio/mpeg\r\nPath:audio\r\n", "part-2"));
  }
  (void)(*ws)->WriteText(id + "Content-Type:application/json; charset=utf-8\r\nPath:turn.end\r\n\r\n{}");
  // Wait for the client's close, then let it go.
  (void)(*ws)->Read();
}

}  // namespace brindell::testkit
