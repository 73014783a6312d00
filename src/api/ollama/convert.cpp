#include "api/ollama/convert.h"

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "api/openai/shared/chat_checks.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "manager/localmodel/gguf.h"
#include "manifest/records.h"

namespace brindell::api::ollama {

namespace {

using base::Json;
using base::OrderedJson;

template <class T>
base::Result<T> DecodeRecord(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Err("want object, got {}", base::record_detail::TypeName(*parsed));
  T out;
  if (auto st = base::ReadJSONStrict(*parsed, out); !st) return tl::unexpected(st.error());
  return out;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A JSON value as plain text: texts as they are, numbers in shortest form,
// true and false as words, anything else as its JSON text.
std::string PlainText(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  return base::EncodeJSON(v, {.escape_html = false});
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The text of a member, "" when it is absent or no text.
std::string TextMember(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

base::Result<chatRequest> decodeChatRequest(std::string_view body) { return DecodeRecord<chatRequest>(body); }
base::Result<generateRequest> decodeGenerateRequest(std::string_view body) {
  return DecodeRecord<generateRequest>(body);
}
base::Result<embedRequest> decodeEmbedRequest(std::string_view body) { return DecodeRecord<embedRequest>(body); }
base::Result<showRequest> decodeShowRequest(std::string_view body) { return DecodeRecord<showRequest>(body); }

namespace {

// A call's arguments as the OpenAI body carries them, a JSON text: a text
// is sent as the client gave it, any other value as its JSON text.
std::string ArgumentsText(const Json& arguments) {
  if (arguments.is_string()) return arguments.get<std::string>();
  if (arguments.is_null()) return "{}";
  return base::EncodeJSON(arguments, {.escape_html = false});
}

// The calls of the latest assistant turn that no tool result has answered yet.
// A body may carry many thousands of calls and results, so each answer is
// found through queues by id and by name, not by scanning every call.
class OpenCalls {
 public:
  void Reset() {
    calls_.clear();
    by_id_.clear();
    by_name_.clear();
    first_ = 0;
  }
  void Open(std::string id, std::string name) {
    const std::size_t i = calls_.size();
    by_id_[id].push_back(i);
    by_name_[name].push_back(i);
    calls_.push_back({std::move(id), false});
  }
  // The id a tool result answers: its own id when it names one, else the
  // first open call of its tool's name, else the first open call; "" when
  // no call is open.
  std::string Answer(const chatMessage& result) {
    if (std::string id = Trimmed(result.ToolCallID); !id.empty()) {
      if (auto it = by_id_.find(id); it != by_id_.end()) (void)takeFrom(it->second);
      return id;
    }
    const std::string name = Trimmed(result.ToolName);
    if (!name.empty()) {
      if (auto it = by_name_.find(name); it != by_name_.end()) {
        if (auto i = takeFrom(it->second)) return calls_[*i].id;
      }
    }
    while (first_ < calls_.size() && calls_[first_].taken) ++first_;
    if (first_ == calls_.size()) return "";
    calls_[first_].taken = true;
    return calls_[first_].id;
  }

 private:
  struct Call {
    std::string id;
    bool taken;
  };
  // The first call of the queue still open, now taken; calls taken by
  // another road are dropped from the queue's front on the way.
  std::optional<std::size_t> takeFrom(std::deque<std::size_t>& queue) {
    while (!queue.empty() && calls_[queue.front()].taken) queue.pop_front();
    if (queue.empty()) return std::nullopt;
    const std::size_t i = queue.front();
    queue.pop_front();
    calls_[i].taken = true;
    return i;
  }

  std::vector<Call> calls_;  // in the order the turn made them
  std::unordered_map<std::string, std::deque<std::size_t>> by_id_;
  std::unordered_map<std::string, std::deque<std::size_t>> by_name_;
  std::size_t first_ = 0;  // no open call comes before it
};

}  // namespace

Json convertMessages(const std::vector<chatMessage>& messages) {
  Json out = Json::array();
  OpenCalls open;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const chatMessage& m = messages[i];
    Json msg = {{"role", m.Role}};
    if (m.Images.empty()) {
      msg["content"] = m.Content;
    } else {
      Json parts = Json::array({{{"type", "text"}, {"text", m.Content}}});
      for (const std::string& image : m.Images) {
        const bool url =
            base::HasPrefix(image, "data:") || base::HasPrefix(image, "http://") || base::HasPrefix(image, "https://");
        parts.push_back(
            {{"type", "image_url"}, {"image_url", {{"url", url ? image : "data:image/jpeg;base64," + image}}}});
      }
      msg["content"] = std::move(parts);
    }
    if (!m.ToolCalls.empty()) {
      // Ollama's clients send calls back without ids; the engine's chat
      // template pairs each result with its call by one, so every call gets
      // one that stays the same for as long as the conversation is sent.
      open.Reset();
      Json calls = Json::array();
      for (std::size_t j = 0; j < m.ToolCalls.size(); ++j) {
        const toolCall& c = m.ToolCalls[j];
        std::string id = Trimmed(c.ID);
        if (id.empty()) id = fmt::format("call_{}_{}", i, j);
        calls.push_back(
            {{"id", id},
             {"type", "function"},
             {"function", {{"name", c.Function.Name}, {"arguments", ArgumentsText(c.Function.Arguments)}}}});
        open.Open(std::move(id), Trimmed(c.Function.Name));
      }
      msg["tool_calls"] = std::move(calls);
    }
    if (m.Role == "tool") {
      if (std::string id = open.Answer(m); !id.empty()) msg["tool_call_id"] = std::move(id);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

void applyFormat(Json& body, const std::optional<Json>& format) {
  if (!format) return;
  if (format->is_object()) {
    body["response_format"] = {{"type", "json_schema"}, {"json_schema", {{"schema", *format}}}};
  } else if (format->is_string() &&
             base::EqualFoldASCII(base::TrimSpace(format->get_ref<const std::string&>()), "json")) {
    body["response_format"] = {{"type", "json_object"}};
  }
}

void applyThink(Json& body, const std::optional<Json>& think) {
  if (!think) return;
  if (think->is_boolean()) {
    if (think->get<bool>()) {
      body["reasoning_mode"] = "thinking";
      body["reasoning_enabled"] = true;
    }
    return;
  }
  if (!think->is_string()) return;
  std::string level = base::ToLowerASCII(base::TrimSpace(think->get_ref<const std::string&>()));
  if (level == "max") level = "high";
  if (level == "low" || level == "medium" || level == "high") body["reasoning_effort"] = level;
}

base::Result<std::string> buildOpenAIChatRequest(const std::string& model, const std::vector<chatMessage>& messages,
                                                 const Json& options, const std::optional<Json>& format, bool stream,
                                                 const std::optional<Json>& think, const std::optional<Json>& tools,
                                                 bool logprobs, std::int64_t top_logprobs) {
  if (base::TrimSpace(model).empty()) return base::Err("model is required");
  Json body = {{"model", model}, {"messages", convertMessages(messages)}, {"stream", stream}};
  // The last chunk counts the tokens as a whole answer does; the engine
  // streams its usage only when asked.
  if (stream) body["stream_options"] = {{"include_usage", true}};
  for (const char* key : {"temperature", "top_p", "top_k", "repeat_penalty", "seed", "stop"}) {
    if (const Json* v = Member(options, key)) body[key] = *v;
  }
  if (const Json* v = Member(options, "num_predict"); v != nullptr && !v->is_null()) {
    // Ollama's -1 (no limit) and -2 (fill the context) leave the limit to
    // the context of the model, as an absent count does.
    const bool unlimited = v->is_number_integer() && !v->is_number_unsigned() &&
                           (v->get<std::int64_t>() == -1 || v->get<std::int64_t>() == -2);
    if (!unlimited) {
      // Above the model's context it is refused by the chat gate, which knows the context.
      auto n = openai::readBoundedTokenCount(*v, "num_predict", openai::kMaxTokenCount);
      if (!n) return tl::unexpected(n.error());
      body["max_tokens"] = *n;
      body[openai::kMaxTokensFieldKey] = "num_predict";
    }
  }
  applyFormat(body, format);
  applyThink(body, think);
  if (tools) body["tools"] = *tools;
  if (logprobs) body["logprobs"] = true;
  if (top_logprobs > 0) body["top_logprobs"] = top_logprobs;
  return base::EncodeJSON(body, {.escape_html = false});
}

namespace {

struct openAIToolFunction {
  std::string Name;
  Json Arguments;
};
struct openAIToolCall {
  openAIToolFunction Function;
};
struct openAIMessage {
  std::string Content;
  std::string ReasoningContent;
  std::string Reasoning;
  std::vector<openAIToolCall> ToolCalls;
};
struct openAIChoice {
  openAIMessage Message;
  std::string FinishReason;
};
struct openAIUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
};
struct openAIChatResponse {
  std::vector<openAIChoice> Choices;
  openAIUsage Usage;
};

template <class V>
void Fields(V& v, openAIToolFunction& r) {
  v("name", r.Name);
  v("arguments", r.Arguments, base::kAnyJson);
}
template <class V>
void Fields(V& v, openAIToolCall& r) {
  v("function", r.Function);
}
template <class V>
void Fields(V& v, openAIMessage& r) {
  v("content", r.Content);
  v("reasoning_content", r.ReasoningContent);
  v("reasoning", r.Reasoning);
  v("tool_calls", r.ToolCalls);
}
template <class V>
void Fields(V& v, openAIChoice& r) {
  v("message", r.Message);
  v("finish_reason", r.FinishReason);
}
template <class V>
void Fields(V& v, openAIUsage& r) {
  v("prompt_tokens", r.PromptTokens);
  v("completion_tokens", r.CompletionTokens);
}
template <class V>
void Fields(V& v, openAIChatResponse& r) {
  v("choices", r.Choices);
  v("usage", r.Usage);
}

}  // namespace

Json ToolArgumentsValue(const Json& arguments) {
  if (arguments.is_null()) return Json::object();
  if (!arguments.is_string()) return arguments;
  const std::string& text = arguments.get_ref<const std::string&>();
  if (base::TrimSpace(text).empty()) return Json::object();
  if (auto parsed = base::ParseJSON(text); parsed && parsed->is_object()) return std::move(*parsed);
  return arguments;
}

std::string DoneReason(std::string_view finish_reason) { return finish_reason == "length" ? "length" : "stop"; }

base::Result<chatAnswer> parseOpenAIChatResponse(std::string_view body) {
  auto resp = DecodeRecord<openAIChatResponse>(body);
  if (!resp) return tl::unexpected(resp.error());
  chatAnswer out;
  out.PromptTokens = resp->Usage.PromptTokens;
  out.CompletionTokens = resp->Usage.CompletionTokens;
  if (resp->Choices.empty()) return out;
  const openAIChoice& choice = resp->Choices.front();
  const openAIMessage& m = choice.Message;
  out.FinishReason = choice.FinishReason;
  out.Message.Content = m.Content;
  out.Message.Thinking = firstString({m.ReasoningContent, m.Reasoning});
  for (const openAIToolCall& c : m.ToolCalls) {
    out.Message.ToolCalls.push_back({{c.Function.Name, ToolArgumentsValue(c.Function.Arguments)}});
  }
  return out;
}

streamDelta parseOpenAIStreamDelta(std::string_view payload) {
  auto j = base::ParseJSON(payload);
  if (!j || !j->is_object()) return {};
  streamDelta out;
  if (const Json* usage = Member(*j, "usage"); usage != nullptr && usage->is_object()) {
    out.Usage = std::pair{base::GetInt(*usage, "prompt_tokens").value_or(0),
                          base::GetInt(*usage, "completion_tokens").value_or(0)};
  }
  const Json* choices = Member(*j, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return out;
  const Json& choice = choices->front();
  out.FinishReason = TextMember(choice, "finish_reason");
  const Json* delta = Member(choice, "delta");
  if (delta == nullptr) return out;
  out.Content = TextMember(*delta, "content");
  out.Thinking = firstString({TextMember(*delta, "reasoning_content"), TextMember(*delta, "reasoning")});
  const Json* calls = Member(*delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return out;
  for (std::size_t i = 0; i < calls->size(); ++i) {
    const Json& c = (*calls)[i];
    if (!c.is_object()) continue;
    ToolCallDelta piece;
    // A piece without an index is the call at its place in the list.
    const Json* index = Member(c, "index");
    piece.Index =
        index != nullptr && index->is_number_integer() ? index->get<std::int64_t>() : static_cast<std::int64_t>(i);
    if (const Json* fn = Member(c, "function")) {
      piece.Name = TextMember(*fn, "name");
      if (const Json* args = Member(*fn, "arguments"); args != nullptr && !args->is_null()) {
        piece.Arguments = ArgumentsText(*args);
      }
    }
    out.ToolCalls.push_back(std::move(piece));
  }
  return out;
}

void StreamToolCalls::Add(const ToolCallDelta& piece) {
  Partial& p = pending_[piece.Index];
  // The name comes whole with the call's first piece.
  if (p.name.empty()) {
    p.name = piece.Name;
    held_bytes_ += piece.Name.size();
  }
  p.arguments += piece.Arguments;
  held_bytes_ += piece.Arguments.size();
  if (!newest_ || piece.Index > *newest_) newest_ = piece.Index;
}

std::vector<toolCall> StreamToolCalls::TakeComplete() { return Take(newest_); }

std::vector<toolCall> StreamToolCalls::TakeAll() { return Take(std::nullopt); }

std::vector<toolCall> StreamToolCalls::Take(std::optional<std::int64_t> below) {
  std::vector<toolCall> out;
  auto end = below ? pending_.lower_bound(*below) : pending_.end();
  for (auto it = pending_.begin(); it != end; ++it) {
    held_bytes_ -= it->second.name.size() + it->second.arguments.size();
    out.push_back({{std::move(it->second.name), ToolArgumentsValue(Json(std::move(it->second.arguments)))}});
  }
  pending_.erase(pending_.begin(), end);
  return out;
}

std::string extractError(std::string_view body) {
  if (auto j = base::ParseJSON(body); j && j->is_object()) {
    if (const Json* e = Member(*j, "error")) {
      if (e->is_object()) {
        const std::string message = TextMember(*e, "message");
        if (!base::TrimSpace(message).empty()) return message;
      } else if (e->is_string() && !base::TrimSpace(e->get_ref<const std::string&>()).empty()) {
        return e->get<std::string>();
      }
    }
  }
  std::string whole = Trimmed(body);
  return whole.empty() ? "request failed" : whole;
}

std::string firstString(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (std::string_view trimmed = base::TrimSpace(t); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string stringParam(const Json& params, std::string_view key) {
  const Json* v = Member(params, key);
  if (v == nullptr) return "";
  return Trimmed(PlainText(*v));
}

std::string modelModifiedAt(const runtime::ModelInfo& info) {
  if (!info.InstallTime.IsZero()) return info.InstallTime.FormatRFC3339Nano();
  if (auto t = base::ParseRFC3339(base::TrimSpace(info.CreatedAt))) return t->FormatRFC3339Nano();
  return "1970-01-01T00:00:00Z";
}

std::string modelDigest(const runtime::ModelInfo& info) {
  std::string digest = firstString({info.SHA256, stringParam(info.Parameters, "digest")});
  if (base::HasPrefix(digest, "sha256:")) digest.erase(0, 7);
  return digest;
}

std::string modelFormat(const runtime::ModelInfo& info) {
  if (std::string f = stringParam(info.Parameters, "format"); !f.empty()) return f;
  if (info.Manifest) {
    for (const manifest::ModelArchitecture& a : info.Manifest->architectures) {
      if (std::string f = Trimmed(a.format); !f.empty()) return f;
    }
  }
  if (info.Type == "embedding" || info.Type == "text-generation" || info.Type == "multimodal") return "gguf";
  return info.Type;
}

std::string modelFamily(const runtime::ModelInfo& info) {
  if (std::string f = stringParam(info.Parameters, "family"); !f.empty()) return f;
  const std::string name = base::ToLowerASCII(info.Name);
  for (char sep : {':', '/', '-', '_'}) {
    const std::size_t at = name.find(sep);
    if (at != std::string::npos && at > 0) return name.substr(0, at);
  }
  return name;
}

// A parameter count (in billions) as Ollama prints it: one decimal and the
// unit that keeps it at 1 or more ("7.6B", "4.2M", "1.5T", "860K"); ""
// for none.
std::string parameterSizeText(double billions) {
  if (!(billions > 0)) return "";
  const double n = billions * 1e9;
  if (n >= 1e12) return fmt::format("{:.1f}T", n / 1e12);
  if (n >= 1e9) return fmt::format("{:.1f}B", n / 1e9);
  if (n >= 1e6) return fmt::format("{:.1f}M", n / 1e6);
  if (n >= 1e3) return fmt::format("{:.1f}K", n / 1e3);
  return fmt::format("{:.0f}", n);
}

base::OrderedJson modelDetailsFromRuntime(const runtime::ModelInfo& info) {
  const std::string family = modelFamily(info);
  OrderedJson d = OrderedJson::object();
  d["parent_model"] = "";
  d["format"] = modelFormat(info);
  d["family"] = family;
  d["families"] = OrderedJson::array({family});
  d["parameter_size"] = parameterSizeText(info.ParameterCount);
  d["quantization_level"] = firstString({info.Quantization, stringParam(info.Parameters, "quantization_level")});
  return d;
}

base::OrderedJson modelSummaryFromRuntime(const runtime::ModelInfo& info) {
  OrderedJson s = OrderedJson::object();
  s["name"] = info.Name;
  s["model"] = info.Name;
  s["modified_at"] = modelModifiedAt(info);
  s["size"] = info.FileSize;
  s["digest"] = modelDigest(info);
  s["details"] = modelDetailsFromRuntime(info);
  return s;
}

namespace {

// The model's main GGUF file, as its engine picks it: an imported file
// where it lies; else, in the install folder, the file the "maingguf"
// parameter names when it is there, else the first GGUF file by name. The
// engine's own pick lives in the llama.cpp kind, which no API links, so the
// rule is written again here and must follow that one.
std::string MainGGUFPath(const runtime::ModelInfo& info) {
  namespace fs = std::filesystem;
  if (std::string source = Trimmed(info.SourceMainPath); !source.empty()) return source;
  if (base::TrimSpace(info.InstallPath).empty()) return "";
  const fs::path dir(info.InstallPath);
  std::error_code ec;
  if (std::string named = stringParam(info.Parameters, "maingguf"); !named.empty()) {
    if (fs::is_regular_file(dir / named, ec)) return (dir / named).string();
  }
  std::string first;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (it->path().extension() != ".gguf" || !it->is_regular_file(file_ec)) continue;
    const std::string name = it->path().filename().string();
    if (first.empty() || name < first) first = name;
  }
  return first.empty() ? "" : (dir / first).string();
}

}  // namespace

std::int64_t ModelContextLength(const runtime::ModelInfo& info) {
  if (info.RuntimeInfo.RunStatus == runtime::kRunStatusRunning && info.RuntimeInfo.ContextSize > 0) {
    return info.RuntimeInfo.ContextSize;
  }
  if (std::string path = MainGGUFPath(info); !path.empty()) {
    if (auto facts = manager::localmodel::CachedGGUFFacts(path); facts && facts->ContextLength > 0) {
      return facts->ContextLength;
    }
  }
  if (const Json* v = Member(info.Parameters, "context_size")) {
    if (auto n = base::IntOf(*v); n && *n > 0) return *n;
  }
  return 0;
}

base::OrderedJson modelInfoMap(const runtime::ModelInfo& info) {
  OrderedJson m = OrderedJson::object();
  m["general.architecture"] = modelFamily(info);
  m["general.parameter_count"] = info.ParameterCount;
  m["general.quantization_level"] =
      firstString({info.Quantization, stringParam(info.Parameters, "quantization_level")});
  m["context_length"] = ModelContextLength(info);
  return m;
}

std::string parametersText(const runtime::ModelInfo& info) {
  std::vector<std::string> lines;
  for (const char* key : {"temperature", "top_p", "top_k", "repeat_penalty", "max_tokens", "context_size"}) {
    const Json* v = Member(info.Parameters, key);
    if (v == nullptr || v->is_null()) continue;
    lines.push_back(std::string(key) + " " + PlainText(*v));
  }
  return base::Join(lines, "\n");
}

}  // namespace brindell::api::ollama
