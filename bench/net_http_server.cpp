// The HTTP benchmark's program (run through scripts/bench http):
//   bench_net_http serve [port]  serves POST /v1/ping with a small JSON answer
//                                until stdin closes, printing "listening <port>":
//                                the request's JSON parsed, the answer built
//                                and written as JSON, as an API route does;
//   bench_net_http serve-fixed [port]  the same, answering nginx's fixed bytes
//                                after reading the body: the server's own
//                                cost, without the handler's JSON;
//   bench_net_http sse [events]  measures an SSE relay: events/s read straight
//                                from an upstream and through a relaying handler.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/client/client.h"
#include "net/client/sse.h"
#include "net/http/router.h"
#include "net/server.h"

using namespace brindell;
using Clock = std::chrono::steady_clock;

namespace {

// The request's JSON parsed, the answer built and written as JSON.
void JsonPing(net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(1 << 20);
  std::string model = "none";
  if (body) {
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object() && j.contains("model") && j["model"].is_string()) model = j["model"].get<std::string>();
  }
  net::WriteJSON(w, 200, {{"object", "pong"}, {"model", model}, {"ok", true}});
}

// The body read, nginx's fixed answer written.
void FixedPing(net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(1 << 20);
  if (!body) return net::WriteText(w, 400, body.error().message());
  net::WriteBody(w, 200, "application/json; charset=utf-8", R"({"model":"qwen3-0.6b","object":"pong","ok":true})");
}

int Serve(int port, bool fixed) {
  net::Router router;
  router.POST("/v1/ping", fixed ? FixedPing : JsonPing);
  net::Server server(router.AsHandler());
  auto ep = server.Listen("127.0.0.1", port);
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().message().c_str());
    return 1;
  }
  std::printf("listening %d\n", ep->port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)server.Stop(ctx);
  return 0;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct DrainResult {
  int events = 0;
  double seconds = 0;
  double p50_latency_us = 0;  // from the upstream's write to this read
};

// Reads every event of url: the count, the time it took and the median
// latency of an event (events carry the upstream's send time).
DrainResult Drain(net::Client& client, const std::string& url) {
  auto start = Clock::now();
  net::ClientRequest req;
  req.url = url;
  auto resp = client.Send(base::Context(), req);
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().message().c_str());
    return {};
  }
  net::SseReader sse((*resp)->Body());
  std::vector<double> lat;
  for (;;) {
    auto ev = sse.Next();
    if (!ev || !*ev || (*ev)->done) break;
    std::int64_t sent = std::strtoll((*ev)->data.c_str() + 5, nullptr, 10);  // after {"t":
    lat.push_back((NowNs() - sent) / 1000.0);
  }
  DrainResult r;
  r.events = static_cast<int>(lat.size());
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!lat.empty()) {
    std::nth_element(lat.begin(), lat.begin() + lat.size() / 2, lat.end());
    r.p50_latency_us = lat[lat.size() / 2];
  }
  return r;
}

int Sse(int events) {
  net::Router upstream_router;
  upstream_router.GET("/stream", [events](net::ResponseWriter& w, net::Request& r) {
    // Paced streams measure latency without queueing; unpaced ones throughput.
    int pace_us = r.HasQuery("pace_us") ? std::stoi(r.Query("pace_us")) : 0;
    net::PrepareSSE(w);
    for (int i = 0; i < events; ++i) {
      if (pace_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pace_us));
      std::string data = R"({"t":)" + std::to_string(NowNs()) + R"(,"choices":[{"delta":{"content":"tok)" +
                         std::to_string(i) + R"("}}]})";
      if (!net::WriteSSE(w, "", data)) return;
    }
    (void)net::WriteSSE(w, "", "[DONE]");
  });
  net::Server upstream(upstream_router.AsHandler());
  auto up = upstream.Listen("127.0.0.1", 0);
  if (!up) return 1;
  std::string up_url = "http://" + up->String() + "/stream";

  net::Client relay_client;
  net::Router relay_router;
  relay_router.GET("/relay", [&](net::ResponseWriter& w, net::Request& r) {
    net::ClientRequest req;
    req.url = up_url + (r.raw_query.empty() ? "" : "?" + r.raw_query);
    auto resp = relay_client.Send(r.ctx, req);
    if (!resp) return net::WriteText(w, 502, resp.error().message());
    net::PrepareSSE(w);
    net::SseReader sse((*resp)->Body());
    for (;;) {
      auto ev = sse.Next();
      if (!ev || !*ev) break;
      if (!net::WriteSSE(w, (*ev)->event, (*ev)->data)) return;
      if ((*ev)->done) break;
    }
  });
  net::Server relay(relay_router.AsHandler());
  auto rl = relay.Listen("127.0.0.1", 0);
  if (!rl) return 1;

  net::Client client;
  Drain(client, up_url);  // warm up
  DrainResult best_direct, best_relayed;
  best_direct.seconds = best_relayed.seconds = 1e9;
  best_direct.p50_latency_us = best_relayed.p50_latency_us = 1e9;
  bool lost = false;
  for (int round = 0; round < 5; ++round) {
    DrainResult a = Drain(client, up_url);
    DrainResult b = Drain(client, "http://" + rl->String() + "/relay");
    DrainResult pa = Drain(client, up_url + "?pace_us=50");
    DrainResult pb = Drain(client, "http://" + rl->String() + "/relay?pace_us=50");
    lost = lost || a.events != events || b.events != events || pa.events != events || pb.events != events;
    best_direct.seconds = std::min(best_direct.seconds, a.seconds);
    best_relayed.seconds = std::min(best_relayed.seconds, b.seconds);
    best_direct.p50_latency_us = std::min(best_direct.p50_latency_us, pa.p50_latency_us);
    best_relayed.p50_latency_us = std::min(best_relayed.p50_latency_us, pb.p50_latency_us);
  }
  std::printf("sse events=%d events_per_s direct=%.0f relayed=%.0f\n", events, events / best_direct.seconds,
              events / best_relayed.seconds);
  // Latency comes from paced streams (one event every 50 us), so that it is
  // the time an event spends in the relay and not in a queue.
  std::printf("sse p50_latency_us direct=%.1f relayed=%.1f added_us_per_event=%.1f%s\n", best_direct.p50_latency_us,
              best_relayed.p50_latency_us, best_relayed.p50_latency_us - best_direct.p50_latency_us,
              lost ? " (events lost!)" : "");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)relay.Stop(ctx);
  (void)upstream.Stop(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" || mode == "serve-fixed") return Serve(argc > 2 ? std::stoi(argv[2]) : 0, mode == "serve-fixed");
  if (mode == "sse") return Sse(argc > 2 ? std::stoi(argv[2]) : 10000);
  std::fprintf(stderr, "usage: bench_net_http serve|serve-fixed [port] | sse [events]\n");
  return 2;
}
