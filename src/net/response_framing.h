// Internal to the server: the response side of one request. It turns what a
// handler writes into HTTP/1.x bytes (status line, fields, Content-Length or
// chunked framing with trailers, HTTP/1.0 close-delimited bodies) and hands
// them to a ByteSink, so the framing can be tested without a socket.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::net::detail {

// "http: <what>: connection closed" with kConnectionClosedCode.
base::Error ConnClosed(std::string_view what);

// Where framed bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Sends all of data; false when it could not (the peer is gone).
  virtual bool SendAll(std::string_view data) = 0;
};

// True iff a response with this status (or to a HEAD request) has no body.
bool BodyForbidden(int status, bool head);

class FramedWriter : public ResponseWriter {
 public:
  // version is the request's (10 or 11); cancel ends the request's context
  // when a send fails.
  FramedWriter(ByteSink& sink, int version, bool head, base::CancelFunc cancel)
      : sink_(sink), version_(version), head_(head), cancel_(std::move(cancel)) {
    // Room for the few fields most answers carry, in one allocation.
    headers_.Reserve(4);
  }

  Header& Headers() override { return headers_; }
  // Forgets the cancel function: once the handler has returned, a failed
  // write has nobody left to tell.
  void DropCancel() { cancel_ = {}; }
  Header& Trailers() override { return trailers_; }
  void WriteHeader(int status) override {
    if (!committed_ && !wrote_) status_ = status;
  }
  bool Written() const override { return committed_ || wrote_; }
  int StatusCode() const override { return status_ == 0 ? 200 : status_; }
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;

  // Ends the response; false when the connection cannot be reused.
  bool Finish();

  void set_close(bool c) { close_ = c; }
  // Replaces an answer that has not left yet by a bare 500.
  void FailWith500();
  bool committed() const { return committed_; }
  bool failed() const { return failed_; }
  void set_hijacked() { hijacked_ = true; }
  void set_failed() { failed_ = true; }
  bool hijacked() const { return hijacked_; }
  // True iff no byte waits to go out (a 100 Continue must not jump over any).
  bool idle() const { return !committed_ && pending_.empty(); }

 private:
  std::int64_t declared_length() const;
  void Commit(bool chunked);
  base::Status Send();

  ByteSink& sink_;
  int version_;
  bool head_;
  base::CancelFunc cancel_;
  Header headers_;
  Header trailers_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool no_body_ = false;
  bool wrote_ = false;
  bool failed_ = false;
  bool close_ = false;
  bool hijacked_ = false;
  std::uint64_t body_sent_ = 0;
  std::string out_;      // committed bytes waiting for the sink
  std::string pending_;  // body bytes written before the commit
  mutable bool declared_checked_ = false;
  mutable std::int64_t declared_ = -1;
};

}  // namespace brindell::net::detail
