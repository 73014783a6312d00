// A search service for the front end's tests: answers with a fixed
// response and remembers what it was asked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quarrix/search/search.h"

namespace brindell::quarrix::httpapi {

class FakeSearchService : public search::Service, public search::EngineNameProvider {
 public:
  search::Response Search(const base::Context& ctx, const search::Query& q) override {
    std::lock_guard lock(mu);
    queries.push_back(q);
    user_agents.push_back(search::UserAgentFromContext(ctx));
    search::Response r = answer;
    r.Query = q.Text;
    r.Page = q.Page;
    return r;
  }
  std::vector<std::string> EngineNames() const override { return names; }

  std::mutex mu;  // guards queries and user_agents
  search::Response answer;
  std::vector<std::string> names;
  std::vector<search::Query> queries;
  std::vector<std::string> user_agents;
};

}  // namespace brindell::quarrix::httpapi
