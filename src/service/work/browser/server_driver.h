// The browser-server driver: a profile served by a browser server over its
// small HTTP/JSON protocol. Each Playwright MCP tool name maps to one route;
// the profile name travels in every body and query. It keeps no state: the
// server is asked anew on every call. Its token is a setting, sent only in
// the Authorization header.
#pragma once

#include "base/text/json.h"
#include "net/client/client.h"
#include "service/work/browser/driver.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::work::browser {

// The most one exchange, from connecting to the last byte of the reply, may take.
inline constexpr std::chrono::seconds kServerExchangeTimeout{60};

class serverProfileDriver : public driver {
 public:
  serverProfileDriver(std::string_view base_url, std::string_view token, std::string_view profile);

  base::Result<base::Json> Call(const base::Context& ctx, const std::string& name, const base::Json& args) override;
  base::Result<driverStatus> Start(const base::Context& ctx) override;
  base::Result<driverStatus> Status(const base::Context& ctx) override;
  // Runs on a context of its own: only the exchange limit bounds it.
  base::Status Stop() override;

  const std::string& baseURL() const { return base_url_; }
  const std::string& profile() const { return profile_; }

 private:
  // One exchange: the reply body of a status below 400.
  base::Result<std::string> request(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const std::optional<base::Json>& payload);

  std::string base_url_;  // trailing "/" removed
  std::string token_;
  std::string profile_;
  net::Client client_;
};

std::unique_ptr<serverProfileDriver> newServerProfileDriver(std::string_view base_url, std::string_view token,
                                                            std::string_view profile);

// The query values of an argument map: each entry's text (strings as they
// are, integers in decimal, floats in their shortest form with exponents
// from one million up, booleans), trimmed; empty and null entries left out.
std::vector<std::pair<std::string, std::string>> queryArgs(const base::Json& payload);
// An argument as an integer: integers as they are, floats cut toward zero,
// number texts parsed (0 when that fails), anything else 0.
std::int64_t numberValue(const base::Json& value);

}  // namespace brindell::service::work::browser
