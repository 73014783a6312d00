/*
 * Maps configured names to engines through one static table, whose rows hold a name, its aliases,
 * a default root and a factory. Build walks the names it is given, picks a row for each, settles
 * the root from the caller's sites or the row's default, and calls the factory. The "searx:" form
 * skips the lookup and brings its own root. The table's order is also what AllNames reports.
 */
#include "quarrix/engine/registry.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/text/text.h"
#include "quarrix/engine/bing/bing.h"
#include "quarrix/engine/brave/brave.h"
#include "quarrix/engine/cctv/cctv.h"
#include "quarrix/engine/chinanews/chinanews.h"
#include "quarrix/engine/duckduckgo/duckduckgo.h"
#include "quarrix/engine/qwant/qwant.h"
#include "quarrix/engine/searx/searx.h"
#include "quarrix/engine/shenma/shenma.h"
#include "quarrix/engine/so360/so360.h"
#include "quarrix/engine/sogou/sogou.h"
#include "quarrix/engine/startpage/startpage.h"
#include "quarrix/engine/toutiao/toutiao.h"
#include "quarrix/engine/wikipedia/wikipedia.h"
#include "quarrix/engine/yahoo/yahoo.h"

namespace brindell::quarrix::engine {

namespace {

using MakeEngine = std::function<std::shared_ptr<const search::Engine>(std::string_view root)>;

// Name and aliases must be in lower case, because Build lowers the configured name before
// comparing it exactly.
struct registryEntry {
  std::string name;
  std::vector<std::string> aliases;
  // A view, so the text must live as long as the static table.
  std::string_view default_root;
  MakeEngine make;
};

// Moves an engine of a concrete type onto the heap and returns it as the shared base type, which
// lets one factory signature serve every row.
template <class E>
std::shared_ptr<const search::Engine> Shared(E e) {
  return std::make_shared<const E>(std::move(e));
}

// Built on the first call and kept for good, so references and pointers to rows stay valid. The
// searx row must stay last, since Build takes it with back().
const std::vector<registryEntry>& RegistryTable() {
  static const std::vector<registryEntry> table = {
      {"bing", {}, bing::kDefaultRoot, [](std::string_view r) { return Shared(bing::New(r)); }},
      {"so360", {"360"}, so360::kDefaultRoot, [](std::string_view r) { return Shared(so360::New(r)); }},
      {"sogou", {}, sogou::kDefaultRoot, [](std::string_view r) { return Shared(sogou::New(r)); }},
      {"shenma", {"sm", "uc", "quark"}, shenma::kDefaultRoot, [](std::string_view r) { return Shared(shenma::New(r)); }},
      {"toutiao", {"toutiao-search"}, toutiao::kDefaultRoot,
       [](std::string_view r) { return Shared(toutiao::New(r)); }},
      {"cctv", {"cctv-search"}, cctv::kDefaultRoot, [](std::string_view r) { return Shared(cctv::New(r)); }},
      {"chinanews", {"china-news", "cns"}, chinanews::kDefaultRoot,
       [](std::string_view r) { return Shared(chinanews::New(r)); }},
      {"zhwikipedia", {"wikipedia-zh", "zh-wikipedia"}, wikipedia::kDefaultRoot,
       [](std::string_view r) { return Shared(wikipedia::New(r)); }},
      {"duckduckgo", {"ddg"}, duckduckgo::kDefaultRoot, [](std::string_view r) { return Shared(duckduckgo::New(r)); }},
      {"brave", {}, brave::kDefaultRoot, [](std::string_view r) { return Shared(brave::New(r)); }},
      {"qwant", {}, qwant::kDefaultRoot, [](std::string_view r) { return Shared(qwant::New(r)); }},
      {"startpage", {}, startpage::kDefaultRoot, [](std::string_view r) { return Shared(startpage::New(r)); }},
      {"yahoo", {}, yahoo::kDefaultRoot, [](std::string_view r) { return Shared(yahoo::New(r)); }},
      {"searx", {}, searx::kDefaultRoot, [](std::string_view r) { return Shared(searx::New(r)); }},
  };
  return table;
}

// Looks up the row's main name, not the alias the user wrote: a root listed under "ddg" has no
// effect on duckduckgo. A listed root is used even when it is empty.
std::string RootFor(const registryEntry& entry, const Sites& sites) {
  auto it = sites.roots.find(entry.name);
  return it != sites.roots.end() ? it->second : std::string(entry.default_root);
}

}  // namespace

const std::vector<std::string>& AllNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& e : RegistryTable()) out.push_back(e.name);
    return out;
  }();
  return names;
}

base::Result<EngineList> Build(const std::vector<std::string>& names, const Sites& sites) {
  constexpr std::string_view kSearxPrefix = "searx:";
  EngineList out;
  out.reserve(names.size());
  for (const std::string& raw : names) {
    std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.size() >= kSearxPrefix.size() && base::EqualFoldASCII(trimmed.substr(0, kSearxPrefix.size()), kSearxPrefix)) {
      // Relies on searx being the table's last row; a row added after it would be built here
      // instead.
      const registryEntry& searx_entry = RegistryTable().back();
      // The base keeps the letter case it was given in.
      std::string instance = base::TrimmedCopy(trimmed.substr(kSearxPrefix.size()));
      // A bare "searx:" acts like "searx".
      if (instance.empty()) instance = RootFor(searx_entry, sites);
      out.push_back(searx_entry.make(instance));
      continue;
    }
    std::string key = base::ToLower(trimmed);
    const registryEntry* found = nullptr;
    for (const auto& e : RegistryTable()) {
      // The first matching row wins, so a name or alias should appear in one row.
      if (e.name == key || std::find(e.aliases.begin(), e.aliases.end(), key) != e.aliases.end()) {
        found = &e;
        break;
      }
    }
    // Engines built so far are dropped with out; the message quotes the name untrimmed, as it was
    // configured.
    if (found == nullptr) return base::Err("unknown engine {}", base::Quote(raw));
    // Repeated names are not merged: "ddg" and "duckduckgo" together give two engines. The root is
    // a temporary that ends with this statement, so an engine has to keep its own copy.
    out.push_back(found->make(RootFor(*found, sites)));
  }
  return out;
}

}  // namespace brindell::quarrix::engine
