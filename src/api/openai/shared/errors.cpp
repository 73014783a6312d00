#include "api/openai/shared/errors.h"

#include "base/text.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

void to_json(base::OrderedJson& j, const ErrorResponse& v) {
  j = base::OrderedJson::object();
  j["error"] = {{"message", v.Error.Message}, {"type", v.Error.Type}, {"code", v.Error.Code}};
}

namespace {

const char* JSONTypeName(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

void WriteInvalidRequest(net::ResponseWriter& w, std::string_view message, std::string_view code) {
  WriteError(w, 400, message, kInvalidRequestError, code);
}

base::Error jsonFieldMismatch(const base::Json& v, std::string_view key, std::string_view want) {
  return base::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(v), base::Quote(key), want));
}

std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code) {
  base::OrderedJson j = ErrorResponse{{std::string(message), std::string(type), std::string(code)}};
  // Messages carry engine and client text; invalid UTF-8 must not break the body.
  return base::EncodeJSON(j, {.escape_html = false});
}

std::string BrokenStreamMessage(const base::Error& cause) {
  return "the engine's stream broke off before the answer was complete: " + cause.message();
}

std::string BrokenStreamEvent(const base::Error& cause) {
  return "data: " + ErrorBody(BrokenStreamMessage(cause), kServerError, "bad_gateway") + "\n\n";
}

void WriteError(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                std::string_view code) {
  net::WriteBody(w, status, "application/json", ErrorBody(message, type, code));
}

base::Error NewHTTPStatusError(int status, std::string_view message, std::string_view type, std::string_view code) {
  std::string body = ErrorBody(message, type, code);
  base::Error err(body);
  return err.WithDetail(std::make_shared<httpStatusError>(status, std::move(body)));
}

const httpStatusError* AsHTTPStatusError(const base::Error& err) { return base::As<httpStatusError>(err); }

}  // namespace brindell::api::openai
