// The web search section: one table names each engine, its field and its
// public site, so the defaults, the blank-filling and the engine map agree.
#include "config/config.h"

#include "base/text/text.h"

namespace brindell::config {

namespace {

struct EngineSite {
  const char* engine;  // the search engine's name
  std::string WebSearchConfig::*field;
  const char* site;  // its public site root
};

constexpr EngineSite kEngineSites[] = {
    {"bing", &WebSearchConfig::BingURL, "https://www.bing.com"},
    {"so360", &WebSearchConfig::So360URL, "https://www.so.com"},
    {"sogou", &WebSearchConfig::SogouURL, "https://www.sogou.com"},
    {"shenma", &WebSearchConfig::ShenmaURL, "https://m.sm.cn"},
    {"toutiao", &WebSearchConfig::ToutiaoURL, "https://so.toutiao.com"},
    {"cctv", &WebSearchConfig::CCTVURL, "https://search.cctv.com"},
    {"chinanews", &WebSearchConfig::ChinaNewsURL, "https://sou.chinanews.com.cn"},
    {"zhwikipedia", &WebSearchConfig::ZhWikipediaURL, "https://zh.wikipedia.org"},
};

}  // namespace

std::map<std::string, std::string> WebSearchConfig::EngineRoots() const {
  std::map<std::string, std::string> out;
  for (const EngineSite& e : kEngineSites) {
    std::string root = base::TrimmedCopy(this->*e.field);
    if (!root.empty()) out.emplace(e.engine, std::move(root));
  }
  return out;
}

WebSearchConfig DefaultWebSearchConfig() {
  WebSearchConfig web;
  for (const EngineSite& e : kEngineSites) web.*e.field = e.site;
  return web;
}

void applyWebSearchDefaults(WebSearchConfig* web) {
  if (web == nullptr) return;
  for (const EngineSite& e : kEngineSites) {
    if (base::TrimSpace(web->*e.field).empty()) web->*e.field = e.site;
  }
}

}  // namespace brindell::config
