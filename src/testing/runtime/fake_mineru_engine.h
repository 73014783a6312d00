// FakeMinerUEngine: the MinerU engine server's document route, mounted on a
// router (a FakeServer's, or a plain server's where a benchmark must not
// have the fake keep every body), for tests and benchmarks of what sends
// files to it. It reads
// the multipart form as it streams in (the file part is hashed, and kept
// only when small), writes the images it was given into "images" inside the
// form's output_dir, as the engine leaves its extracted images, and answers
// {"markdown": "# <file name>"} unless a test scripts another answer.
//
//   testkit::FakeServer server;
//   testkit::FakeMinerUEngine engine(server.router());
//   engine.SetImages({{"fig1.png", "png bytes"}});
//   // POST server.URL("/v1/documents/parse") ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/http/router.h"
#include "testing/http/fake_server.h"

namespace brindell::testkit {

class FakeMinerUEngine {
 public:
  // The file part of one parse request, and its plain fields.
  struct Call {
    std::map<std::string, std::string> fields;  // model, output_dir, format, mode, formula, effort, ...
    std::string file_field;                     // the part's name ("file")
    std::string filename;
    std::string file_type;  // the part's Content-Type
    std::uint64_t file_size = 0;
    std::string file_sha256;  // lower-case hex
    std::string file;         // the content when at most kKeepBytes long
    std::string content_type;  // of the request
    std::int64_t content_length = -1;
  };
  static constexpr std::uint64_t kKeepBytes = 1u << 20;

  // Serves POST "/v1/documents/parse" on router; this object must outlive
  // the router's serving.
  explicit FakeMinerUEngine(net::Router& router);

  // Files written into <output_dir>/images on every call (none by default).
  void SetImages(std::map<std::string, std::string> images);
  // The answer after the call was read and the images written; the default
  // is 200 {"markdown": "# <filename>"}.
  void SetAnswer(std::function<Reply(const Call&)> answer);
  std::vector<Call> Calls();

 private:
  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::string> images_;
  std::function<Reply(const Call&)> answer_;
  std::vector<Call> calls_;
};

}  // namespace brindell::testkit
