// The single-call road: when the service has no JSON client, the whole
// summary comes from one chat completion to the application's own API,
// asked for one JSON object under an answer bound of its own.
#include "base/text/json.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "service/summary/json_client.h"
#include "service/summary/prompts/prompts.h"
#include "service/summary/prompts/text.h"
#include "service/summary/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace brindell::service::summary {

namespace {

// A whole document may take the model minutes.
constexpr std::chrono::seconds kLegacyChatTimeout{600};

// The longest answer the call asks for. The whole summary comes back as one
// JSON object, so the call sets its own bound: the "longest answer" of the
// model's launch settings is the person's choice for chats, and a short one
// there would cut the object off.
constexpr std::int64_t kLegacyMaxTokens = 4096;

// The call's bound, held to the context the model runs with: our API
// refuses a bound past it.
std::int64_t legacyMaxTokens(manager::InferenceManager& mgr, const std::string& model) {
  base::Result<runtime::ModelRuntimeInfo> running = mgr.GetModelRuntimeInfo(model);
  if (!running || running->ContextSize <= 0) return kLegacyMaxTokens;
  return std::min<std::int64_t>(kLegacyMaxTokens, running->ContextSize);
}

// The request body; its keys go out in ascending order.
base::OrderedJson legacyChatBody(const std::string& model, std::int64_t max_tokens, std::string system,
                                 std::string user) {
  base::OrderedJson messages = base::OrderedJson::array();
  messages.push_back({{"role", "system"}, {"content", std::move(system)}});
  messages.push_back({{"role", "user"}, {"content", std::move(user)}});
  base::OrderedJson body = base::OrderedJson::object();
  body["max_tokens"] = max_tokens;
  body["messages"] = std::move(messages);
  body["model"] = model;
  body["response_format"] = {{"type", "json_object"}};
  body["stream"] = false;
  body["temperature"] = 0.2;
  body["thinking_enabled"] = false;
  return body;
}

// The answer's "error" member as text; "<nil>" when it has none.
std::string answerErrorText(const base::Json& answer) {
  auto it = answer.find("error");
  if (it == answer.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

void SummaryService::SetLocalAPIAddress(std::function<std::string()> address) {
  localAPI_ = address;
  if (jsonClient_) jsonClient_->SetLocalAPIAddress(std::move(address));
}

std::string SummaryService::localOpenAIBaseURL() const {
  if (localAPI_) {
    if (std::string live = base::TrimmedCopy(localAPI_()); !live.empty()) return live;
  }
  return summary::localOpenAIBaseURL(config_.get());
}

base::Result<SummaryResponse> SummaryService::summarizeLegacy(const base::Context& ctx, std::string_view markdown,
                                                              std::string_view style, std::string_view length,
                                                              std::string_view focus, std::string_view model_name) {
  if (inferenceManager_ == nullptr) return base::Err("inference manager is not configured");
  const std::string text = base::TrimmedCopy(markdown);
  if (text.empty()) return base::Err("markdown content is empty");
  const SummaryStyle used_style = normalizeStyle(style);
  const LengthLevel used_length = normalizeLength(length);
  std::string model = base::TrimmedCopy(model_name);
  if (model.empty()) {
    base::Result<std::string> chosen = resolveSummaryModel(ctx);
    if (!chosen) return tl::unexpected(chosen.error());
    model = std::move(*chosen);
  }
  if (base::Status running = ensureChatModelRunning(ctx, model); !running) return tl::unexpected(running.error());

  std::string base = localOpenAIBaseURL();
  while (base::HasSuffix(base, "/")) base.pop_back();
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.header.Set("Content-Type", "application/json");
  req.body = base::EncodeJSON(legacyChatBody(model, legacyMaxTokens(*inferenceManager_, model),
                                             systemPrompt(used_style, used_length), userPrompt(focus, text)));

  // The loopback API: never through a proxy from the environment.
  net::Client client(net::ClientOptions{.timeout = kLegacyChatTimeout, .proxy = "none"});
  const auto sent = std::chrono::steady_clock::now();
  base::Result<net::FullResponse> resp = client.Do(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "chat completion request failed: {}");
  if (resp->status < 200 || resp->status > 299) {
    return base::Err("chat completion failed: status {} body={}", resp->status, truncate(resp->body));
  }

  base::Result<base::Json> answer = base::ParseJSON(resp->body);
  if (answer && !answer->is_object()) answer = base::Err("the answer is no JSON object");
  if (!answer) return base::WrapErr(answer.error(), "decode chat response: {}");
  const base::Json* choices = base::FindField(*answer, "choices");
  if (choices != nullptr && !choices->is_null() && !choices->is_array()) {
    return base::Err("decode chat response: \"choices\" is no list");
  }
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return base::Err("chat completion returned no choices; error={}", answerErrorText(*answer));
  }
  std::string content;
  if (const base::Json* message = base::FindField((*choices)[0], "message")) {
    content = base::GetString(*message, "content").value_or("");
  }

  const std::string cut = extractJSONObject(content);
  base::Result<base::Json> parsed = base::ParseJSON(cut);
  if (parsed && !parsed->is_object()) parsed = base::Err("the answer is no JSON object");
  if (!parsed) return base::Err("parse summary json: {} (raw={})", parsed.error().message(), truncate(cut));
  SummaryResponse out;
  try {
    from_json(*parsed, out);
  } catch (const std::exception& e) {
    return base::Err("parse summary json: {} (raw={})", e.what(), truncate(cut));
  }
  postprocess(out);
  out.ModelName = model;
  out.Style = used_style;
  out.ElapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  return out;
}

}  // namespace brindell::service::summary
