/*
 * Converts skill requests and responses to JSON documents and back, and checks a request's values.
 * Decoding first makes sure that the text is a JSON object, then lets typed readers fill a
 * default-built struct and returns the first error. It judges types, not meaning: an unsupported
 * version or an empty id decodes without complaint, and the caller has to run Validate to catch
 * it. Encoding builds an ordered object through the to_json overloads, so the order of their
 * assignments is the order of keys on the wire.
 */
#include "skillcontrol/protocol.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <utility>

namespace brindell::skillcontrol {
namespace {

const char* JSONTypeName(const base::OrderedJson& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "value";
}

// For {"version":"1"} in a request this reads: json: cannot unmarshal string into field
// Request.version of type int.
base::Error WrongType(const base::OrderedJson& v, std::string_view record, std::string_view key,
                      std::string_view want) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", JSONTypeName(v), record,
                                 key, want));
}

// The strict readers of one envelope field: null and a missing key keep the
// field, a value of another type fails.
base::Status ReadInt(const base::OrderedJson& obj, std::string_view record, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  // An unsigned value above INT64_MAX would turn negative in the conversion, so
  // 9223372036854775808 is not taken here and ends as a type error.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    out = it->get<std::int64_t>();
    return base::Ok();
  }
  // A whole number written with a fraction ("1.0") is the same integer.
  if (it->is_number_float()) {
    const double f = it->get<double>();
    // The bounds are -2^63, which fits, and 2^63, which does not, hence >= and <; a cast from
    // outside them would be undefined. 5e1 passes as 50, 1.5 fails.
    if (std::isfinite(f) && std::trunc(f) == f && f >= -9.2233720368547758e18 && f < 9.2233720368547758e18) {
      out = static_cast<std::int64_t>(f);
      return base::Ok();
    }
  }
  return tl::unexpected(WrongType(*it, record, key, "int"));
}

base::Status ReadString(const base::OrderedJson& obj, std::string_view record, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return tl::unexpected(WrongType(*it, record, key, "string"));
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadBool(const base::OrderedJson& obj, std::string_view record, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return tl::unexpected(WrongType(*it, record, key, "bool"));
  out = it->get<bool>();
  return base::Ok();
}

base::Result<base::OrderedJson> ParseEnvelope(std::string_view text, std::string_view record) {
  auto parsed = base::ParseOrderedJSON(text);
  if (!parsed) return tl::unexpected(parsed.error());
  // On a non-object, find just reports no match, so without this check [1] would read as an
  // envelope of defaults.
  if (!parsed->is_object()) {
    return base::Err("json: cannot unmarshal {} into value of type {}", JSONTypeName(*parsed), record);
  }
  return parsed;
}

}  // namespace

base::Status Validate(const Request& req) {
  if (req.Version != kProtocolVersion) return base::Err("unsupported protocol version {}", req.Version);
  if (req.RequestID.empty()) return base::Err("request_id is required");
  if (req.Operation.empty()) return base::Err("operation is required");
  // One unsigned comparison: every negative value is out of range too.
  if (static_cast<std::uint64_t>(req.TimeoutSeconds) > static_cast<std::uint64_t>(kMaxTimeoutSeconds)) {
    // The limits are spelled out in the text, so a change to kMaxTimeoutSeconds has to be made
    // here too.
    return base::Err("timeout_seconds must be between 0 and 3600");
  }
  return base::Ok();
}

Response NewErrorResponse(std::string request_id, std::string_view code, const std::optional<base::Error>& err) {
  Response resp;
  resp.Version = kProtocolVersion;
  resp.RequestID = std::move(request_id);
  resp.OK = false;
  resp.Error = skillcontrol::Error{std::string(code), err ? err->message() : std::string()};
  return resp;
}

void to_json(base::OrderedJson& j, const Request& v) {
  j = base::OrderedJson::object();
  j["version"] = v.Version;
  j["request_id"] = v.RequestID;
  j["operation"] = v.Operation;
  // Decoding a document without this key gives 0 again, so the omission loses nothing.
  if (v.TimeoutSeconds != 0) j["timeout_seconds"] = v.TimeoutSeconds;
  if (v.Input) j["input"] = *v.Input;
}

void to_json(base::OrderedJson& j, const Error& v) {
  j = base::OrderedJson::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
}

void to_json(base::OrderedJson& j, const Response& v) {
  j = base::OrderedJson::object();
  j["version"] = v.Version;
  if (!v.RequestID.empty()) j["request_id"] = v.RequestID;
  j["ok"] = v.OK;
  if (v.Result) j["result"] = *v.Result;
  if (v.Error) j["error"] = *v.Error;
}

// The conversion finds to_json by argument-dependent lookup, so the overloads must stay in the
// namespace of their types.
std::string EncodeDocument(const Request& req) { return base::EncodeJSON(base::OrderedJson(req)) + "\n"; }
std::string EncodeDocument(const Response& resp) { return base::EncodeJSON(base::OrderedJson(resp)) + "\n"; }

base::Result<Request> DecodeRequest(std::string_view text) {
  auto obj = ParseEnvelope(text, "Request");
  if (!obj) return tl::unexpected(obj.error());
  Request req;
  // The list runs the four reads in order before the loop looks at a result, so with several bad
  // fields the first one listed is reported. Later reads may already have written to req, which is
  // then dropped.
  for (auto st : {ReadInt(*obj, "Request", "version", req.Version),
                  ReadString(*obj, "Request", "request_id", req.RequestID),
                  ReadString(*obj, "Request", "operation", req.Operation),
                  ReadInt(*obj, "Request", "timeout_seconds", req.TimeoutSeconds)}) {
    if (!st) return tl::unexpected(st.error());
  }
  // Not filtered for null: "input":null becomes a present Input holding JSON null, whereas a null
  // result in a response counts as absent.
  if (auto it = obj->find("input"); it != obj->end()) req.Input = std::move(*it);
  return req;
}

base::Result<Response> DecodeResponse(std::string_view text) {
  auto obj = ParseEnvelope(text, "Response");
  if (!obj) return tl::unexpected(obj.error());
  Response resp;
  for (auto st : {ReadInt(*obj, "Response", "version", resp.Version),
                  ReadString(*obj, "Response", "request_id", resp.RequestID),
                  ReadBool(*obj, "Response", "ok", resp.OK)}) {
    if (!st) return tl::unexpected(st.error());
  }
  if (auto it = obj->find("result"); it != obj->end() && !it->is_null()) resp.Result = std::move(*it);
  if (auto it = obj->find("error"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return tl::unexpected(WrongType(*it, "Response", "error", "Error"));
    skillcontrol::Error e;
    // A missing code or message stays empty, so "error":{} gives an Error with two empty strings.
    for (auto st : {ReadString(*it, "Error", "code", e.Code), ReadString(*it, "Error", "message", e.Message)}) {
      if (!st) return tl::unexpected(st.error());
    }
    resp.Error = std::move(e);
  }
  return resp;
}

}  // namespace brindell::skillcontrol
