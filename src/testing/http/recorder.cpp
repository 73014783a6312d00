/*
 * Builds a request by hand, with fixed host and peer addresses, as if a server had parsed it.
 */
#include "testing/http/recorder.h"

namespace brindell::testkit {

net::Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  net::Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  // Without a '?' q is npos, so the whole target is the path.
  std::size_t q = r.target.find('?');
  r.path = net::PercentDecode(std::string_view(r.target).substr(0, q), false);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.host = "127.0.0.1:8080";
  r.header.Set("Host", r.host);
  r.remote_addr = "127.0.0.1:50000";
  r.remote_ip = "127.0.0.1";
  // Read before the move below.
  r.content_length = static_cast<std::int64_t>(body.size());
  r.SetBody(net::StringBody(std::move(body)));
  return r;
}

}  // namespace brindell::testkit
