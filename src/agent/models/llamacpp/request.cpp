// Turning a framework request into the body of a chat-completion call.
#include "agent/models/llamacpp/internal.h"
#include "base/text/text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindell::agent::models::llamacpp {

using base::Json;

namespace {

Json TextPart(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

std::string DataURL(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, Base64(bytes));
}

// A single text part goes as a plain string; none as the fallback.
Json Collapse(Json parts, const Json& none) {
  // The callers pass different fallbacks: null for system and assistant messages, the message's
  // own text for user messages.
  if (parts.empty()) return none;
  if (parts.size() == 1 && parts[0]["type"] == "text") return parts[0]["text"];
  return parts;
}

// Serves system and assistant messages, which carry text only: parts of other kinds are dropped.
// Without parts the content goes as it is, even when empty; with parts but no text among them the
// result is null.
Json systemContent(const am::Message& m) {
  if (m.content_parts.empty()) return m.content;
  Json parts = Json::array();
  if (!m.content.empty()) parts.push_back(TextPart(m.content));
  for (const auto& p : m.content_parts) {
    if (p.type == am::kPartText && p.text) parts.push_back(TextPart(*p.text));
  }
  return Collapse(std::move(parts), nullptr);
}

std::string DocumentName(const am::File& f) {
  std::string_view n = base::TrimSpace(f.name);
  return n.empty() ? "attachment" : std::string(n);
}

// Builds the content in part order, except that the message's own text moves behind the first
// document, marked as the question. A document with the text "Why?" gives the document part, then
// "[User Question]\nWhy?". Without a document the text comes first and unmarked.
base::Result<Json> userContent(const am::Message& m, const options& o) {
  if (m.content_parts.empty()) return Json(m.content);
  bool has_document = std::any_of(m.content_parts.begin(), m.content_parts.end(), [](const am::ContentPart& p) {
    return p.type == am::kPartFile && p.file && isTextDocumentFile(*p.file);
  });
  // Counted before the loop because the first image must already know whether others follow:
  // labels are written only when there are at least two.
  int images = static_cast<int>(std::count_if(m.content_parts.begin(), m.content_parts.end(), [](const auto& p) {
    return p.type == am::kPartImage && p.image;
  }));
  Json parts = Json::array();
  if (!has_document && !base::IsBlank(m.content)) parts.push_back(TextPart(m.content));
  bool document_seen = false;
  int image_no = 0;
  for (const auto& p : m.content_parts) {
    if (p.type == am::kPartFile && p.file) {
      const am::File& f = *p.file;
      if (isTextDocumentFile(f)) {
        parts.push_back(TextPart(textFromFilePart(f)));
        // Only the first document is followed by the message text, so two documents do not repeat
        // the question.
        if (!document_seen && !base::IsBlank(m.content)) parts.push_back(TextPart("[User Question]\n" + m.content));
        document_seen = true;
      } else if (f.file_id.empty() && !f.data.empty()) {
        // Other files travel inline as base64. One that has a file id, or no bytes, adds no part.
        std::string mime = f.mime_type.empty() ? "application/octet-stream" : f.mime_type;
        parts.push_back(Json{{"type", "file"}, {"file", {{"file_data", DataURL(mime, f.data)}, {"filename", f.name}}}});
      }
    } else if (p.type == am::kPartText && p.text) {
      // Text before the first document stays plain; text after it is marked, so the model can tell
      // it from the document's contents.
      parts.push_back(TextPart(document_seen ? "[User Question]\n" + *p.text : *p.text));
    } else if (p.type == am::kPartAudio && p.audio) {
      parts.push_back(Json{{"type", "input_audio"},
                           {"input_audio",
                            {{"data", fmt::format("data:audio/{};base64,{}", p.audio->format, Base64(p.audio->data))},
                             {"format", p.audio->format}}}});
    } else if (p.type == am::kPartImage && p.image) {
      const am::Image& img = *p.image;
      std::string url;
      // A local path is tried first, then a URL passed on as given, then raw bytes. The server
      // gets the picture's data and not the path, and a path that can't be read or lies outside
      // the allowed roots fails the whole message.
      if (isLocalImagePath(img.url)) {
        auto data_url = localImagePathToDataURL(base::TrimSpace(img.url), o.localImageRoots);
        if (!data_url) return base::WrapErr(data_url.error(), "prepare local image {}: {}", base::Quote(img.url));
        url = std::move(*data_url);
      } else if (!img.url.empty()) {
        url = img.url;
      } else if (!img.data.empty()) {
        url = fmt::format("data:image/{};base64,{}", img.format, Base64(img.data));
      }
      ++image_no;
      if (images > 1) parts.push_back(TextPart(fmt::format("Image {}", image_no)));
      parts.push_back(Json{{"type", "image_url"},
                           {"image_url", {{"url", url}, {"detail", img.detail.empty() ? "auto" : img.detail}}}});
    }
  }
  // When no part could be sent, the message text is used even if blank, so the content is a string
  // and never an empty list.
  return Collapse(std::move(parts), Json(m.content));
}

// Returns a list because one framework message can become two: a tool result with images is split.
// Roles other than tool, system and assistant are sent as user.
base::Result<std::vector<Json>> messageToOpenAI(const am::Message& m, const options& o) {
  std::vector<Json> out;
  if (m.role == am::kRoleTool) {
    out.push_back(Json{{"role", "tool"}, {"content", m.content}, {"tool_call_id", m.tool_id}});
    bool has_image = std::any_of(m.content_parts.begin(), m.content_parts.end(),
                                 [](const auto& p) { return p.type == am::kPartImage && p.image; });
    if (has_image) {
      // The tool entry above holds text only, so the images follow in a user message. It is built
      // from the parts alone, since the tool's text has already been sent.
      am::Message follow{.role = std::string(am::kRoleUser), .content_parts = m.content_parts};
      bool has_text = std::any_of(m.content_parts.begin(), m.content_parts.end(), [](const auto& p) {
        return p.type == am::kPartText && p.text && !base::IsBlank(*p.text);
      });
      // Pictures with no words beside them would leave the model without a task, so an instruction
      // is put in front. This changes the copy, not the caller's message.
      if (!has_text) {
        follow.content_parts.insert(follow.content_parts.begin(),
                                    am::ContentPart::Text("Inspect the attached image and answer the user's pending request."));
      }
      auto content = userContent(follow, o);
      if (!content) return tl::unexpected(content.error());
      out.push_back(Json{{"role", "user"}, {"content", std::move(*content)}});
    }
    return out;
  }
  if (m.role == am::kRoleSystem) {
    out.push_back(Json{{"role", "system"}, {"content", systemContent(m)}});
    return out;
  }
  if (m.role == am::kRoleAssistant) {
    Json msg{{"role", "assistant"}, {"content", systemContent(m)}};
    if (!m.reasoning_content.empty()) msg["reasoning_content"] = m.reasoning_content;
    if (!m.tool_calls.empty()) {
      Json calls = Json::array();
      for (const auto& c : m.tool_calls) {
        calls.push_back(Json{{"id", c.id},
                             {"type", c.type.empty() ? "function" : c.type},
                             {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
      }
      msg["tool_calls"] = std::move(calls);
    }
    out.push_back(std::move(msg));
    return out;
  }
  auto content = userContent(m, o);
  if (!content) return tl::unexpected(content.error());
  out.push_back(Json{{"role", "user"}, {"content", std::move(*content)}});
  return out;
}

// Encodes and decodes again, as a strict encoder would: a schema holding
// text that is no UTF-8 does not encode.
std::optional<Json> RoundTrip(const Json& v) {
  // dump throws on invalid UTF-8, and the catch turns that into an empty result.
  try {
    return Json::parse(v.dump());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json convertTools(const std::map<std::string, std::shared_ptr<const am::Tool>>& tools) {
  // std::map already keeps the names in ascending byte order.
  Json out = Json::array();
  for (const auto& [name, tool] : tools) {
    if (!tool) continue;
    am::ToolDeclaration decl = tool->Declaration();
    auto schema = RoundTrip(decl.input_schema);
    // A tool whose input schema can't be encoded is left out, and the others are still offered.
    if (!schema) continue;
    if (schema->is_object() && (*schema)["type"] == "object") {
      auto it = schema->find("properties");
      // An object schema with missing or null properties gets an empty object, so a tool without
      // parameters still declares a complete schema.
      if (it == schema->end() || it->is_null()) (*schema)["properties"] = Json::object();
    }
    std::string description = decl.description;
    if (decl.output_schema) {
      // The function entry built below has no member for an output schema, so it is told to the
      // model in the description. If it can't be encoded only this note is lost, not the tool.
      if (auto os = RoundTrip(*decl.output_schema)) description += "\nOutput schema: " + base::EncodeJSON(*os);
    }
    out.push_back(Json{{"type", "function"},
                       {"function", {{"name", decl.name}, {"description", description}, {"parameters", *schema}}}});
  }
  return out;
}

}  // namespace

// The MIME type decides first, then the file extension. The extension is taken after the last
// slash or backslash, so "v1.2/readme" has none, while "docs\\README.MD" counts as ".md". A file
// without data is never a document.
bool isTextDocumentFile(const am::File& f) {
  if (f.data.empty()) return false;
  std::string mime = base::ToLowerASCII(base::TrimSpace(f.mime_type));
  if (base::HasPrefix(mime, "text/") || mime.find("markdown") != std::string::npos) return true;
  std::string_view name = base::TrimSpace(f.name);
  auto slash = name.find_last_of("/\\");
  std::string_view base_name = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLowerASCII(base_name.substr(dot));
  return ext == ".md" || ext == ".markdown" || ext == ".txt";
}

std::string textFromFilePart(const am::File& f) {
  return fmt::format("[Attached Document: {}]\n{}\n[/Attached Document]", DocumentName(f), f.data);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three, each giving four characters: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned keep bytes above 127 from being sign-extended over the neighbouring
    // bits.
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain here. "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Accepts a count as an integer, a whole float such as 512.0 or decimal text such as "512".
// Negative, fractional or too large values, and other types, give none.
std::optional<std::int64_t> nonNegativeIntFromAny(const Json& v) {
  // Must come before the signed check, because the library reports unsigned values as integers too
  // and a large one would turn negative when read as signed.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return i;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Written as a negated comparison so that NaN is refused too. The upper bound lies just under
    // 2^63, which keeps the cast defined.
    if (!(d >= 0) || std::floor(d) != d || d >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The largest 64-bit signed value has 19 digits. A leading plus sign uses up one of the 19
    // places.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::int64_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (i == 0 && c == '+' && s.size() > 1) continue;
      if (c < '0' || c > '9') return std::nullopt;
      // Tests before multiplying, so n itself never overflows: 9223372036854775807 passes and the
      // same number ending in 8 is refused.
      if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// Rewrites the general reasoning fields into reasoning_budget and chat_template_kwargs. Each field
// is removed even when its value is unusable. thinking_enabled must be handled first, because
// false switches the others off: with thinking_tokens 512 beside it, the budget stays 0 and the
// 512 is dropped.
void applyLlamaCppReasoningCompatibility(Json& body) {
  Json kwargs = Json::object();
  // Starts from the template arguments already in the body, so those not set below survive.
  if (auto it = body.find("chat_template_kwargs"); it != body.end() && it->is_object()) kwargs = *it;
  bool off = false;
  if (auto it = body.find("thinking_enabled"); it != body.end()) {
    // The value is copied first because erasing the member ends the life of what the iterator
    // points at.
    Json v = *it;
    body.erase(it);
    if (v.is_boolean()) {
      bool e = v.get<bool>();
      kwargs["enable_thinking"] = e;
      if (!e) {
        body["reasoning_budget"] = 0;
        off = true;
      }
    }
  }
  if (auto it = body.find("thinking_tokens"); it != body.end()) {
    Json v = *it;
    body.erase(it);
    if (auto n = nonNegativeIntFromAny(v); n && !off) {
      body["reasoning_budget"] = *n;
      kwargs["thinking_budget"] = *n;
    }
  }
  if (auto it = body.find("reasoning_effort"); it != body.end()) {
    Json v = *it;
    body.erase(it);
    if (v.is_string() && !off) {
      const auto& e = v.get_ref<const std::string&>();
      // Other effort values are dropped without an error, leaving the template's own default in
      // force.
      if (e == "low" || e == "medium" || e == "high") kwargs["reasoning_effort"] = e;
    }
  }
  if (auto it = body.find("preserve_thinking"); it != body.end()) {
    Json v = *it;
    body.erase(it);
    if (v.is_boolean() && !off) kwargs["preserve_thinking"] = v;
  }
  if (!kwargs.empty()) body["chat_template_kwargs"] = std::move(kwargs);
}

// Order matters here: typed settings first, then the caller's extra fields, then the steps that
// translate fields. One message that can't be converted fails the whole request.
base::Result<Json> Model::buildRequestBody(const am::Request& req) const {
  // May return other messages than the request holds, so the loop below works on its result. The
  // selection is kept until the body is otherwise filled.
  auto [messages, selection] = prepareVIZarizoDocumentRequest(opts_, req.messages);
  Json converted = Json::array();
  for (const auto& m : messages) {
    auto parts = messageToOpenAI(m, opts_);
    if (!parts) return tl::unexpected(parts.error());
    for (auto& p : *parts) converted.push_back(std::move(p));
  }
  const auto& g = req.generation_config;
  Json body = Json::object();
  body["model"] = opts_.name;
  body["messages"] = std::move(converted);
  body["stream"] = g.stream;
  // A streamed answer reports token usage only when asked to.
  if (g.stream) body["stream_options"] = Json{{"include_usage", true}};
  if (g.max_tokens) body["max_tokens"] = *g.max_tokens;
  if (g.temperature) body["temperature"] = *g.temperature;
  if (g.top_p) body["top_p"] = *g.top_p;
  // Every stop sequence goes: the server honours a list, and a model told
  // to stop at two markers must not run past the second.
  if (!g.stop.empty()) body["stop"] = g.stop;
  if (g.presence_penalty) body["presence_penalty"] = *g.presence_penalty;
  if (g.frequency_penalty) body["frequency_penalty"] = *g.frequency_penalty;
  if (g.reasoning_effort) body["reasoning_effort"] = *g.reasoning_effort;
  if (g.thinking_enabled) body["thinking_enabled"] = *g.thinking_enabled;
  if (g.thinking_tokens) body["thinking_tokens"] = *g.thinking_tokens;
  if (req.structured_output && req.structured_output->type == "json_schema" && req.structured_output->json_schema) {
    const auto& s = *req.structured_output->json_schema;
    body["response_format"] = Json{
        {"type", "json_schema"},
        {"json_schema", {{"name", s.name}, {"schema", s.schema}, {"strict", s.strict}, {"description", s.description}}}};
    if (!req.tools.empty()) body["parallel_tool_calls"] = false;
  }
  if (!req.tools.empty()) body["tools"] = convertTools(req.tools);
  if (req.extra_fields.is_object()) {
    // Written after the typed settings, so an extra field of the same name replaces them.
    for (const auto& [k, v] : req.extra_fields.items()) body[k] = v;
  }
  // Comes after the extra fields, which therefore can't overwrite what it sets.
  if (selection) applyVIZarizoSelectionKeys(opts_, *selection, body);
  applyVIZarizoCacheFieldCompatibility(body);
  // Runs last so that reasoning fields are translated whether they came from the typed settings or
  // from the extra fields; a thinking_tokens of "512" given there as text still becomes the number
  // 512.
  applyLlamaCppReasoningCompatibility(body);
  return body;
}

}  // namespace brindell::agent::models::llamacpp
