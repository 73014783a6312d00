// The agent runners of the WeChat replies, cached under their runner keys
// for as long as the WeChat runtime that uses them runs. A runner built for
// an earlier address of the local API is dropped once the address moves;
// the runtime closes them all when it ends. Safe to use from any task.
#pragma once

#include "agent/runner/runner.h"
#include "base/error/error.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brindell::service::gateway {

class wechatRunnerCache {
 public:
  using Build = std::function<base::Result<std::shared_ptr<agent::runner::Runner>>()>;

  // The cached runner of key, else the one build gives, cached with the
  // base URL of its endpoint; first forgets the runners of an older local API
  // address (runs in flight keep theirs). build runs under the cache's lock.
  base::Result<std::shared_ptr<agent::runner::Runner>> GetOrCreate(const std::string& key,
                                                                   const std::string& localBaseURL,
                                                                   const std::string& endpointBaseURL,
                                                                   const Build& build);
  // Closes and forgets every runner.
  void CloseAll();
  // Caches an entry without a runner whose close is close; for tests.
  void Put(const std::string& key, std::function<void()> close);
  std::size_t Size() const;

 private:
  struct entry {
    std::function<void()> close;  // none: nothing to close
    std::shared_ptr<agent::runner::Runner> runner;
    std::string baseURL;  // the endpoint's base URL
  };

  mutable std::mutex mu_;  // guards the two below
  std::map<std::string, entry> runners_;
  // The local API address the runners were last built for.
  std::string localBaseURL_;
};

}  // namespace brindell::service::gateway
