#include "api/openai/shared/engine_refusal.h"

#include "api/openai/shared/errors.h"
#include "base/text/json.h"
#include "base/text/text.h"

#include <array>

namespace brindell::api::openai {

namespace {

// The statuses that put the fault in the request's content.
bool IsInputStatus(int status) { return status == 400 || status == 413 || status == 415 || status == 422; }

// Where the runtimes put an engine's status, each followed by the status
// and then ": " and the engine's body.
constexpr std::array<std::string_view, 3> kStatusMarks = {"(status ", "returned status ", "returned HTTP "};

// Requests the program makes of the engine for itself: their refusals are
// not the client's.
constexpr std::array<std::string_view, 2> kOwnRequests = {"model load failed ", "health check "};

// The longest engine body read for its reason.
constexpr std::size_t kMaxParsedBody = 16 * 1024;

// The engine's reason in its body: the message of a JSON error body, else the
// text itself.
std::string ReasonOf(std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  auto parsed = base::ParseJSON(text);
  if (parsed && parsed->is_object()) {
    const base::Json& j = *parsed;
    for (const char* key : {"error", "detail", "message"}) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      if (it->is_string()) return it->get<std::string>();
      if (it->is_object() && it->contains("message") && (*it)["message"].is_string()) {
        return (*it)["message"].get<std::string>();
      }
    }
  }
  return std::string(text);
}

std::optional<EngineRefusal> RefusalIn(std::string_view message) {
  for (std::string_view mark : kStatusMarks) {
    for (std::size_t at = message.find(mark); at != std::string_view::npos; at = message.find(mark, at + 1)) {
      bool own = false;
      for (std::string_view request : kOwnRequests) {
        own = own || (at >= request.size() && message.substr(at - request.size(), request.size()) == request);
      }
      std::size_t i = at + mark.size();
      int status = 0;
      std::size_t digits = 0;
      while (i < message.size() && digits < 3 && message[i] >= '0' && message[i] <= '9') {
        status = status * 10 + (message[i] - '0');
        ++i;
        ++digits;
      }
      if (digits != 3) continue;
      if (i < message.size() && message[i] == ')') ++i;
      if (message.substr(i, 2) != ": ") continue;
      if (own || !IsInputStatus(status)) return std::nullopt;
      // A body too long to be an error message is quoted from its start,
      // and neither parsed nor scanned whole.
      const std::string_view body = message.substr(i + 2);
      std::string reason =
          WithoutEngineAddress(body.size() > kMaxParsedBody
                                   ? std::string(base::TruncateBytes(base::TrimSpace(body), 2 * kMaxEngineReasonBytes))
                                   : ReasonOf(body));
      if (reason.size() > kMaxEngineReasonBytes) {
        reason = std::string(base::TruncateBytes(reason, kMaxEngineReasonBytes)) + "...";
      }
      if (base::TrimSpace(reason).empty()) reason = "no reason given";
      return EngineRefusal{status, base::ToValidUTF8(reason)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<EngineRefusal> engineInputRefusal(const base::Error& err) {
  // The first error of the chain that reports an engine status decides: a
  // wrapper repeats its cause's text, and a cause may carry more than the
  // text that wrapped it.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto refusal = RefusalIn(e->message())) return refusal;
  }
  return std::nullopt;
}

void WriteEngineFailure(net::ResponseWriter& w, const base::Error& err, std::string_view prefix,
                        std::string_view refusal_code, std::string_view server_code) {
  if (auto refusal = engineInputRefusal(err)) {
    return WriteError(
        w, refusal->status,
        fmt::format("{}the engine refused the input (status {}): {}", prefix, refusal->status, refusal->reason),
        kInvalidRequestError, refusal_code);
  }
  WriteError(w, 500, fmt::format("{}{}", prefix, err.message()), kServerError, server_code);
}

}  // namespace brindell::api::openai
