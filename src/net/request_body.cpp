/*
 * Reads a request body piece by piece into the caller's buffer, running Beast's parser over the
 * socket one partial parse at a time. For a non-empty buffer, a result of 0 means the body has
 * ended. A failure sticks: later reads of an unfinished body fail without touching the socket.
 * Each parse runs under a deadline that is cleared on every way out of it.
 */
#include "net/request_body.h"

#include <boost/beast/http/read.hpp>

#include <iterator>
#include <stdexcept>

namespace brindell::net::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using base::Error;
using base::Result;

Result<std::size_t> RequestBody::Fail(Error e) {
  failed_ = true;
  return tl::unexpected(std::move(e));
}

// With a timeout of 10 s, a min_rate of 1000 and 5000 bytes received, the wait must end by start_
// + 15 s.
std::optional<std::chrono::steady_clock::time_point> RequestBody::Deadline() const {
  if (limits_.timeout.count() <= 0) return std::nullopt;
  auto at = start_ + limits_.timeout;
  if (limits_.min_rate == 0) return std::nullopt;  // the time-out is per wait then
  // Each byte buys 1/min_rate seconds on top of the time-out.
  return at + std::chrono::milliseconds(received_ * 1000 / limits_.min_rate);
}

Result<std::size_t> RequestBody::Read(char* out, std::size_t n) {
  if (p_.is_done() || n == 0) return 0;
  if (failed_) return tl::unexpected(ConnClosed("read request body after a failed read"));
  if (w_.hijacked()) return tl::unexpected(ConnClosed("read after hijack"));
  if (expect_continue_) {
    expect_continue_ = false;
    if (w_.idle() && !s_.SendAll("HTTP/1.1 100 Continue\r\n\r\n")) return Fail(ConnClosed("read"));
  }
  // The clock starts at the first read that wants bytes, so the handler's work before that costs
  // the client nothing.
  if (!started_) start_ = std::chrono::steady_clock::now();
  started_ = true;
  for (;;) {
    auto& body = p_.get().body();
    body.data = out;
    body.size = n;
    beast::error_code ec;
    s_.set_deadline(Deadline());
    try {
      http::read_some(s_, buf_, p_, ec);
    } catch (const std::length_error&) {
      // Beast stores a field of 64 KiB or more nowhere and throws instead.
      s_.set_deadline(std::nullopt);
      return Fail(Error("http: request trailer fields too large"));
    } catch (const std::exception& e) {
      s_.set_deadline(std::nullopt);
      return Fail(Error(fmt::format("http: reading request body: {}", e.what())));
    }
    s_.set_deadline(std::nullopt);
    // The parser lowers body.size to the room left in out.
    std::size_t got = n - body.size;
    received_ += got;
    // A full out is reported as need_buffer, which is the normal end of a pass.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == http::error::body_limit) {
        too_large_ = true;
        return Fail(Error("http: request body too large", std::string(kBodyTooLargeCode)));
      }
      if (ec == beast::error::timeout) {
        return Fail(Error("http: timeout reading request body", std::string(kTimeoutCode)));
      }
      if (ec == http::error::buffer_overflow) return Fail(Error("http: request chunk line or trailer too long"));
      return Fail(ConnClosed(fmt::format("read request body ({})", ec.message())));
    }
    if (p_.is_done() && p_.chunked()) {
      // Trailer fields join the head's in the parser.
      auto fields = static_cast<std::size_t>(std::distance(p_.get().begin(), p_.get().end()));
      // Comparing first keeps the unsigned subtraction from wrapping; with 10 head fields and a
      // limit of 5, 15 pass and 16 fail.
      if (fields > limits_.head_fields && fields - limits_.head_fields > limits_.max_trailer_fields) {
        return Fail(Error("http: too many request trailer fields"));
      }
    }
    // A pass may consume framing alone, such as a chunk-size line; returning 0 for it would read
    // as the end of the body.
    if (got > 0 || p_.is_done()) return got;
  }
}

}  // namespace brindell::net::detail
