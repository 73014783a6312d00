// POST "/api/chat", "/api/generate" and "/api/embed": each request becomes an
// OpenAI-compatible body, runs in process through the OpenAI object, and its
// answer is written back in Ollama's shape, whole or as newline-delimited
// JSON chunks ending with a done chunk.
#include <chrono>
#include <tuple>

#include "api/ollama/api.h"
#include "api/ollama/convert.h"
#include "api/ollama/internal.h"
#include "api/openai/api.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/stream_end.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

namespace brindell::api::ollama {

namespace {

using base::Json;
using base::OrderedJson;

// The longest upstream event line read; a longer one ends the stream.
constexpr std::size_t kMaxStreamLine = 64 * 1024;

std::int64_t NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Reads an upstream stream line by line, without the line end ("\n" or "\r\n").
class LineReader {
 public:
  explicit LineReader(net::BodyReader& in) : in_(in) {}
  // The next line; false at the end, on a read error or on a line over the
  // limit (both kept in failure()).
  bool Next(std::string* line) {
    for (;;) {
      if (std::size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        if (nl > kMaxStreamLine) return TooLong();
        line->assign(buf_, 0, nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxStreamLine) return TooLong();
      if (eof_) {
        if (buf_.empty()) return false;
        line->swap(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      char chunk[16 * 1024];
      auto n = in_.Read(chunk, sizeof chunk);
      if (!n) {
        failure_ = n.error();
        return false;
      }
      if (*n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, *n);
      }
    }
  }
  // Why Next ended other than at the end of the stream.
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  bool TooLong() {
    failure_ = base::Error(fmt::format("upstream line longer than {} bytes", kMaxStreamLine));
    return false;
  }

  net::BodyReader& in_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  std::optional<base::Error> failure_;
};

// The most bytes of tool-call names and arguments a stream may hold while
// their calls are not yet whole; an engine that sends more is cut off.
constexpr std::size_t kMaxHeldToolCallBytes = 16u << 20;

// The counts and durations that close an answer, whole or streamed.
struct answerCounts {
  std::int64_t total_duration = 0;
  std::int64_t prompt_eval_count = 0;
  std::int64_t eval_count = 0;
};

void putCounts(OrderedJson& j, const answerCounts& c) {
  j["total_duration"] = c.total_duration;
  j["load_duration"] = 0;
  j["prompt_eval_count"] = c.prompt_eval_count;
  j["prompt_eval_duration"] = 0;
  j["eval_count"] = c.eval_count;
  j["eval_duration"] = 0;
}

// One chunk of a streamed answer, written and flushed at once. done_reason
// and the counts are written on the done chunk only; the generate form has
// no tool calls.
bool writeStreamChunk(net::ResponseWriter& w, const std::string& model, const std::string& text,
                      const std::string& thinking, bool done, bool generate, std::string_view done_reason = "stop",
                      std::vector<toolCall> calls = {}, const answerCounts& counts = {}) {
  OrderedJson chunk = OrderedJson::object();
  chunk["model"] = model;
  chunk["created_at"] = nowText();
  if (generate) {
    chunk["response"] = text;
    if (!thinking.empty()) chunk["thinking"] = thinking;
  } else {
    assistantMessage message;
    message.Content = text;
    message.Thinking = thinking;
    message.ToolCalls = std::move(calls);
    chunk["message"] = base::RecordToJSON(message);
  }
  chunk["done"] = done;
  if (done) {
    chunk["done_reason"] = done_reason;
    putCounts(chunk, counts);
  }
  return w.Write(base::EncodeJSON(chunk, {.escape_html = false}) + "\n") && w.Flush();
}

void completeChat(openai::ChatRoad& chat, net::ResponseWriter& w, const base::Context& ctx,
                  const std::string& model, std::string body, bool generate) {
  const auto start = std::chrono::steady_clock::now();
  openai::ChatForwardResult out =
      chat.ForwardOpenAIChatCompletion(ctx, std::move(body), runtime::MediaCaller::kNetworkClient);
  if (!net::Is2xx(out.status)) return ollamaError(w, out.status, extractError(out.body));
  auto answer = parseOpenAIChatResponse(out.body);
  if (!answer) return ollamaError(w, 502, "failed to parse chat response: " + answer.error().message());

  OrderedJson reply = OrderedJson::object();
  reply["model"] = model;
  reply["created_at"] = nowText();
  if (generate) {
    reply["response"] = answer->Message.Content;
    reply["thinking"] = answer->Message.Thinking;
  } else {
    reply["message"] = base::RecordToJSON(answer->Message);
  }
  reply["done"] = true;
  reply["done_reason"] = DoneReason(answer->FinishReason);
  putCounts(reply, {NanosSince(start), answer->PromptTokens, answer->CompletionTokens});
  writeJSON(w, 200, reply);
}

void streamChat(openai::ChatRoad& chat, net::ResponseWriter& w, const base::Context& ctx,
                const std::string& model, std::string body, bool generate) {
  const auto start = std::chrono::steady_clock::now();
  openai::ChatStreamResult out = chat.OpenAIChatStream(ctx, std::move(body), runtime::MediaCaller::kNetworkClient);
  if (!out.stream) return ollamaError(w, out.status, extractError(out.error_body));
  w.Headers().Set("Content-Type", "application/x-ndjson");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  LineReader lines(*out.stream);
  openai::StreamEnd end;
  StreamToolCalls calls;
  std::string finish_reason;
  std::optional<std::string> cut;  // why the answer was cut off
  bool client_gone = false;
  answerCounts counts;
  bool usage_seen = false;
  std::int64_t pieces = 0;  // chunks passed on, the output counted while the engine gave no usage
  std::string line;
  while (lines.Next(&line)) {
    if (!base::HasPrefix(line, "data: ")) continue;
    const std::string_view payload = std::string_view(line).substr(6);
    if (end.See(payload) != openai::StreamEnd::Payload::kChunk) break;
    streamDelta d = parseOpenAIStreamDelta(payload);
    if (d.Usage) {
      std::tie(counts.prompt_eval_count, counts.eval_count) = *d.Usage;
      usage_seen = true;
    }
    for (const ToolCallDelta& piece : d.ToolCalls) calls.Add(piece);
    if (calls.HeldBytes() > kMaxHeldToolCallBytes) {
      cut = fmt::format("the engine's tool calls passed {} MiB; the answer was cut off", kMaxHeldToolCallBytes >> 20);
      break;
    }
    if (!d.FinishReason.empty()) finish_reason = d.FinishReason;
    std::vector<toolCall> whole = d.FinishReason.empty() ? calls.TakeComplete() : calls.TakeAll();
    if (d.Content.empty() && d.Thinking.empty() && whole.empty()) continue;
    // A client that went away needs no more chunks; the upstream is closed below.
    if (!writeStreamChunk(w, model, d.Content, d.Thinking, false, generate, "", std::move(whole))) {
      client_gone = true;
      break;
    }
    ++pieces;
  }
  if (!usage_seen) counts.eval_count = pieces;
  counts.total_duration = NanosSince(start);
  if (!cut && !client_gone && !ctx.Done()) {
    const base::Error* read_error = lines.failure() ? &*lines.failure() : nullptr;
    if (auto broken = end.Broken(read_error)) cut = openai::BrokenStreamMessage(*broken);
  }
  if (cut) {
    // A cut answer ends with an error line, not with the "done" of a whole
    // one, counting what it had; calls it had not finished are not given as
    // if they were.
    OrderedJson error{{"error", *cut}};
    error["prompt_eval_count"] = counts.prompt_eval_count;
    error["eval_count"] = counts.eval_count;
    (void)(w.Write(base::EncodeJSON(error, {.escape_html = false}) + "\n") && w.Flush());
  } else if (!client_gone && !ctx.Done()) {
    // An engine that ends without a finish reason has still finished its calls.
    std::vector<toolCall> rest = calls.TakeAll();
    if (rest.empty() || writeStreamChunk(w, model, "", "", false, generate, "", std::move(rest))) {
      (void)writeStreamChunk(w, model, "", "", true, generate, DoneReason(finish_reason), {}, counts);
    }
  }
  (void)out.stream->Close();
}

}  // namespace

void API::Chat(net::ResponseWriter& w, net::Request& r) {
  auto raw = readBody(w, r);
  if (!raw) return;
  auto req = decodeChatRequest(*raw);
  if (!req) return ollamaError(w, 400, "invalid request: " + req.error().message());
  const bool stream = req->Stream.value_or(true);
  auto body = buildOpenAIChatRequest(req->Model, req->Messages, req->Options, req->Format, stream, req->Think,
                                     req->Tools, req->Logprobs, req->TopLogprobs);
  if (!body) return ollamaError(w, 400, body.error().message());
  if (!chat_) return ollamaError(w, 500, "the OpenAI-compatible API is not available");
  if (stream) return streamChat(*chat_, w, r.ctx, req->Model, std::move(*body), false);
  completeChat(*chat_, w, r.ctx, req->Model, std::move(*body), false);
}

void API::Generate(net::ResponseWriter& w, net::Request& r) {
  auto raw = readBody(w, r);
  if (!raw) return;
  auto req = decodeGenerateRequest(*raw);
  if (!req) return ollamaError(w, 400, "invalid request: " + req.error().message());
  if (!base::TrimSpace(req->Suffix).empty()) {
    return ollamaError(w, 400, "suffix is not supported by Brindell Ollama compatibility");
  }
  std::vector<chatMessage> messages;
  if (!base::TrimSpace(req->System).empty()) messages.push_back({"system", req->System, {}, {}});
  messages.push_back({"user", req->Prompt, req->Images, {}});
  const bool stream = req->Stream.value_or(true);
  auto body = buildOpenAIChatRequest(req->Model, messages, req->Options, req->Format, stream, req->Think, std::nullopt,
                                     req->Logprobs, req->TopLogprobs);
  if (!body) return ollamaError(w, 400, body.error().message());
  if (!chat_) return ollamaError(w, 500, "the OpenAI-compatible API is not available");
  if (stream) return streamChat(*chat_, w, r.ctx, req->Model, std::move(*body), true);
  completeChat(*chat_, w, r.ctx, req->Model, std::move(*body), true);
}

namespace {

struct embeddingData {
  std::vector<double> Embedding;
};
struct embeddingUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t TotalTokens = 0;
};
struct embeddingsResponse {
  std::string Model;
  std::vector<embeddingData> Data;
  embeddingUsage Usage;
};

template <class V>
void Fields(V& v, embeddingData& r) {
  v("embedding", r.Embedding);
}
template <class V>
void Fields(V& v, embeddingUsage& r) {
  v("prompt_tokens", r.PromptTokens);
  v("total_tokens", r.TotalTokens);
}
template <class V>
void Fields(V& v, embeddingsResponse& r) {
  v("model", r.Model);
  v("data", r.Data);
  v("usage", r.Usage);
}

base::Result<embeddingsResponse> DecodeEmbeddings(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Err("want object, got {}", base::record_detail::TypeName(*parsed));
  embeddingsResponse out;
  if (auto st = base::ReadJSONStrict(*parsed, out); !st) return tl::unexpected(st.error());
  return out;
}

}  // namespace

void API::Embed(net::ResponseWriter& w, net::Request& r) {
  auto raw = readBody(w, r);
  if (!raw) return;
  auto req = decodeEmbedRequest(*raw);
  if (!req) return ollamaError(w, 400, "invalid request: " + req.error().message());
  Json body = {{"model", req->Model}, {"input", req->Input}};
  if (req->Dimensions > 0) body["dimensions"] = req->Dimensions;
  if (req->Options.is_object()) {
    for (const auto& [key, value] : req->Options.items()) {
      if (!body.contains(key)) body[key] = value;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  if (!chat_) return ollamaError(w, 500, "the OpenAI-compatible API is not available");
  openai::ChatForwardResult out =
      chat_->ForwardOpenAIEmbedding(r.ctx, base::EncodeJSON(body, {.escape_html = false}));
  if (!net::Is2xx(out.status)) return ollamaError(w, out.status, extractError(out.body));
  auto resp = DecodeEmbeddings(out.body);
  if (!resp) return ollamaError(w, 502, "failed to parse embeddings response: " + resp.error().message());

  OrderedJson embeddings = OrderedJson::array();
  for (const embeddingData& d : resp->Data) embeddings.push_back(d.Embedding);
  OrderedJson reply = OrderedJson::object();
  reply["model"] = req->Model;
  reply["embeddings"] = std::move(embeddings);
  reply["total_duration"] = NanosSince(start);
  reply["load_duration"] = 0;
  reply["prompt_eval_count"] = resp->Usage.PromptTokens > 0  ? resp->Usage.PromptTokens
                               : resp->Usage.TotalTokens > 0 ? resp->Usage.TotalTokens
                                                             : 0;
  writeJSON(w, 200, reply);
}

}  // namespace brindell::api::ollama
