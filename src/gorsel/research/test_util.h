// Helpers shared by the research tests and the Gorsel tests above them: a
// turn at the fixed now, scripted models, a fake page reader and search, and
// an event log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/model/model.h"
#include "base/text/time.h"
#include "gorsel/query/test_util.h"
#include "gorsel/records/types.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel::testutil {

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

// A search provider over fixed answers by query text; a query without an
// answer finds nothing, one listed in errors fails with its text. Records
// every call and the most searches it saw in flight at once; with hold set,
// a search waits (up to 10 s) until hold searches have started, so tests can
// see searches run side by side.
class FakeSearch : public SearchProvider {
 public:
  struct Call {
    std::string query;
    SearchOptions options;
  };
  std::map<std::string, std::vector<SearchResult>> answers;
  std::map<std::string, std::string> errors;
  int hold = 0;

  base::Result<std::vector<SearchResult>> Search(const base::Context&, const std::string& query,
                                                 const SearchOptions& options) override {
    std::unique_lock lock(mu_);
    calls_.push_back({query, options});
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    changed_.notify_all();
    if (hold > 0) {
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return static_cast<int>(calls_.size()) >= hold; });
    }
    --in_flight_;
    if (auto e = errors.find(query); e != errors.end()) return base::Err("{}", e->second);
    auto it = answers.find(query);
    return it == answers.end() ? std::vector<SearchResult>{} : it->second;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.query);
    return out;
  }
  int MaxInFlight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::vector<Call> calls_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Collects events from any number of tasks at once.
class EventLog {
 public:
  SearchEventHook Hook() {
    return [this](const base::Context&, const SearchEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<SearchEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Type);
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<SearchEvent> events_;
};

}  // namespace brindell::gorsel::testutil
