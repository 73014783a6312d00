// The telemetry service's tests: the fake engine standing in for the account
// server's address route and the collector, build values pointing at it, and
// a logger that keeps every record.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "config/build_values.h"
#include "logger/logger.h"
#include "testing/fake_engine.h"

namespace brindell::service::telemetry::testutil {

namespace fs = std::filesystem;

inline constexpr const char* kVersion = "v0.6.0-0-g744c9039";
inline constexpr const char* kSalt = "brindell-salt1";

// Keeps every record logged through it.
class LogCapture : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<logger::Record> AtLeast(logger::Level level) {
    std::lock_guard lock(mu_);
    std::vector<logger::Record> out;
    for (const auto& r : records_) {
      if (r.level >= level) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

// The fake engine with the telemetry-server script, which edit may change
// before the start.
class TelemetryServer {
 public:
  TelemetryServer(const fs::path& dir, const std::function<void(base::Json&, const std::string& url)>& edit)
      : service_(dir, "telemetry-server") {
    base::Json script =
        base::Json::parse(std::ifstream(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "telemetry_server.json"));
    script["routes"][0]["replies"][0]["json"]["data"]["httpAddr"] = URL();
    if (edit) edit(script, URL());
    up_ = service_.Start(std::move(script));
  }
  bool up() const { return up_; }
  std::string URL() const { return service_.URL(); }

  // The requests to method and path so far, in arrival order.
  std::vector<base::Json> Requests(const std::string& method, const std::string& path) const {
    return service_.Requests(method, path);
  }
  // The posted log documents.
  std::vector<base::Json> Logs() const {
    std::vector<base::Json> out;
    for (const auto& r : Requests("POST", "/v1/logs")) out.push_back(base::Json::parse(r.value("body", "")));
    return out;
  }

 private:
  testkit::FakeWebService service_;
  bool up_ = false;
};

// Build values of the examples with the China account server at base.
inline void PointAccountAt(const std::string& base) {
  config::BuildValues v = config::CompiledBuildValues();
  v.Version = kVersion;
  v.Region = "CN";
  v.Channel = "tolv";
  v.AccountBaseURLCN = base + "/";
  v.AccountBaseURLIntl = "http://127.0.0.1:1";
  v.TelemetryUserIDSalt = kSalt;
  config::SetBuildValuesForTesting(v);
}

// The attributes of one posted record as key -> value object.
inline std::vector<std::pair<std::string, base::Json>> RecordAttributes(const base::Json& doc) {
  std::vector<std::pair<std::string, base::Json>> out;
  for (const auto& a : doc["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["attributes"]) {
    out.emplace_back(a["key"].get<std::string>(), a["value"]);
  }
  return out;
}

inline std::string Attribute(const base::Json& doc, const std::string& key) {
  for (const auto& [k, v] : RecordAttributes(doc)) {
    if (k == key) return v.value("stringValue", "");
  }
  return "<absent>";
}

}  // namespace brindell::service::telemetry::testutil
