// The records of the web meta-search (query, hit, engine error, answer),
// the contracts that engines, caches and search services implement, and the
// user-agent value a search carries in its Context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/sync/context.h"
#include "base/text/json.h"

namespace brindell::net {
class Client;
}

namespace brindell::quarrix::search {

struct Query {
  std::string Text;  // as the caller gave it
  int Page = 1;      // 1 for the first; below 1 reads as 1
};

struct Result {
  std::string Title;
  std::string URL;
  std::string Description;
  std::vector<std::string> Engine;  // unique, ascending
};

// The kinds of EngineError.
inline constexpr std::string_view kRequestError = "RequestError";
inline constexpr std::string_view kEmptyResultSet = "EmptyResultSet";
inline constexpr std::string_view kUnexpectedError = "UnexpectedError";

struct EngineError {
  std::string Engine;
  std::string Kind;
  std::string Message;  // empty for EmptyResultSet
};

struct Response {
  std::string Query;
  int Page = 1;
  bool HasNextPage = false;
  std::vector<std::string> Engines;
  std::vector<Result> Results;
  // Written as null when no engine failed.
  std::vector<EngineError> EngineErrorsInfo;
  // The same list for callers in the process; never serialised.
  std::vector<EngineError> Errors;
  bool Cached = false;
  std::string Duration;
};

struct FilterOptions {
  std::vector<std::string> Allowlist;
  std::vector<std::string> Blocklist;
};

base::OrderedJson ToJSON(const Result& r);
base::OrderedJson ToJSON(const EngineError& e);
base::OrderedJson ToJSON(const Response& r);

// Either the hits of one engine or why it gave none, never both.
using EngineOutcome = tl::expected<std::vector<Result>, EngineError>;

// One search site. Implementations hold no mutable state: one engine value
// serves any number of searches at once.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string Name() const = 0;
  virtual EngineOutcome Search(const base::Context& ctx, net::Client& client, const Query& q) const = 0;
};

class Cache {
 public:
  virtual ~Cache() = default;
  // The stored answer with Cached set, when one is stored and still fresh.
  virtual std::optional<Response> Get(const std::string& key) = 0;
  virtual void Set(const std::string& key, const Response& value) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Response Search(const base::Context& ctx, const Query& q) = 0;
};

// A service that can list the engines it asks (the front end shows them).
class EngineNameProvider {
 public:
  virtual ~EngineNameProvider() = default;
  virtual std::vector<std::string> EngineNames() const = 0;
};

// ctx carrying ua as the user agent the page fetch sends.
base::Context WithUserAgent(const base::Context& ctx, std::string ua);
// The user agent ctx carries, or "".
std::string UserAgentFromContext(const base::Context& ctx);

}  // namespace brindell::quarrix::search
