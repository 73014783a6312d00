// Internal to the server (included only by src/net .cpp files): the body of
// one request, read straight from the socket through Beast's parser while
// the handler may already be writing its response.
#pragma once

#include "net/http/http.h"
#include "net/response_framing.h"
#include "net/socket_stream.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace brindell::net::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// How long a body may take and how many trailer fields it may carry.
struct BodyLimits {
  // The time a body may take before min_rate applies; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Bytes per second a body must average after timeout; zero: no minimum.
  std::uint64_t min_rate = 0;
  // Fields the parser holds once the head has been read, and the most
  // trailer fields that may come on top of them.
  std::size_t head_fields = 0;
  std::size_t max_trailer_fields = SIZE_MAX;
};

class RequestBody : public BodyReader {
 public:
  // expect_continue: the client waits for "100 Continue" before it sends
  // the body; the first Read answers it unless a response is under way.
  RequestBody(SocketStream& s, boost::beast::flat_buffer& buf, RequestParser& p, FramedWriter& w,
              bool expect_continue, BodyLimits limits)
      : s_(s), buf_(buf), p_(p), w_(w), expect_continue_(expect_continue), limits_(limits) {}

  base::Result<std::size_t> Read(char* out, std::size_t n) override;

  // True iff the handler has asked for body bytes.
  bool started() const { return started_; }
  // True iff a read failed; the connection cannot be reused.
  bool failed() const { return failed_; }
  // True iff the body outgrew the server's limit.
  bool too_large() const { return too_large_; }

 private:
  base::Result<std::size_t> Fail(base::Error e);
  // When the next wait for body bytes must end, or none.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  SocketStream& s_;
  boost::beast::flat_buffer& buf_;
  RequestParser& p_;
  FramedWriter& w_;
  bool expect_continue_;
  BodyLimits limits_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t received_ = 0;
  bool started_ = false;
  bool failed_ = false;
  bool too_large_ = false;
};

}  // namespace brindell::net::detail
