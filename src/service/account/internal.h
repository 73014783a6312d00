// What the account service's files share: one request on a client of its
// own, the parts of a URL the callback check compares, and the reading of
// the account server's JSON answers.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "net/http/http.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::account::detail {

// The fixed time limits of the account server's routes.
inline constexpr std::chrono::seconds kProfileTimeout{10};
inline constexpr std::chrono::seconds kModelListTimeout{15};
inline constexpr std::chrono::seconds kWechatTimeout{15};
inline constexpr std::chrono::seconds kCallbackTimeout{30};
inline constexpr std::chrono::seconds kEmailTimeout{10};

struct Exchange {
  int status = 0;
  std::string body;
};

// Why a request gave no answer: it could not be formed, it could not be
// sent, or its body could not be read.
enum class Failure { kForm, kTransport, kRead };

struct ExchangeError {
  Failure kind;
  base::Error error;
};

struct Request {
  std::string method = "GET";
  std::string url;
  net::Header header;
  std::string body;
  std::chrono::milliseconds timeout{0};
};

// Sends req on a client of its own, bounded only by req.timeout, and reads
// the whole answer. Redirects are not followed.
tl::expected<Exchange, ExchangeError> Send(const Request& req);

// "创建请求失败: %w" for kForm (code kRequestCreateFailedCode), else the
// format of its kind filled with the error, a transport failure under
// transport_code when one is given; the error is the cause.
// A transport failure without a code of its own is kRequestFailedCode; one
// of reading the answer is kAccountAnswerUnreadableCode.
base::Error ExchangeFailure(const ExchangeError& e, std::string_view transport_format,
                            std::string_view transport_code = {}, std::string_view read_format = "读取响应失败: {}");

// The text under kAccountAnswerUnreadableCode, with its cause when given.
base::Error Unreadable(std::string text, const base::Error* cause = nullptr);
// "解析响应失败: <why>" of an answer that did not decode.
base::Error Undecodable(const base::Error& why);
// The text under kAccountRefusedCode.
base::Error Refused(std::string text);

// The parts of an absolute or relative URL that the service looks at.
struct URLParts {
  std::string scheme;  // as written
  std::string host;    // host and port, as written
  std::string path;    // percent-decoded
  std::string raw_query;
};

// "http" or "https" in any case.
bool IsHTTPScheme(std::string_view scheme);

// Splits a URL; fails on control characters, a missing scheme before ":" or
// a bad port.
base::Result<URLParts> ParseURL(std::string_view url);

// Pairs encoded as a form with their keys sorted, the way the QR page and the
// poll route expect them.
std::string EncodeSortedQuery(net::Values values);

// An object whose values are texts, written with its keys sorted.
std::string EncodeTextBody(const base::Json& body);

// The body as JSON (the answer decoded whole), as an object or null. Parse
// errors do not quote the body.
base::Result<base::Json> DecodeAnswer(std::string_view body);

// The text under key when it is a JSON string, else "".
std::string TextField(const base::Json& obj, std::string_view key);
// The integer under key when it is a JSON number, else 0.
std::int64_t CodeField(const base::Json& obj);

}  // namespace brindell::service::account::detail
