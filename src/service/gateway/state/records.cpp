/*
 * Turns the gateway's records into JSON and back through the Fields lists of records.h, so a field
 * missing from its list is neither written nor read.
 */
#include "service/gateway/state/records.h"

#include "base/text/json.h"
#include "base/text/record_json.h"

#include <nlohmann/json.hpp>

namespace brindell::service::gateway {

nlohmann::ordered_json ToJSON(const GatewayState& s) { return base::RecordToJSON(s); }
nlohmann::ordered_json ToJSON(const PlatformCredential& c) { return base::RecordToJSON(c); }
nlohmann::ordered_json ToJSON(const BindingRecord& b) { return base::RecordToJSON(b); }
nlohmann::ordered_json ToJSON(const QRCodeSession& s) { return base::RecordToJSON(s); }
nlohmann::ordered_json ToJSON(const AssistantChatIMState& s) { return base::RecordToJSON(s); }
nlohmann::ordered_json ToJSON(const AssistantChatIMStrategy& s) { return base::RecordToJSON(s); }

std::string EncodeGatewayState(const GatewayState& s) { return base::EncodeJSONIndent(base::RecordToJSON(s)); }

base::Result<GatewayState> DecodeGatewayState(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return tl::unexpected(j.error());
  GatewayState out;
  // The read fills a local state, so a value of the wrong type yields only the error and the
  // caller never sees a half-filled state.
  if (auto st = base::ReadJSONStrict(*j, out, base::KeyMatch::kIgnoreCase); !st) return tl::unexpected(st.error());
  return out;
}

}  // namespace brindell::service::gateway
