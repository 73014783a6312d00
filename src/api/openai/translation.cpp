// POST "/v1/translations": a text translated into a target language by a
// model the client names. A runtime that translates by itself is called
// directly; every other model (today: all of them) is asked through the chat
// road with a fixed system prompt, and its reply is turned into a
// TranslationResult or a plain-text stream.
#include "api/openai/translation.h"

#include "api/openai/api.h"
#include "api/openai/shared/engine_refusal.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/flush_writer.h"
#include "api/openai/shared/media.h"
#include "api/openai/shared/chat_checks.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "manager/manager.h"
#include "net/http/http.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace brindell::api::openai {

namespace {

// Applies only on the chat road and only when the client gives no positive count; a runtime that
// translates by itself receives the client's number unchanged, 0 included.
constexpr int kDefaultTranslationMaxTokens = 8192;
// Size of one read (64 KiB), not a limit on a line: an event line may span several reads and is
// pieced together in the pending buffer.
constexpr std::size_t kChatStreamReadChunk = 64u << 10;

// Shared by both streaming roads. It must run before WriteHeader(200), and only once nothing can
// be refused any more, since the body is then plain text with no place for a JSON error.
void SetTranslationStreamHeaders(net::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("Transfer-Encoding", "chunked");
  w.Headers().Set("Cache-Control", "no-cache, no-store, must-revalidate, no-transform");
  // The text comes from a model and may contain markup; nosniff keeps a browser from treating it
  // as anything but plain text.
  w.Headers().Set("X-Content-Type-Options", "nosniff");
}

void TranslationFailed(net::ResponseWriter& w, std::string_view cause) {
  WriteError(w, 500, "Translation failed: " + std::string(cause), kServerError, "translation_failed");
}

// An upstream answer relayed as it came.
void RelayJSON(net::ResponseWriter& w, int status, std::string_view body) {
  net::WriteBody(w, status, "application/json", body);
}

// Returns an owned copy, so the result stays valid after the viewed string is gone.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// Members are checked in a fixed order and the first of a wrong type ends the binding. A null
// member counts as absent and keeps its default, and unknown members are ignored. Whether required
// members are present is left to the handler.
base::Result<TranslationRequest> bindTranslationRequest(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Err(jsonFieldMismatch(j, "", "TranslationRequest"));
  TranslationRequest req;
  // Each key is paired with the field it fills, so the five string members share one loop and
  // report a mismatch the same way.
  const std::pair<const char*, std::string*> texts[] = {{"model", &req.Model},
                                                        {"input", &req.Input},
                                                        {"text", &req.Text},
                                                        {"source_language", &req.SourceLanguage},
                                                        {"target_language", &req.TargetLanguage}};
  for (const auto& [key, out] : texts) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Err(jsonFieldMismatch(*it, key, "string"));
    *out = it->get<std::string>();
  }
  if (auto it = j.find("max_tokens"); it != j.end() && !it->is_null()) {
    // A number written with a fraction, such as 100.0, parses as floating point and is refused
    // here, even though its value is whole.
    if (!it->is_number_integer()) return base::Err(jsonFieldMismatch(*it, "max_tokens", "int"));
    const std::int64_t v = it->get<std::int64_t>();
    // Checked while still 64 bits wide, because the cast below would change the value: 2147483648
    // is refused instead of turning negative. Zero and negative counts pass and later select the
    // default on the chat road.
    if (v > INT32_MAX || v < INT32_MIN) return base::Err(jsonFieldMismatch(*it, "max_tokens", "int"));
    req.MaxTokens = static_cast<int>(v);
  }
  if (auto it = j.find("stream"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Err(jsonFieldMismatch(*it, "stream", "bool"));
    req.Stream = it->get<bool>();
  }
  return req;
}

// A blank source and "auto" in any letter case read the same: source " AUTO " with target " French
// " gives "from auto-detected source language to French". A blank target would leave a hole in the
// sentence; the handler refuses it before this is reached.
std::string buildTranslationSystemPrompt(std::string_view source, std::string_view target) {
  std::string src = Trimmed(source);
  if (src.empty() || base::EqualFoldASCII(src, "auto")) src = "auto-detected source language";
  return "You are a professional translation engine.\n"
         "Translate the user's text from " +
         src + " to " + Trimmed(target) +
         ".\n"
         "Return only the translated text.\n"
         "Do not explain, summarize, add comments, add markdown fences, or include the source text unless it is "
         "intentionally untranslated.\n"
         "Preserve paragraph breaks, lists, numbers, placeholders, URLs, code identifiers, and terminology as "
         "faithfully as possible.";
}

// The instructions go in the system message and the client's text stands alone in the user
// message, so the two are never joined into one string. The stream flag must match the chat call
// that carries the body: false for the forwarded whole reply, true for the event stream.
base::Json chatBackedTranslationRequest(const std::string& model, const std::string& text, std::string_view source,
                                        std::string_view target, int max_tokens, bool stream) {
  base::Json body{
      {"model", model},
      {"messages",
       base::Json::array({{{"role", "system"}, {"content", buildTranslationSystemPrompt(source, target)}},
                          {{"role", "user"}, {"content", text}}})},
      {"temperature", 0},
      {"top_p", 1},
      {"stream", stream},
  };
  // The default, unlike a client's own count, is held to a smaller context.
  if (max_tokens > 0) {
    body["max_tokens"] = max_tokens;
  } else {
    body[kDefaultMaxTokensKey] = kDefaultTranslationMaxTokens;
  }
  return body;
}

// Parts are joined with nothing between them and those without a string "text" are skipped:
// [{"text":"Hel"},{"type":"image_url"},{"text":"lo"}] gives "Hello".
std::string stringifyChatContent(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  for (const base::Json& part : content) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it != part.end() && it->is_string()) out += it->get<std::string>();
  }
  return out;
}

namespace {

// The first choice of a reply, or null when it has none.
const base::Json* FirstChoice(const base::Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

std::string StringField(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The content of obj[key], or null.
base::Json ContentOf(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  auto c = it->find("content");
  return c == it->end() ? base::Json(nullptr) : *c;
}

}  // namespace

// Unlike the streamed reader, this one reports a reply it cannot use, since the caller can still
// answer with an error. A choice with neither text nor message content is not an error and yields
// "".
base::Result<std::string> extractChatCompletionText(std::string_view body) {
  auto reply = base::ParseJSON(body);
  if (!reply) return tl::unexpected(reply.error());
  if (!reply->is_object()) return base::Err(jsonFieldMismatch(*reply, "", "chat completion"));
  // A null "choices" passes this check and is reported below as a reply without choices; only
  // another non-array type is a mismatch.
  if (auto choices = reply->find("choices"); choices != reply->end() && !choices->is_null() && !choices->is_array()) {
    return base::Err(jsonFieldMismatch(*choices, "choices", "[]choice"));
  }
  const base::Json* choice = FirstChoice(*reply);
  if (choice == nullptr) return base::Err("chat completion returned no choices");
  // A "text" of spaces only counts as blank, so the message content is tried next. That content is
  // returned untrimmed; createChatBackedTranslation trims it.
  std::string text = Trimmed(StringField(*choice, "text"));
  if (!text.empty()) return text;
  return stringifyChatContent(ContentOf(*choice, "message"));
}

// Tries the first choice's "text", then its delta, then its message, and takes the first that is
// not empty. Nothing is trimmed: fragments such as "Hello" and " world" need their spaces to join
// up correctly.
std::string extractChatCompletionStreamDelta(std::string_view payload) {
  auto event = base::ParseJSON(payload);
  if (!event) return "";
  const base::Json* choice = FirstChoice(*event);
  if (choice == nullptr) return "";
  if (std::string text = StringField(*choice, "text"); !text.empty()) return text;
  if (std::string delta = stringifyChatContent(ContentOf(*choice, "delta")); !delta.empty()) return delta;
  return stringifyChatContent(ContentOf(*choice, "message"));
}

// Works through the complete lines held in pending and reads more only when none is left. The
// bytes before start are already handled, and the text goes out event by event, so what was
// written before a failure stays written.
base::Status writeChatCompletionStreamText(net::BodyReader& stream, runtime::ByteWriter& out) {
  std::string pending;
  std::size_t start = 0;  // where the unread part of pending begins
  std::vector<char> chunk(kChatStreamReadChunk);
  bool ended = false;
  // Handles one line; true when the stream is done.
  auto line_done = [&](std::string_view raw, base::Status* st) {
    std::string_view line = base::TrimSpace(raw);
    // Blank separators, ":" comment lines and other fields such as "event:" carry no text. Each
    // "data:" line is taken as a whole event.
    if (line.empty() || line.front() == ':' || !base::HasPrefix(line, "data:")) return false;
    // The 5 is the length of "data:"; the space after it is optional, so "data:[DONE]" and "data:
    // [DONE]" both end the stream.
    std::string_view data = base::TrimSpace(line.substr(5));
    if (data == "[DONE]") return true;
    std::string delta = extractChatCompletionStreamDelta(data);
    // Events without text, such as one that only names the role, are passed over without an empty
    // write.
    if (delta.empty()) return false;
    // A failed write also counts as done, with the error left in st. The "[DONE]" return leaves st
    // as Ok, so the caller can return st in both cases.
    if (auto w = out.Write(delta); !w) {
      *st = w;
      return true;
    }
    return false;
  };
  while (true) {
    const std::size_t nl = pending.find('\n', start);
    if (nl != std::string::npos) {
      // A whole line can arrive within the bytes just read, so finished lines need this check as
      // well as the unfinished one below.
      if (nl - start > kChatStreamLineLimit) return base::Err("chat stream line exceeds {} bytes", kChatStreamLineLimit);
      base::Status st = base::Ok();
      // Anything buffered after "[DONE]" is dropped.
      if (line_done(std::string_view(pending).substr(start, nl - start), &st)) return st;
      start = nl + 1;
      continue;
    }
    // Keeps a sender that never ends its line from growing the buffer without bound: at most 1 MiB
    // of unfinished line is kept before another read of up to 64 KiB is added.
    if (pending.size() - start > kChatStreamLineLimit) {
      return base::Err("chat stream line exceeds {} bytes", kChatStreamLineLimit);
    }
    // Reached only when no newline is left, so what remains is a last line the sender did not
    // terminate. It is still handled, and its text is not lost.
    if (ended) {
      base::Status st = base::Ok();
      if (start < pending.size()) line_done(std::string_view(pending).substr(start), &st);
      return st;
    }
    // Handled bytes are removed once per read, not once per line, which avoids shifting the buffer
    // for each short event. start must go back to 0 with them, as it indexes into pending.
    pending.erase(0, start);
    start = 0;
    auto n = stream.Read(chunk.data(), chunk.size());
    if (!n) return tl::unexpected(n.error());
    // A read of 0 bytes is the end of the stream. The loop runs once more to deal with the
    // remaining partial line before it returns.
    if (*n == 0) {
      ended = true;
    } else {
      pending.append(chunk.data(), *n);
    }
  }
}

void TranslationRoutes::CreateTranslation(net::ResponseWriter& w, net::Request& r) { handleCreateTranslation(w, r); }

// Checks what can be refused cheaply first and launches the model last, so an unknown, uninstalled
// or unsuitable model is never started.
base::Result<TranslationRoutes::translationTarget> TranslationRoutes::translationTargetForModel(
    const base::Context& ctx, const std::string& model) {
  const std::string name = Trimmed(model);
  if (name.empty()) return base::Err("model is required");
  if (!ctx_.inference_manager) return tl::unexpected(ModelNotFoundError(name));
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  auto info = mgr.GetModelInfo(name);
  if (!info) return tl::unexpected(ModelNotFoundError(name));
  if (info->Status != runtime::kInstallStatusInstalled) return base::Err("model {} is not installed", name);
  if (!info->HasCapability("translation") && !containsStringFoldOpenAI(info->Scenarios, "translation")) {
    return base::Err("model {} does not support translation", name);
  }
  if (info->InferenceEngines.empty()) return base::Err("model {} has no inference engines", name);
  // Only the first listed engine is considered; the others are not tried when it fails.
  const std::string engine = info->InferenceEngines.front();
  // Returns before the runtime lookup and the launch, so a proxied model is neither started nor
  // given a port. The null servicer sends it to the chat road.
  if (runtime::IsOpenAIProxyRuntime(engine)) return translationTarget{name, nullptr, 0};
  auto rt = mgr.GetRuntime(engine);
  // Looked up before the launch, so a missing runtime fails without starting anything.
  if (!rt) return base::Err("runtime {} not found", engine);
  if (mgr.GetRunningModelStatus(name) != "running") {
    auto launched = mgr.LaunchModel(ctx, name, nullptr);
    if (!launched) return base::WrapErr(launched.error(), "failed to start model {}: {}", name);
  }
  // Asked after the launch, as a model that was stopped has its port only once it is running.
  auto runtime_info = mgr.GetModelRuntimeInfo(name);
  if (!runtime_info) return base::WrapErr(runtime_info.error(), "failed to get model runtime info: {}");
  // The capability is null when the runtime does not translate by itself. The model is running by
  // then either way, and the handler picks the chat road.
  return translationTarget{name, runtime::CapabilityOf<runtime::TranslateServicer>(*rt), runtime_info->Port};
}

void TranslationRoutes::handleCreateTranslation(net::ResponseWriter& w, net::Request& r) {
  auto body = readRequestBody(w, r);
  if (!body) return;
  auto req = bindTranslationRequest(*body);
  if (!req) return WriteInvalidRequest(w, "Invalid request: " + req.error().message());
  // "input" wins when both are given; input "  " with text "Hello" translates "Hello".
  std::string text = Trimmed(req->Input);
  if (text.empty()) text = Trimmed(req->Text);
  if (text.empty()) return WriteInvalidRequest(w, "input is required");
  // Both required texts are checked before the model is resolved, because resolving may start a
  // stopped model, which a request bound to be refused should not cause.
  if (base::TrimSpace(req->TargetLanguage).empty()) return WriteInvalidRequest(w, "target_language is required");
  auto target = translationTargetForModel(r.ctx, req->Model);
  if (!target) return writeModelResolutionError(w, target.error());

  runtime::TranslationParams params;
  params.Model = target->ModelName;
  params.Text = text;
  params.SourceLanguage = Trimmed(req->SourceLanguage);
  params.TargetLanguage = Trimmed(req->TargetLanguage);
  params.MaxTokens = req->MaxTokens;

  // From here on the two roads part: without a servicer the chat road answers in full, and the
  // code below may rely on Servicer being set.
  if (!target->Servicer) {
    if (req->Stream) {
      return streamChatBackedTranslation(w, r, params.Model, params.Text, params.SourceLanguage,
                                         params.TargetLanguage, params.MaxTokens);
    }
    return createChatBackedTranslation(w, r, params.Model, params.Text, params.SourceLanguage, params.TargetLanguage,
                                       params.MaxTokens);
  }

  const std::string where = fmt::format("runtime:{}", target->Port);
  const base::Json logged = {{"Model", params.Model},
                             {"Text", params.Text},
                             {"SourceLanguage", params.SourceLanguage},
                             {"TargetLanguage", params.TargetLanguage},
                             {"MaxTokens", params.MaxTokens}};
  if (req->Stream) {
    // The servicer is the runtime object itself, which may offer streaming too.
    auto streaming = std::dynamic_pointer_cast<runtime::StreamingTranslateServicer>(target->Servicer);
    // Must come before the headers are sent, while a JSON refusal is still possible.
    if (!streaming) {
      return WriteInvalidRequest(w, "Runtime does not support streaming translation", "unsupported_runtime");
    }
    SetTranslationStreamHeaders(w);
    w.WriteHeader(200);
    // Sends the header ahead of the first text; when that fails, the runtime is not asked to
    // translate at all.
    if (!w.Flush()) return;
    ctx_.logFinalRequestPayload("/v1/translations", params.Model, where, true, logged);
    flushWriter out(w);
    // A failure after the header has gone out can only end the stream.
    (void)streaming->StreamTranslate(r.ctx, target->Port, params, out);
    return;
  }
  ctx_.logFinalRequestPayload("/v1/translations", params.Model, where, false, logged);
  auto result = target->Servicer->Translate(r.ctx, target->Port, params);
  // Nothing has been sent yet on this path, so a failure can still get its own status and error
  // body.
  if (!result) {
    return WriteEngineFailure(w, result.error(), "Translation failed: ", "invalid_request", "translation_failed");
  }
  base::OrderedJson out = *result;
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(out));
}

void TranslationRoutes::createChatBackedTranslation(net::ResponseWriter& w, net::Request& r,
                                                      const std::string& model, const std::string& text,
                                                      const std::string& source, const std::string& target,
                                                      int max_tokens) {
  // Taken before the request is built, so InferenceTime covers the whole chat round trip and the
  // reading of the reply, in seconds.
  const auto started = std::chrono::steady_clock::now();
  const std::string chat =
      base::EncodeJSON(chatBackedTranslationRequest(model, text, source, target, max_tokens, false),
                       {.escape_html = false});
  ChatForwardResult reply = chat_.ForwardOpenAIChatCompletion(r.ctx, chat, runtime::MediaCaller::kNetworkClient);
  // An answer outside 200 to 299 keeps its own status and body, so the client sees the chat road's
  // error itself and not a generic translation failure.
  if (reply.status < 200 || reply.status > 299) return RelayJSON(w, reply.status, reply.body);
  auto translated = extractChatCompletionText(reply.body);
  // Here the chat road reported success but its body held no usable reply, which becomes a 500
  // with code "translation_failed".
  if (!translated) return TranslationFailed(w, translated.error().message());
  runtime::TranslationResult result;
  result.Text = Trimmed(*translated);
  // The languages are echoed from the request, not detected: a source of "auto" comes back as
  // "auto" and a blank one stays blank.
  result.SourceLanguage = Trimmed(source);
  result.TargetLanguage = Trimmed(target);
  result.InferenceTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  base::OrderedJson out = result;
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(out));
}

void TranslationRoutes::streamChatBackedTranslation(net::ResponseWriter& w, net::Request& r,
                                                      const std::string& model, const std::string& text,
                                                      const std::string& source, const std::string& target,
                                                      int max_tokens) {
  const std::string chat =
      base::EncodeJSON(chatBackedTranslationRequest(model, text, source, target, max_tokens, true),
                       {.escape_html = false});
  ChatStreamResult upstream = chat_.OpenAIChatStream(r.ctx, chat, runtime::MediaCaller::kNetworkClient);
  // Without a stream the chat road has refused, and since no header has gone out its status and
  // error body can still be relayed.
  if (!upstream.stream) return RelayJSON(w, upstream.status, upstream.error_body);
  SetTranslationStreamHeaders(w);
  w.WriteHeader(200);
  // A failed flush skips only the copying; the upstream stream is still closed below on both
  // paths.
  if (w.Flush()) {
    flushWriter out(w);
    // A failure after the header has gone out can only end the stream.
    (void)writeChatCompletionStreamText(*upstream.stream, out);
  }
  (void)upstream.stream->Close();
}

}  // namespace brindell::api::openai
