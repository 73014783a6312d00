// The addresses of the maker's outside servers as settings: the update
// server, the two regional account servers (which also hand telemetry its
// collector) and WeChat's QR-connect site. A blank setting means the build
// value (build_values.h), so a file never pins an address a later build
// changes; the services are built with the addresses EffectiveServers gives.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace brindell::config {

struct Config;

// The "servers" section of "config.yaml". Each address is an absolute URL
// without a trailing "/"; the services take https, or http on a loopback
// host (a test's local fake).
struct ServersConfig {
  std::string UpdateBaseURL;       // root of the update records and packages
  std::string AccountBaseURLCN;    // account server of the CN region
  std::string AccountBaseURLIntl;  // account server of every other region
  std::string WechatQRConnectURL;  // WeChat's QR-connect site

  bool operator==(const ServersConfig&) const = default;
};

template <class V>
void Fields(V& v, ServersConfig& r) {
  v("update_base_url", r.UpdateBaseURL);
  v("account_base_url_cn", r.AccountBaseURLCN);
  v("account_base_url_intl", r.AccountBaseURLIntl);
  v("wechat_qr_connect_url", r.WechatQRConnectURL);
}

void to_json(nlohmann::json& j, const ServersConfig& v);
void from_json(const nlohmann::json& j, ServersConfig& v);

// setting, trimmed and without trailing "/"; built, cleaned alike, when
// setting is blank.
std::string ServerAddress(std::string_view setting, std::string_view built);

// cfg's section with every blank address replaced by the build value, each
// trimmed and without trailing "/"; null gives the build values.
ServersConfig EffectiveServers(const Config* cfg);

// The account server of the build's region ("INTL": the international one)
// among servers.
std::string RegionAccountBaseURL(const ServersConfig& servers);

}  // namespace brindell::config
