/*
 * Pins how a list of engine names becomes a list of engine objects. Build is called with accepted
 * spellings, with an unknown name and with searx entries that may carry their own instance
 * address. The outcome is read back through Name(), or, for searx, through a downcast to the
 * generic engine that exposes its base address. No test here runs a search.
 */
#include "quarrix/engine/registry.h"

#include <gtest/gtest.h>

#include "quarrix/engine/htmlengine/htmlengine.h"

namespace brindell::quarrix::engine {
namespace {

std::vector<std::string> RegistryNamesOf(const EngineList& engines) {
  std::vector<std::string> out;
  for (const auto& e : engines) out.push_back(e->Name());
  return out;
}

// The SearX instance an engine fetches from (it is a generic result-page engine).
std::string SearxBaseOf(const search::Engine& e) {
  auto* generic = dynamic_cast<const htmlengine::Engine*>(&e);
  // Another engine type yields "", so a wrong build shows up as a failed comparison and not as a
  // null dereference.
  return generic == nullptr ? "" : generic->baseURL();
}

TEST(RegistryTest, NamesAndAliases) {
  EXPECT_EQ(AllNames(), (std::vector<std::string>{"bing", "so360", "sogou", "shenma", "toutiao", "cctv", "chinanews",
                                                  "zhwikipedia", "duckduckgo", "brave", "qwant", "startpage", "yahoo",
                                                  "searx"}));
  auto all = Build(AllNames());
  ASSERT_TRUE(all.has_value());
  // Also pins order: the engines come back in the order their names were asked for.
  EXPECT_EQ(RegistryNamesOf(*all), AllNames());

  struct Case {
    std::string given;
    std::string name;
  };
  // Surrounding blanks and letter case are ignored, and several aliases may lead to one engine:
  // "sm", "UC" and "quark" all build shenma.
  const Case cases[] = {
      {" Bing ", "bing"},          {"DDG", "duckduckgo"},           {"360", "so360"},
      {"sm", "shenma"},            {"UC", "shenma"},                {"quark", "shenma"},
      {"toutiao-search", "toutiao"}, {"cctv-search", "cctv"},       {"China-News", "chinanews"},
      {"cns", "chinanews"},        {"wikipedia-zh", "zhwikipedia"}, {"zh-wikipedia", "zhwikipedia"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto got = Build({c.given});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(RegistryNamesOf(*got), std::vector<std::string>{c.name});
  }
  // Repeats are kept: two equal names give two entries, and the pointer comparison shows they are
  // separate objects.
  auto repeated = Build({"bing", "bing"});
  ASSERT_TRUE(repeated.has_value());
  ASSERT_EQ(repeated->size(), 2u);
  EXPECT_NE((*repeated)[0], (*repeated)[1]);
  auto none = Build({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(RegistryTest, UnknownNameFailsTheBuild) {
  auto got = Build({"bing", " Altavista\t"});
  ASSERT_FALSE(got.has_value());
  // The message quotes the name as given, with its leading space and an escaped tab, not a trimmed
  // or lowercased form.
  EXPECT_EQ(got.error().message(), "unknown engine \" Altavista\\t\"");
}

TEST(RegistryTest, SearxInstances) {
  Sites sites;
  sites.roots["searx"] = "http://searx.local:8888/";
  struct Case {
    std::string given;
    std::string base;
  };
  // What follows "searx:" is the instance address; when that is blank, the configured root is
  // used. The prefix matches in any case, but the address keeps its own case and loses only outer
  // blanks and the final slash.
  const Case cases[] = {
      {"searx", "http://searx.local:8888"},
      {"searx:", "http://searx.local:8888"},
      {" searx:  ", "http://searx.local:8888"},
      {"SEARX: https://Search.Example.ORG/Instance/ ", "https://Search.Example.ORG/Instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto got = Build({c.given}, sites);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0]->Name(), "searx");
    EXPECT_EQ(SearxBaseOf(*(*got)[0]), c.base);
  }
  // With no Sites argument, the same blank instance falls back to the built-in root.
  auto builtin = Build({"searx:"});
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(SearxBaseOf(*(*builtin)[0]), "https://searx.be");
}

}  // namespace
}  // namespace brindell::quarrix::engine
