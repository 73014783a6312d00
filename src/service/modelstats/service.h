// The usage statistics store: every event goes to the append-only
// "events.jsonl" in the "model_stats" folder of the data folder, and the
// newest 20,000 stay in memory for summaries. Start-up builds exactly one,
// hands it to the OpenAI-compatible API and installs it as the process-wide
// recorder; the web panel reads summaries over HTTP (GetSummaryHTTP).
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/modelstats/event.h"
#include "service/modelstats/summary.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::logger {
class Logger;
}
namespace brindell::net {
class Request;
class ResponseWriter;
}  // namespace brindell::net

namespace brindell::service::modelstats {

// Events kept in memory (and summarised); the file keeps every line.
inline constexpr std::size_t kMaxEvents = 20000;

struct ServiceOptions {};

class Service : public Recorder {
 public:
  // data_dir blank: the default data folder of the user's home. log null:
  // the process logger.
  Service(std::string data_dir, std::shared_ptr<logger::Logger> log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the log file once; tried again on every call until a load succeeds.
  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);
  // Nothing to flush: every event is on disk when Record returns.
  base::Status ServiceShutdown(const base::Context& ctx);

  // Sanitises and completes the event (id, times, duration, status), appends
  // it to the file and keeps it in memory; on a file error it is not kept.
  base::Status Record(const base::Context& ctx, const Event& event) override;
  // The summary of the window the query names.
  base::Result<Summary> GetSummary(const base::Context& ctx, const Query& query);
  // GET "/v1/model-stats/summary": the query parameters "range", "model",
  // "runtime", "capability" and "entrypoint"; 200 with the Summary, or 500
  // {"error": text}.
  void GetSummaryHTTP(net::ResponseWriter& w, const net::Request& r);

  // The log file's path once ready ("" before).
  std::string path() const;
  // A copy of the events held, oldest first.
  std::vector<Event> Events() const;

 private:
  base::Status ensureReady(const base::Context& ctx);
  base::Status load(const base::Context& ctx);

  std::string dataDir_;
  std::shared_ptr<logger::Logger> logger_;
  std::mutex initMu_;  // serialises the one-time load; guards initialized_
  bool initialized_ = false;
  mutable std::mutex mu_;  // guards events_ and path_, serialises appends to the file
  std::deque<std::shared_ptr<const Event>> events_;
  std::string path_;
};

std::shared_ptr<Service> NewService(std::string data_dir, std::shared_ptr<logger::Logger> log = nullptr);

}  // namespace brindell::service::modelstats
