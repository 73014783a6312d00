// The skill socket's envelope: the one request a `skill` command sends and
// the one response the desktop process answers with, their checks and their
// JSON. Both sides write a document as compact JSON with "<", ">" and "&"
// escaped and one line feed after it, and read exactly one JSON value.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>  // the envelope holds JSON values

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::skillcontrol {

// The socket's file name in the data folder.
inline constexpr std::string_view kSkillSocketName = "Brindell-skill-v1.sock";
// The file name of the second socket, the one the work agent's sandbox binds
// for its commands: a request through it is a sandboxed caller's.
inline constexpr std::string_view kSandboxSkillSocketName = "Brindell-skill-sandbox-v1.sock";
inline constexpr std::int64_t kProtocolVersion = 1;
// The most bytes the server reads of a request, and a client of a response.
inline constexpr std::size_t kMaxRequestBytes = 1u << 20;
inline constexpr std::size_t kMaxResponseBytes = 16u << 20;
// The handler's time-out when a request gives none, and the longest it may ask for.
inline constexpr std::int64_t kDefaultTimeoutSeconds = 900;
inline constexpr std::int64_t kMaxTimeoutSeconds = 3600;

inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";

struct Request {
  std::int64_t Version = 0;
  std::string RequestID;
  std::string Operation;
  std::int64_t TimeoutSeconds = 0;      // 0: the default; left out of the JSON when 0
  std::optional<base::OrderedJson> Input;  // the operation's input as sent; left out when absent
};

struct Error {
  std::string Code;
  std::string Message;
  bool operator==(const Error&) const = default;
};

struct Response {
  std::int64_t Version = 0;
  std::string RequestID;  // left out when empty
  bool OK = false;
  std::optional<base::OrderedJson> Result;    // left out when absent
  std::optional<skillcontrol::Error> Error;  // present exactly when OK is false
};

// The first failed check, in this order: version 1, a request id, an
// operation, a time-out from 0 to 3600 seconds. Lengths only: blanks pass.
base::Status Validate(const Request& req);

// Version 1, the given id, not ok, no result, and the error's message (empty without one).
Response NewErrorResponse(std::string request_id, std::string_view code,
                          const std::optional<base::Error>& err = std::nullopt);

// Keys in the order of the fields above, with their omission rules.
void to_json(base::OrderedJson& j, const Request& v);
void to_json(base::OrderedJson& j, const Response& v);
void to_json(base::OrderedJson& j, const Error& v);

// One document as it goes over the socket: the shared encoder's compact text and a line feed.
std::string EncodeDocument(const Request& req);
std::string EncodeDocument(const Response& resp);

// Reads one JSON value as a request or a response. Unknown keys are ignored
// and null leaves a field as it is; a value of the wrong type fails, naming
// the field.
base::Result<Request> DecodeRequest(std::string_view text);
base::Result<Response> DecodeResponse(std::string_view text);

}  // namespace brindell::skillcontrol
