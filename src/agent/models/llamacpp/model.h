// The agents' chat-model client for local llama.cpp models. It posts
// OpenAI-style chat completions to the application's own API (which starts
// the model and forwards to its llama-server), whole or streamed, and turns
// the answers into the framework's response records with token usage and the
// llama.cpp server timings. The agent model list builds one per local model;
// the document summariser builds its own and reads LastTimings.
#pragma once

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::net {
class Client;
class ClientResponse;
}

namespace brindell::agent::models::llamacpp {

// Spelled from the root: within brindell::agent a plain agent::model would
// name agent::agent::model in a file that includes the agent headers first.
namespace am = ::brindell::agent::model;

// The timings object llama-server adds to an answer.
struct ServerTimings {
  std::int64_t CacheN = 0;
  std::int64_t PromptN = 0;
  double PromptMS = 0;
  double PromptPerTokenMS = 0;
  double PromptPerSecond = 0;
  std::int64_t PredictedN = 0;
  double PredictedMS = 0;
  double PredictedPerTokenMS = 0;
  double PredictedPerSecond = 0;

  bool operator==(const ServerTimings&) const = default;
};

// "cache_n" is left out when 0.
void to_json(base::OrderedJson& j, const ServerTimings& t);
void to_json(base::Json& j, const ServerTimings& t);

struct options {
  std::string name;
  std::string baseURL;
  // The program's own API as served at this moment, asked at every call;
  // empty (or an empty answer): baseURL. Set only for a client of that API.
  std::function<std::string()> localAPI;
  std::string apiKey;
  std::string chatPath = "chat/completions";
  int channelBufferSize = 256;
  std::shared_ptr<net::Client> httpClient;
  bool showToolCallDelta = false;
  bool supportsVIZarizoCacheSubfolder = false;
  bool supportsVIZarizoCachePrefixBoundary = false;
  bool supportsVIZarizoCachePromptPreflight = false;
  bool staticDocumentCache = false;
  // Folders whose image files a message may name by local path; a path
  // anywhere else is refused, so a remote caller cannot read the disk.
  std::vector<std::filesystem::path> localImageRoots;
};

using Option = std::function<void(options&)>;

Option WithBaseURL(std::string url);
// The client talks to the program's own API at the address address() gives
// at each call (the base URL when it gives none), so a moved server is
// followed without a new client; a connection that API refuses fails with
// kLocalAPIUnreachableCode.
Option WithLocalAPI(std::function<std::string()> address);
Option WithAPIKey(std::string key);
Option WithShowToolCallDelta(bool on);
Option WithVIZarizoCacheSubfolder(bool on);
Option WithVIZarizoCachePrefixBoundary(bool on);
Option WithVIZarizoCachePromptPreflight(bool on);
// The program's own folders, from which local image paths may be read.
Option WithLocalImageRoots(std::vector<std::filesystem::path> roots);

// The code of a call that could not connect to the program's own API.
inline constexpr std::string_view kLocalAPIUnreachableCode = "local_api_unreachable";

class Model;

// A client for the model called name; never fails.
std::shared_ptr<Model> New(std::string name, const std::vector<Option>& opts = {});

class Model : public am::Model {
 public:
  explicit Model(options opts);

  am::Info Info() const override;
  base::Result<am::ResponseStream> GenerateContent(const base::Context& ctx,
                                                             const am::Request& req) override;

  // The timings of the latest streamed chunk that carried any, across all
  // of this client's generations; none after a whole answer.
  std::optional<ServerTimings> LastTimings() const;

  const options& opts() const { return opts_; }

  // The steps, reachable for tests.
  base::Result<base::Json> buildRequestBody(const am::Request& req) const;
  base::Result<std::string> endpointURL() const;
  // The base URL of this call: the local API's address now, else baseURL.
  std::string currentBaseURL() const;

  // Shared with the readers of streams, which may outlive a call.
  struct TimingsSlot {
    std::mutex mu;  // guards timings
    std::optional<ServerTimings> timings;
  };

 private:
  base::Result<am::ResponseStream> doGenerate(const base::Context& ctx, const am::Request& req);
  base::Result<std::unique_ptr<net::ClientResponse>> doHTTP(const base::Context& ctx, std::string body, std::string_view accept);
  base::Result<am::ResponseStream> nonStream(const base::Context& ctx, std::string body);
  base::Result<am::ResponseStream> sseStream(const base::Context& ctx, std::string body, bool read_inline);
  base::Status buildVIZarizoCache(const base::Context& ctx, const base::Json& body, bool document);

  const options opts_;
  const std::shared_ptr<TimingsSlot> last_ = std::make_shared<TimingsSlot>();
};

// A URL split where the client needs it: everything before the path, the
// path, and the query and fragment after it.
struct URLParts {
  std::string head;  // "http://127.0.0.1:8080", or "" for a relative reference
  std::string path;
  std::string tail;  // "?a=1#x", or ""
};
// Fails the way a URL parser does on control characters, bad escapes, a
// missing scheme before "://" or a port that is no number.
base::Result<URLParts> ParseURL(std::string_view url);

// The process-wide stash of timings by response id, from which the usage
// report of a response takes them. Bounded in entries and age: an entry
// nobody takes does not stay for the life of the process.
void StashTimingsForResponse(const std::string& id, const std::optional<ServerTimings>& t);
// Takes the entry for id and removes it; none for an empty or unknown id.
std::optional<ServerTimings> PopTimingsForResponse(const std::string& id);

inline constexpr std::size_t kTimingsStashLimit = 4096;
inline constexpr std::chrono::minutes kTimingsStashMaxAge{30};

}  // namespace brindell::agent::models::llamacpp
