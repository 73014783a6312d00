/*
 * Builds the API's JSON error answers and removes a local engine's address from the texts that go
 * into them. ErrorBody is the one place where the body is made: WriteError sends it at once,
 * BrokenStreamEvent frames it as a stream event, and NewHTTPStatusError stores it in an error for
 * a caller to relay. The broken stream and model start paths pass the engine's text through
 * WithoutEngineAddress first. WriteError and ErrorBody do not, so their callers must clean a text
 * that may name an engine.
 */
#include "api/openai/shared/errors.h"

#include "api/openai/shared/stream_end.h"
#include "base/text/text.h"
#include "runtime/server/option_bounds.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

void to_json(base::OrderedJson& j, const ErrorResponse& v) {
  j = base::OrderedJson::object();
  j["error"] = {{"message", v.Error.Message}, {"type", v.Error.Type}, {"code", v.Error.Code}};
}

namespace {

// Whatever passes none of the tests is called "null", so a new JSON kind needs its own test above
// the last return.
const char* JSONTypeName(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

constexpr std::string_view kEngineInPlaceOfAddress = "the engine";

bool IsPortDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the loopback host at the start of s ("localhost",
// "127.<d>.<d>.<d>", "[::1]", "::1"), or 0.
std::size_t LoopbackHostLength(std::string_view s) {
  for (std::string_view host : {"localhost", "[::1]", "::1"}) {
    if (base::HasPrefix(s, host)) return host.size();
  }
  if (!base::HasPrefix(s, "127.")) return 0;
  std::size_t i = 4;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return 0;
      ++i;
    }
    const std::size_t start = i;
    while (i < s.size() && i - start < 3 && IsPortDigit(s[i])) ++i;
    if (i == start) return 0;
  }
  return i;
}

// The length of ":<digits>" or " port <digits>" at the start of s, or 0.
std::size_t LoopbackPortLength(std::string_view s) {
  std::size_t i = 0;
  if (base::HasPrefix(s, ":")) {
    i = 1;
  } else if (base::HasPrefix(s, " port ")) {
    i = 6;
  } else {
    return 0;
  }
  const std::size_t start = i;
  while (i < s.size() && IsPortDigit(s[i])) ++i;
  // A separator without digits counts as no port, so "localhost: refused" keeps its text.
  return i == start ? 0 : i;
}

// A colon is not among these characters, because the port follows one and the URL would otherwise
// end before it.
bool EndsAddressURL(char c) { return c == ' ' || c == '"' || c == '\'' || c == ',' || c == '\n' || c == ')'; }

// Drops the net client's method word ("Post ") when out ends with it.
void DropClientMethodWord(std::string& out) {
  for (std::string_view word : {"Get ", "Post ", "Put ", "Delete ", "Head ", "Patch "}) {
    if (!base::HasSuffix(out, word)) continue;
    const std::size_t at = out.size() - word.size();
    // The word goes only when it stands alone, at the start of out or after a space: "x: Post "
    // becomes "x: ", while "Blog.Post " stays as it is.
    if (at == 0 || out[at - 1] == ' ') out.resize(at);
    return;
  }
}

}  // namespace

std::string WithoutEngineAddress(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    // A URL, quoted or not.
    const bool quoted = base::HasPrefix(rest, "\"");
    std::string_view url = quoted ? rest.substr(1) : rest;
    std::size_t scheme = base::HasPrefix(url, "http://") ? 7 : base::HasPrefix(url, "https://") ? 8 : 0;
    if (scheme > 0) {
      // Inside a URL the loopback host alone is enough and a port is not required. With any other
      // host the scan falls through and the text is copied.
      if (std::size_t host = LoopbackHostLength(url.substr(scheme)); host > 0) {
        std::size_t end = scheme + host;
        while (end < url.size() && !EndsAddressURL(url[end])) ++end;
        if (quoted && end < url.size() && url[end] == '"') ++end;
        DropClientMethodWord(out);
        out += kEngineInPlaceOfAddress;
        i += (quoted ? 1 : 0) + end;
        continue;
      }
    }
    // A host and port: "localhost:19353", "127.0.0.1 port 19353".
    const bool at_word = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.');
    if (at_word) {
      if (std::size_t host = LoopbackHostLength(rest); host > 0) {
        // Without a port the host is left alone, so a sentence that merely mentions localhost is
        // unchanged.
        if (std::size_t port = LoopbackPortLength(rest.substr(host)); port > 0) {
          out += kEngineInPlaceOfAddress;
          i += host + port;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

void WriteInvalidRequest(net::ResponseWriter& w, std::string_view message, std::string_view code) {
  WriteError(w, 400, message, kInvalidRequestError, code);
}

base::Error jsonFieldMismatch(const base::Json& v, std::string_view key, std::string_view want) {
  return base::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(v), base::Quote(key), want));
}

std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code) {
  // The conversion goes through to_json above, whose ordered object keeps message, type and code
  // in that order.
  base::OrderedJson j = ErrorResponse{{std::string(message), std::string(type), std::string(code)}};
  // Messages carry engine and client text; invalid UTF-8 must not break the body.
  return base::EncodeJSON(j, {.escape_html = false});
}

std::string BrokenStreamMessage(const base::Error& cause) {
  // The code separates an error the engine itself reported from a stream that just stopped; the
  // cause's text is cleaned the same way in both.
  if (base::Is(cause, kEngineStreamErrorCode)) {
    return "the engine failed before the answer was complete: " + WithoutEngineAddress(cause.message());
  }
  return "the engine's stream broke off before the answer was complete: " + WithoutEngineAddress(cause.message());
}

std::string BrokenStreamEvent(const base::Error& cause) {
  // The blank line ends the event; without it a client would go on waiting for more of the same
  // event.
  return "data: " + ErrorBody(BrokenStreamMessage(cause), kServerError, "bad_gateway") + "\n\n";
}

void WriteError(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                std::string_view code) {
  net::WriteBody(w, status, "application/json", ErrorBody(message, type, code));
}

base::Error NewHTTPStatusError(int status, std::string_view message, std::string_view type, std::string_view code) {
  std::string body = ErrorBody(message, type, code);
  // The error takes its message from body before the next line moves body into the detail, so both
  // hold the same text.
  base::Error err(body);
  return err.WithDetail(std::make_shared<httpStatusError>(status, std::move(body)));
}

const httpStatusError* AsHTTPStatusError(const base::Error& err) { return base::As<httpStatusError>(err); }

base::Error ModelStartFailedError(const base::Error& err) {
  const std::string message = "Failed to start model: " + WithoutEngineAddress(err.message());
  // The check reads the original err, since message is plain text and carries no code.
  if (runtime::IsInvalidStartOptions(err)) return NewHTTPStatusError(400, message, kInvalidRequestError, "invalid_options");
  return NewHTTPStatusError(500, message, kServerError, "model_start_failed");
}

}  // namespace brindell::api::openai
