// Helpers shared by the Gorsel tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/model/model.h"
#include "base/time.h"
#include "gorsel/types.h"

namespace brindell::gorsel::testutil {

// 5 January 2026, noon at +08:00: the fixed "now" of the date tests.
inline base::Time FixedNow() {
  auto t = base::ParseRFC3339("2026-01-05T12:00:00+08:00");
  EXPECT_TRUE(t.has_value());
  return t.value_or(base::Time());
}

// A turn at the fixed now, over the "web" source unless told otherwise.
inline SearchAgentRequest Turn(std::string query, std::string mode = "balanced",
                               std::vector<SearchSource> sources = {"web"}) {
  return {.Query = std::move(query), .Mode = std::move(mode), .Sources = std::move(sources), .Now = FixedNow()};
}

namespace am = agent::model;

// A whole-text answer, as a model that does not stream gives it.
inline am::Response TextRecord(std::string text) {
  am::Response r;
  r.object = std::string(am::kObjectChatCompletion);
  r.done = true;
  am::Choice c;
  c.message = am::Message::Assistant(std::move(text));
  r.choices.push_back(std::move(c));
  return r;
}

// A chat model whose answer is a function of the request, so that tasks
// calling it at once each get the answer meant for them. Records requests.
class FuncModel : public am::Model {
 public:
  using Answer = std::function<std::string(const am::Request&)>;
  explicit FuncModel(Answer answer) : answer_(std::move(answer)) {}

  am::Info Info() const override { return {.name = "func"}; }
  base::Result<am::ResponseStream> GenerateContent(const base::Context&, const am::Request& req) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    return am::ResponseStream::Of({TextRecord(answer_(req))});
  }
  std::vector<am::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  const Answer answer_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<am::Request> requests_;
};

// A page reader over fixed pages; an address without a page fails with
// "no page: <url>". Records the addresses read, in the order asked.
class FakeScraper : public ScrapeProvider {
 public:
  std::map<std::string, ScrapedDocument> pages;

  base::Result<ScrapedDocument> Scrape(const base::Context&, const std::string& url) override {
    {
      std::lock_guard lock(mu_);
      read_.push_back(url);
    }
    auto it = pages.find(url);
    if (it == pages.end()) return base::Err("no page: {}", url);
    return it->second;
  }
  std::vector<std::string> Read() const {
    std::lock_guard lock(mu_);
    return read_;
  }

 private:
  mutable std::mutex mu_;  // guards read_
  std::vector<std::string> read_;
};

}  // namespace brindell::gorsel::testutil
