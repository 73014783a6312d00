#include "net/request_body.h"

#include <boost/beast/http/read.hpp>

namespace brindell::net::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using base::Error;
using base::Result;

Result<std::size_t> RequestBody::Read(char* out, std::size_t n) {
  if (p_.is_done() || n == 0) return 0;
  if (w_.hijacked()) return tl::unexpected(ConnClosed("read after hijack"));
  if (expect_continue_) {
    expect_continue_ = false;
    if (w_.idle() && !s_.SendAll("HTTP/1.1 100 Continue\r\n\r\n")) return tl::unexpected(ConnClosed("read"));
  }
  started_ = true;
  for (;;) {
    auto& body = p_.get().body();
    body.data = out;
    body.size = n;
    beast::error_code ec;
    http::read_some(s_, buf_, p_, ec);
    std::size_t got = n - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      if (ec == http::error::body_limit) {
        too_large_ = true;
        return tl::unexpected(Error("http: request body too large", std::string(kBodyTooLargeCode)));
      }
      if (ec == beast::error::timeout) {
        return tl::unexpected(Error("http: timeout reading request body", std::string(kTimeoutCode)));
      }
      if (ec == http::error::buffer_overflow) {
        return tl::unexpected(Error("http: request chunk line or trailer too long"));
      }
      return tl::unexpected(ConnClosed(fmt::format("read request body ({})", ec.message())));
    }
    if (got > 0 || p_.is_done()) return got;
  }
}

}  // namespace brindell::net::detail
