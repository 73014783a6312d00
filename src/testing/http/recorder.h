// ResponseRecorder: a ResponseWriter that keeps what a handler writes, for
// testing handlers and middleware without a socket; and NewRequest to build
// the request such tests hand in.
#pragma once

#include "net/http/http.h"

#include <string>
#include <string_view>

namespace brindell::testkit {

class ResponseRecorder : public net::ResponseWriter {
 public:
  net::Header& Headers() override { return headers; }
  net::Header& Trailers() override { return trailers; }
  // Same rules as the server: the status can change until the first Write or Flush.
  void WriteHeader(int s) override {
    if (!written) status = s;
  }
  base::Status Write(std::string_view d) override {
    written = true;
    body.append(d);
    return {};
  }
  base::Status Flush() override {
    written = true;
    ++flushes;
    return {};
  }
  bool Written() const override { return written; }
  int StatusCode() const override { return status == 0 ? 200 : status; }

  net::Header headers;
  net::Header trailers;
  int status = 0;  // 0 until the handler set one; StatusCode() then says 200
  std::string body;
  int flushes = 0;
  bool written = false;
};

// A request for target ("/v1/x?y=1") with a body; host "127.0.0.1:8080",
// peer "127.0.0.1:50000" unless changed afterwards.
net::Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

}  // namespace brindell::testkit
