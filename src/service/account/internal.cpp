#include "service/account/internal.h"

#include "base/sync/context.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/guard.h"
#include "service/account/account_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace brindell::service::account::detail {

bool IsHTTPScheme(std::string_view scheme) {
  return base::EqualFoldASCII(scheme, "http") || base::EqualFoldASCII(scheme, "https");
}

tl::expected<Exchange, ExchangeError> Send(const Request& req) {
  auto parts = ParseURL(req.url);
  if (!parts) return tl::unexpected(ExchangeError{Failure::kForm, parts.error()});
  if (!IsHTTPScheme(parts->scheme) || parts->host.empty()) {
    return tl::unexpected(ExchangeError{Failure::kForm, base::Error("unsupported URL " + std::string(req.url))});
  }
  // The token and the sign-in codes never travel in the clear beyond this machine.
  if (!net::HTTPSOrLoopbackURL(req.url)) {
    return tl::unexpected(
        ExchangeError{Failure::kForm, base::Error("refusing account address that is not https: " + req.url)});
  }
  net::ClientOptions options;
  options.timeout = req.timeout;
  // The account token rides in headers that curl would carry to any host a
  // redirect names (it drops only Authorization): a 3xx is the answer.
  options.max_redirects = 0;
  net::Client client(options);
  net::ClientRequest creq;
  creq.method = req.method;
  creq.url = req.url;
  creq.header = req.header;
  creq.body = req.body;
  // No cancellation from the caller: the time limit alone ends the request.
  auto resp = client.Send(base::Context(), creq);
  if (!resp) return tl::unexpected(ExchangeError{Failure::kTransport, resp.error()});
  // The account server answers small JSON documents.
  constexpr std::size_t kMaxReplyBody = 4u << 20;
  auto body = (*resp)->ReadAll(kMaxReplyBody);
  if (!body) return tl::unexpected(ExchangeError{Failure::kRead, body.error()});
  return Exchange{(*resp)->status, std::move(*body)};
}

base::Error ExchangeFailure(const ExchangeError& e, std::string_view transport_format, std::string_view transport_code,
                            std::string_view read_format) {
  std::string_view format = e.kind == Failure::kForm        ? std::string_view("创建请求失败: {}")
                            : e.kind == Failure::kTransport ? transport_format
                                                            : read_format;
  std::string_view code = e.kind == Failure::kForm        ? kRequestCreateFailedCode
                          : e.kind == Failure::kTransport ? (transport_code.empty() ? kRequestFailedCode : transport_code)
                                                          : kAccountAnswerUnreadableCode;
  return base::Error(fmt::format(fmt::runtime(format), e.error.message()), std::string(code)).WithCause(e.error);
}

base::Error Unreadable(std::string text, const base::Error* cause) {
  base::Error e(std::move(text), std::string(kAccountAnswerUnreadableCode));
  return cause != nullptr ? e.WithCause(*cause) : e;
}

base::Error Undecodable(const base::Error& why) { return Unreadable("解析响应失败: " + why.message(), &why); }

base::Error Refused(std::string text) { return base::Error(std::move(text), std::string(kAccountRefusedCode)); }

base::Result<URLParts> ParseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::Err("parse \"{}\": invalid control character in URL", url);
  }
  URLParts out;
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A scheme is letters first, then letters, digits, "+", "-" or ".", up to ":".
  std::size_t i = 0;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return base::Err("parse \"{}\": missing protocol scheme", url);
    if (std::isalpha(static_cast<unsigned char>(rest[0]))) {
      out.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A port, when given, is digits only.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return base::Err("parse \"{}\": invalid port \":{}\" after host", url, port);
      }
    }
    out.host = std::string(authority);
  }
  out.path = net::PercentDecode(rest, false);
  return out;
}

std::string EncodeSortedQuery(net::Values values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += net::QueryEscape(k);
    out += '=';
    out += net::QueryEscape(v);
  }
  return out;
}

std::string EncodeTextBody(const base::Json& body) {
  // Json keeps its keys sorted: the account server's bodies are written in alphabetical order.
  return base::EncodeJSON(body);
}

base::Result<base::Json> DecodeAnswer(std::string_view body) {
  auto j = base::ParseJSON(base::TrimSpace(body));
  if (!j) {
    // The parser quotes what it last read; an answer may carry a token, so the quote goes.
    std::string message = j.error().message();
    if (auto pos = message.find("; last read:"); pos != std::string::npos) message.resize(pos);
    return tl::unexpected(base::Error(message));
  }
  if (!j->is_object() && !j->is_null()) {
    return base::Err("json: cannot unmarshal {} into an answer object", j->type_name());
  }
  return j;
}

std::string TextField(const base::Json& obj, std::string_view key) {
  auto s = base::GetString(obj, key);
  return s ? *s : std::string();
}

std::int64_t CodeField(const base::Json& obj) {
  auto c = base::GetInt(obj, "code");
  return c ? *c : 0;
}

}  // namespace brindell::service::account::detail
