// BenchmarkAPI: the llama.cpp benchmark service on the local HTTP server, so
// that local programs can start, list, inspect, cancel, delete and export
// runs under "/api/benchmarks". It keeps no state: every route calls the
// service and turns its records and errors into HTTP answers, errors as
// {"error": {"code", "message", "run_id"}}.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "service/modelbenchmark/records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::modelbenchmark {
class Service;
}

namespace brindell::api {

// What the routes need of the benchmark service.
class BenchmarkService {
 public:
  virtual ~BenchmarkService() = default;
  virtual base::Status CancelRun(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status DeleteRun(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<service::modelbenchmark::ExportPayload> ExportRun(const base::Context& ctx,
                                                                         const std::string& id) = 0;
  virtual base::Result<service::modelbenchmark::RunRecord> GetRun(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<std::vector<service::modelbenchmark::RunListItem>> ListRuns(const base::Context& ctx) = 0;
  virtual base::Result<service::modelbenchmark::RunRecord> StartRunConfig(
      const base::Context& ctx, const service::modelbenchmark::RunConfig& config) = 0;
};

// The benchmark Service of the process seen through BenchmarkService.
std::shared_ptr<BenchmarkService> BenchmarkServiceOf(std::shared_ptr<service::modelbenchmark::Service> service);

class BenchmarkAPI {
 public:
  explicit BenchmarkAPI(std::shared_ptr<BenchmarkService> service);

  // Mounts the routes under "/api/benchmarks" behind guard, the rule that
  // keeps management routes for local callers and the panel (start-up passes
  // LocalManagementGuard of the server manager); its refusals come in this
  // family's error shape. The routes refer to this object, which must
  // outlive the engine.
  void SetupRoutes(net::Router& engine, const net::RouteGuard& guard) const;

  // POST "/api/benchmarks": 202 with the queued run and its "Location".
  void StartRun(net::ResponseWriter& w, net::Request& r) const;
  // GET "/api/benchmarks": the runs, filtered by "status" and paged by "limit" and "offset".
  void ListRuns(net::ResponseWriter& w, net::Request& r) const;
  // GET "/api/benchmarks/:id".
  void GetRun(net::ResponseWriter& w, net::Request& r) const;
  // POST "/api/benchmarks/:id/cancel": the run as it is after the cancel.
  void CancelRun(net::ResponseWriter& w, net::Request& r) const;
  // DELETE "/api/benchmarks/:id": 204.
  void DeleteRun(net::ResponseWriter& w, net::Request& r) const;
  // GET "/api/benchmarks/:id/export?format=markdown|csv": the report as a download.
  void ExportRun(net::ResponseWriter& w, net::Request& r) const;

 private:
  std::shared_ptr<BenchmarkService> service_;
};

// A paging parameter: blank gives def; otherwise a decimal integer, at least
// 0 and, when max is above 0, at most max.
base::Result<std::int64_t> benchmarkListQueryInt(std::string_view text, std::int64_t def, std::int64_t max);
// The id for a file name: trimmed ("run" when empty), with every character
// other than a letter, a digit, "-", "." and "_" turned into "_".
std::string safeBenchmarkDownloadName(std::string_view id);

}  // namespace brindell::api
