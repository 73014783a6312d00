// The pure half of usage telemetry: cleaning what the web panel sends, the
// page URL and user-id hash of a record, the collector endpoint from the
// account server's address, and the OTLP/HTTP JSON document of one record.
// The document is written by hand: it is small and fixed, and its field
// order is part of what the collector's users read.
#pragma once

#include "base/error/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace brindell::service::telemetry {

// What the panel passes to TrackEvent.
struct TelemetryEventInput {
  std::string Name;
  std::string Category;
  nlohmann::json Properties;  // an object of any JSON values; anything else counts as none
  std::string OccurredAt;     // accepted, but no part of the posted record
};
void from_json(const nlohmann::json& j, TelemetryEventInput& in);

// One attribute value: exactly one of the OTLP AnyValue members.
struct telemetryValue {
  enum class Kind { kString, kDouble, kBool } kind = Kind::kString;
  std::string stringValue;  // kString
  double doubleValue = 0;   // kDouble
  bool boolValue = false;   // kBool
  bool hasString() const { return kind == Kind::kString; }
};

struct sanitizedEvent {
  std::string name;
  std::string category;
  std::map<std::string, telemetryValue> properties;  // ordered by key bytes
  std::string occurredAt;
};

// Trimmed; every run of characters other than ASCII letters, digits and
// "_.:-" folded to "_"; "_.:-" stripped at both ends; at most 64 characters.
std::string cleanEventToken(std::string_view token);
// Whether a cleaned property key may carry personal or free text.
bool isSensitivePropertyKey(std::string_view key);
// At most 48 kept properties with clean, non-sensitive keys and convertible values.
std::map<std::string, telemetryValue> sanitizeProperties(const nlohmann::json& properties);
// Fails with "telemetry event name is empty" when the name cleans to nothing.
base::Result<sanitizedEvent> sanitizeEventInput(const TelemetryEventInput& in);

// "page.url", else "page_url", else "/mode/menu" from the cleaned properties.
std::string pageURL(const std::map<std::string, telemetryValue>& properties);

// Lower-case hex SHA-256 of salt + the trimmed id; empty for a blank id.
std::string hashUserID(std::string_view salt, std::string_view user_id);

// The collector's log route for an "httpAddr"; empty when it has no scheme
// or host.
std::string normalizeOTLPLogEndpoint(std::string_view http_addr);

// What one record carries besides the event itself.
struct RecordContext {
  std::string version;      // the build's version text
  std::string environment;  // the trimmed build mode; blank becomes "prod"
  std::string channel;
  std::string userIDHash;
  std::string sessionID;
  std::int64_t timeUnixNano = 0;
};

// The whole OTLP/HTTP JSON logs document of one record.
std::string buildOTLPLogsPayload(const sanitizedEvent& event, const RecordContext& rc);

}  // namespace brindell::service::telemetry
