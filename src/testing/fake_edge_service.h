// FakeEdgeService: a loopback stand-in for the online Edge read-aloud
// service. It speaks the service's WebSocket frames: it takes the client's
// configuration and SSML messages, then answers the turn with text frames
// around binary audio frames ("ID3-part-1|", a boundary event, an empty
// audio frame, "part-2"), and records what it was sent.
//
//   brindell::testkit::FakeEdgeService edge;
//   options.endpoint = edge.Endpoint();  // EdgeTTSServiceOptions
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http/router.h"
#include "net/server.h"

namespace brindell::testkit {

class FakeEdgeService {
 public:
  enum class Mode {
    kAudio,      // the audio frames above
    kNoAudio,    // the turn ends without audio
    kWrongPath,  // a binary frame that is not audio
  };
  // The audio the kAudio turn carries, in order.
  static constexpr const char* kAudio = "ID3-part-1|part-2";

  FakeEdgeService();
  ~FakeEdgeService();
  FakeEdgeService(const FakeEdgeService&) = delete;
  FakeEdgeService& operator=(const FakeEdgeService&) = delete;

  // The ws:// synthesis route to hand the client.
  std::string Endpoint() const;
  void SetMode(Mode m);
  // Every text message received, in order (two per synthesis: configuration, SSML).
  std::vector<std::string> Texts();
  // The query and the Origin header of the last connection.
  std::string Query();
  std::string Origin();

 private:
  net::Handler Routes();
  void Serve(net::ResponseWriter& w, net::Request& r);

  std::mutex mu_;  // guards mode_, texts_, query_ and origin_
  Mode mode_ = Mode::kAudio;
  std::vector<std::string> texts_;
  std::string query_;
  std::string origin_;
  net::Router router_;  // before server_, which serves its routes
  std::unique_ptr<net::Server> server_;
  int port_ = 0;
};

}  // namespace brindell::testkit
