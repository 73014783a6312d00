/*
 * Settles which server addresses are used: the configured setting, or the build value when that is
 * blank. EffectiveServers does this for the whole set through ServerAddress; RegionAccountBaseURL
 * only picks from the set it is given and fills no blanks, so it belongs after EffectiveServers.
 */
#include "config/servers.h"

#include "base/text/text.h"
#include "config/build_values.h"
#include "config/config.h"

namespace brindell::config {

std::string ServerAddress(std::string_view setting, std::string_view built) {
  // Trimming comes first, so that slashes before trailing spaces are cut too: " host// " becomes
  // "host".
  std::string out = base::TrimmedCopy(base::IsBlank(setting) ? built : setting);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

ServersConfig EffectiveServers(const Config* cfg) {
  const BuildValues built = GetBuildValues();
  const ServersConfig set = cfg != nullptr ? cfg->Servers : ServersConfig{};
  return ServersConfig{ServerAddress(set.UpdateBaseURL, built.UpdateBaseURL),
                       ServerAddress(set.AccountBaseURLCN, built.AccountBaseURLCN),
                       ServerAddress(set.AccountBaseURLIntl, built.AccountBaseURLIntl),
                       ServerAddress(set.WechatQRConnectURL, built.WechatQRConnectURL)};
}

std::string RegionAccountBaseURL(const ServersConfig& servers) {
  return GetBuildValues().Region == "INTL" ? servers.AccountBaseURLIntl : servers.AccountBaseURLCN;
}

}  // namespace brindell::config
