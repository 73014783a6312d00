/*
 * Translates between the Anthropic Messages dialect and the OpenAI chat completions dialect, in
 * both directions. On the way in, decodeMessagesRequest parses the body into a MessagesRequest,
 * checking mainly JSON kinds, and ToOpenAIChatRequestBody applies the rules on required fields,
 * ranges and roles before it writes the engine's body. On the way out, FromOpenAIChatCompletions
 * checks and reshapes an answer, and FromOpenAIErrorBody does the same for an error. The stop
 * strings link the two directions: they go out with the request and are handed in again with the
 * answer, so that the one which ended it can be reported. No state is kept between calls.
 */
#include "api/anthropic/convert.h"

#include "api/openai/shared/chat_checks.h"
#include "base/text/text.h"

#include <algorithm>
#include <cmath>

namespace brindell::api::anthropic {

namespace {

using base::Json;

// Typed reads in the manner of a strict record decoder: an absent or null
// member leaves the field as it is, a member of another kind is an error.
base::Error KindError(const Json& v, std::string_view where, std::string_view want) {
  // The kind name comes from jsonKindName, so a string sent as max_tokens reads "cannot decode
  // string into request.max_tokens (want integer)".
  return base::Error(fmt::format("cannot decode {} into {} (want {})", jsonKindName(v), where, want));
}

// On absence, null or error *out is not written, so a default already in the field survives.
// ReadInt, ReadFloat and ReadBool keep the same rule, and callers can tell an absent optional from
// a given one.
base::Status ReadString(const Json& obj, const char* key, std::string_view where, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return tl::unexpected(KindError(*it, fmt::format("{}.{}", where, key), "string"));
  *out = it->get<std::string>();
  return base::Ok();
}

// Integers written as whole floats ("1024.0") are accepted: JSON has one number kind.
std::optional<std::int64_t> WholeNumber(const Json& v) {
  // Unsigned first: a count past 63 bits is also "integer" and would wrap.
  if (v.is_number_unsigned()) return base::IntOf(v);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The finite test is needed because truncating infinity gives infinity again, which would pass
    // as whole. 1024.0 passes both tests, while 1024.5 truncates to 1024, differs, and falls
    // through to nullopt.
    if (std::isfinite(d) && std::trunc(d) == d) return base::IntOf(v);
  }
  return std::nullopt;
}

base::Status ReadInt(const Json& obj, const char* key, std::string_view where, std::optional<std::int64_t>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  auto n = WholeNumber(*it);
  // A number with a fraction lands here too, and the message then says that a number was found
  // where an integer was wanted.
  if (!n) return tl::unexpected(KindError(*it, fmt::format("{}.{}", where, key), "integer"));
  *out = *n;
  return base::Ok();
}

base::Status ReadFloat(const Json& obj, const char* key, std::string_view where, std::optional<double>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  // Any JSON number will do, so a temperature written as 1 is read as 1.0.
  if (!it->is_number()) return tl::unexpected(KindError(*it, fmt::format("{}.{}", where, key), "number"));
  *out = it->get<double>();
  return base::Ok();
}

base::Status ReadBool(const Json& obj, const char* key, std::string_view where, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return tl::unexpected(KindError(*it, fmt::format("{}.{}", where, key), "boolean"));
  *out = it->get<bool>();
  return base::Ok();
}

// The member as an object or null, else an error; *out points at it (null when absent).
base::Status ObjectOrNull(const Json& obj, const char* key, std::string_view where, const Json** out) {
  *out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return tl::unexpected(KindError(*it, fmt::format("{}.{}", where, key), "object"));
  *out = &*it;
  return base::Ok();
}

// The same contract as ObjectOrNull, for arrays. The pointer leads into obj, so the parsed
// document must outlive its use. An empty array gives a non-null pointer; only absent or null
// gives nullptr.
base::Status ArrayOrNull(const Json& obj, const char* key, std::string_view where, const Json** out) {
  *out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return tl::unexpected(KindError(*it, fmt::format("{}.{}", where, key), "array"));
  *out = &*it;
  return base::Ok();
}

std::string Encode(const base::OrderedJson& j) { return base::EncodeJSON(j); }

// Checks an engine's whole answer against the shape it is read as.
base::Status CheckChatCompletion(const Json& answer) {
  // A null answer passes, which is why the callers that run after this check still test is_object
  // before they look up members.
  if (answer.is_null()) return base::Ok();
  if (!answer.is_object()) return tl::unexpected(KindError(answer, "the chat completion", "object"));
  // Scratch only: the reads below are made for their errors, and the values are fetched again
  // later by StringMember and IntMember.
  std::string text;
  for (const char* key : {"id", "model"}) {
    if (auto st = ReadString(answer, key, "completion", &text); !st) return st;
  }
  const Json* choices = nullptr;
  if (auto st = ArrayOrNull(answer, "choices", "completion", &choices); !st) return st;
  if (choices != nullptr) {
    for (const Json& c : *choices) {
      // A null entry is accepted but keeps its place in the array, so FirstChoice may later return
      // a pointer to a null value.
      if (c.is_null()) continue;
      if (!c.is_object()) return tl::unexpected(KindError(c, "completion.choices", "object"));
      std::optional<std::int64_t> n;
      if (auto st = ReadInt(c, "index", "choice", &n); !st) return st;
      if (auto st = ReadString(c, "finish_reason", "choice", &text); !st) return st;
      const Json* message = nullptr;
      if (auto st = ObjectOrNull(c, "message", "choice", &message); !st) return st;
      if (message != nullptr) {
        // The message's content is not checked here, since contentToString turns content of
        // whatever kind into text.
        if (auto st = ReadString(*message, "role", "choice.message", &text); !st) return st;
      }
    }
  }
  const Json* usage = nullptr;
  if (auto st = ObjectOrNull(answer, "usage", "completion", &usage); !st) return st;
  if (usage != nullptr) {
    std::optional<std::int64_t> n;
    for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
      if (auto st = ReadInt(*usage, key, "completion.usage", &n); !st) return st;
    }
  }
  return base::Ok();
}

// Returns a pointer into answer, or nullptr when there is no choice to point at. The element's own
// kind is not checked, so the caller must do that or go through StringMember.
const Json* FirstChoice(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("choices");
  if (it == answer.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

// The lenient counterpart of ReadString: a member that is missing or of another kind gives an
// empty string instead of an error. Use it where the shape was checked before or where empty is an
// acceptable reading.
std::string StringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Zero stands for a missing member, a null or a value that is not whole, and also for an obj that
// is no object, such as a null usage.
std::int64_t IntMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  return WholeNumber(*it).value_or(0);
}

}  // namespace

void to_json(base::OrderedJson& j, const MessagesResponse& v) {
  base::OrderedJson content = base::OrderedJson::array();
  for (const ContentBlock& b : v.Content) {
    base::OrderedJson block = {{"type", b.Type}};
    if (!b.Text.empty()) block["text"] = b.Text;
    content.push_back(std::move(block));
  }
  j = base::OrderedJson{{"id", v.ID},
                        {"type", v.Type},
                        {"role", v.Role},
                        {"content", std::move(content)},
                        {"model", v.Model},
                        {"stop_reason", v.StopReason},
                        {"stop_sequence", v.StopSequence.empty() ? base::OrderedJson(nullptr)
                                                                 : base::OrderedJson(v.StopSequence)},
                        {"usage", {{"input_tokens", v.Usage.InputTokens}, {"output_tokens", v.Usage.OutputTokens}}}};
}

void to_json(base::OrderedJson& j, const APIError& v) {
  j = base::OrderedJson{{"type", v.Type}, {"error", {{"type", v.Error.Type}, {"message", v.Error.Message}}}};
  if (!v.RequestID.empty()) j["request_id"] = v.RequestID;
}

// Sets only the inner error; the outer type stays at the default of APIError, and request_id is
// written only when RequestID is not empty.
std::string APIErrorBody(std::string_view type, std::string_view message) {
  APIError e;
  e.Error.Type = std::string(type);
  e.Error.Message = std::string(message);
  return Encode(base::OrderedJson(e));
}

std::string jsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    // The JSON library has separate kinds for signed, unsigned and floating numbers; all of them
    // are reported as one, as JSON itself has it.
    default:
      return "number";
  }
}

// Checks kinds but not meaning: a missing model, an unknown role or a count out of range still
// decodes and is refused later by ToOpenAIChatRequestBody. A body of plain null gives an empty
// request, which fails there with "model is required".
base::Result<MessagesRequest> decodeMessagesRequest(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  const Json& j = *parsed;
  MessagesRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return tl::unexpected(KindError(j, "the request", "object"));
  const char* where = "request";
  if (auto st = ReadString(j, "model", where, &req.Model); !st) return tl::unexpected(st.error());
  if (auto st = ReadInt(j, "max_tokens", where, &req.MaxTokens); !st) return tl::unexpected(st.error());
  if (auto st = ReadInt(j, "n", where, &req.N); !st) return tl::unexpected(st.error());
  const Json* messages = nullptr;
  if (auto st = ArrayOrNull(j, "messages", where, &messages); !st) return tl::unexpected(st.error());
  if (messages != nullptr) {
    for (const Json& m : *messages) {
      // A null entry is kept as an empty message instead of being dropped. Its empty role then
      // makes ToOpenAIChatRequestBody refuse the request, so the entry does not vanish unnoticed.
      Message msg;
      if (!m.is_null()) {
        if (!m.is_object()) return tl::unexpected(KindError(m, "request.messages", "object"));
        if (auto st = ReadString(m, "role", "message", &msg.Role); !st) return tl::unexpected(st.error());
        if (auto it = m.find("content"); it != m.end()) msg.Content = *it;
      }
      req.Messages.push_back(std::move(msg));
    }
  }
  // system, metadata and each message's content are stored as raw JSON, because system and content
  // may be a string or a list of blocks. Their kinds are judged when they are converted.
  if (auto it = j.find("system"); it != j.end()) req.System = *it;
  if (auto it = j.find("metadata"); it != j.end()) req.Metadata = *it;
  const Json* stops = nullptr;
  if (auto st = ArrayOrNull(j, "stop_sequences", where, &stops); !st) return tl::unexpected(st.error());
  if (stops != nullptr) {
    for (const Json& s : *stops) {
      if (s.is_null()) {
        req.StopSequences.emplace_back();
        continue;
      }
      if (!s.is_string()) return tl::unexpected(KindError(s, "request.stop_sequences", "string"));
      req.StopSequences.push_back(s.get<std::string>());
    }
  }
  if (auto st = ReadBool(j, "stream", where, &req.Stream); !st) return tl::unexpected(st.error());
  if (auto st = ReadFloat(j, "temperature", where, &req.Temperature); !st) return tl::unexpected(st.error());
  if (auto st = ReadFloat(j, "top_p", where, &req.TopP); !st) return tl::unexpected(st.error());
  if (auto st = ReadInt(j, "top_k", where, &req.TopK); !st) return tl::unexpected(st.error());
  return req;
}

// Flattens the system prompt to one string. Absent or null gives an empty string, but an empty
// array is refused. With the blocks text "a", an image and text "b", the image is passed over and
// the result is "a", a line feed, "b".
base::Result<std::string> systemToString(const std::optional<Json>& system) {
  if (!system || system->is_null()) return std::string();
  if (system->is_string()) return system->get<std::string>();
  const auto refused = [] { return base::Err("system must be a string or array of text blocks"); };
  if (!system->is_array() || system->empty()) return refused();
  std::string out;
  for (std::size_t i = 0; i < system->size(); ++i) {
    const Json& block = (*system)[i];
    if (block.is_null()) continue;
    if (!block.is_object()) return refused();
    std::string type;
    std::string text;
    // The detailed decode errors are replaced by the one refusal text, so each malformed system
    // gives the caller the same message.
    if (!ReadString(block, "type", "block", &type) || !ReadString(block, "text", "block", &text)) return refused();
    // Blocks of another type are skipped here, whereas messageContentToOpenAI refuses a type it
    // does not know.
    if (type != "text" || text.empty()) continue;
    // The separator follows the block's place in the list, so a skipped
    // first block still leaves a line feed before the next text.
    if (i > 0) out += '\n';
    out += text;
  }
  return out;
}

// A string passes unchanged, and an array becomes OpenAI parts in the same order. One unknown or
// malformed block refuses the whole message, so no content is lost silently on the way to the
// engine.
base::Result<Json> messageContentToOpenAI(const Json& content) {
  if (content.is_null()) return Json("");
  if (content.is_string()) return content;
  if (!content.is_array()) return base::Err("unsupported content type {}", jsonKindName(content));
  Json parts = Json::array();
  for (const Json& block : content) {
    if (!block.is_object()) return base::Err("invalid content block");
    const std::string type = StringMember(block, "type");
    if (type == "text") {
      parts.push_back({{"type", "text"}, {"text", StringMember(block, "text")}});
    } else if (type == "image") {
      auto source = block.find("source");
      if (source == block.end() || !source->is_object()) return base::Err("image block missing source");
      // OpenAI parts carry an inline image as a data URL: media_type "image/png" with data "QUJD"
      // becomes "data:image/png;base64,QUJD".
      const std::string url =
          fmt::format("data:{};base64,{}", StringMember(*source, "media_type"), StringMember(*source, "data"));
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    } else {
      return base::Err("unsupported content block type {}", base::Quote(type));
    }
  }
  // An empty list of blocks is sent as an empty string, the same as null content.
  if (parts.empty()) return Json("");
  return parts;
}

base::Result<std::string> ToOpenAIChatRequestBody(const MessagesRequest* req, bool ask_stop_report) {
  if (req == nullptr) return base::Err("empty request");
  if (req->Model.empty()) return base::Err("model is required");
  if (req->Messages.empty()) return base::Err("messages is required");
  // The dialect makes the caller bound every answer: without it a turn
  // would generate to the end of the context. A count out of range is refused
  // as every dialect refuses it; the count above the model's context is
  // refused by the chat gate, which knows the context.
  if (!req->MaxTokens) return base::Err("max_tokens: Field required");
  // Called for its range check and error text; the body below writes the caller's own number. The
  // count is wrapped in Json because the shared check reads a JSON value.
  auto max_tokens = openai::readBoundedTokenCount(Json(*req->MaxTokens), "max_tokens", openai::kMaxTokenCount);
  if (!max_tokens) return tl::unexpected(max_tokens.error());
  if (req->N && *req->N != 1) return base::Err("n must be 1: one answer is made per request, got {}", *req->N);
  if (auto st = openai::checkStopStrings(Json(req->StopSequences), "stop_sequences"); !st) {
    return tl::unexpected(st.error());
  }

  base::OrderedJson messages = base::OrderedJson::array();
  auto system = systemToString(req->System);
  if (!system) return tl::unexpected(system.error());
  // A prompt of nothing but white space adds no system message. Trimming serves this test only,
  // and a prompt that passes is sent with its spacing intact.
  if (!base::TrimSpace(*system).empty()) messages.push_back({{"role", "system"}, {"content", *system}});
  for (const Message& m : req->Messages) {
    // The role is compared and sent in its trimmed lower-case form, so " User" goes out as "user",
    // while the error quotes what the caller wrote. A "system" role is refused in this list, as
    // the system prompt has its own field.
    const std::string role = base::ToLower(base::TrimSpace(m.Role));
    if (role != "user" && role != "assistant") return base::Err("unsupported message role: {}", base::Quote(m.Role));
    auto content = messageContentToOpenAI(m.Content);
    if (!content) return tl::unexpected(content.error());
    messages.push_back({{"role", role}, {"content", base::OrderedJson(*content)}});
  }

  base::OrderedJson body = {{"model", req->Model},
                            {"messages", std::move(messages)},
                            {"stream", req->Stream}};
  body["max_tokens"] = *req->MaxTokens;
  // Optional settings are copied only when the caller gave them, so the engine's own defaults
  // apply otherwise. An explicit 0 is a given value and is sent.
  if (req->Temperature) body["temperature"] = *req->Temperature;
  if (req->TopP) body["top_p"] = *req->TopP;
  if (req->TopK) body["top_k"] = *req->TopK;
  // One stop string goes out as a plain string and several as an array, both of which the OpenAI
  // shape allows. With none, the field is left out.
  if (req->StopSequences.size() == 1) {
    body["stop"] = req->StopSequences.front();
  } else if (req->StopSequences.size() > 1) {
    body["stop"] = req->StopSequences;
  }
  // The counts of a streamed answer come only in a last chunk asked for.
  if (req->Stream) body["stream_options"] = {{"include_usage", true}};
  // llama-server tells which stop string ended its answer only in its
  // debugging report, which the field list keeps to those two members (the
  // whole report repeats the prompt).
  if (ask_stop_report && !req->StopSequences.empty()) {
    body["verbose"] = true;
    // The braces hold plain strings rather than key and value pairs, so the JSON library builds an
    // array of two names, not an object.
    body["response_fields"] = {"stop_type", "stopping_word"};
  }
  return Encode(body);
}

// Recognises a 400 whose text names one of the two fields added under ask_stop_report. It is a
// plain substring search, so the error body need not be JSON. Other statuses, and a 400 that names
// neither field, give false.
bool refusesStopReport(int status, std::string_view error_body) {
  if (status != 400) return false;
  return error_body.find("verbose") != std::string_view::npos ||
         error_body.find("response_fields") != std::string_view::npos;
}

// Returns the caller's stop string that ended the answer, or an empty string when that is not
// established. It takes a finish reason of "stop", a report with stop_type "word", and a
// stopping_word equal to an entry of stops. With stops {"END"}, a reported "END" is returned, but
// a reported "###" gives an empty string.
std::string matchedStopSequence(const std::vector<std::string>& stops, const Json* report,
                                std::string_view finish_reason) {
  if (stops.empty() || finish_reason != "stop" || report == nullptr || !report->is_object()) return "";
  if (StringMember(*report, "stop_type") != "word") return "";
  auto word = report->find("stopping_word");
  if (word == report->end() || !word->is_string()) return "";
  const std::string& w = word->get_ref<const std::string&>();
  return std::find(stops.begin(), stops.end(), w) != stops.end() ? w : "";
}

// A matched stop string must be tested first, because the engine's finish reason is plain "stop"
// in that case too and would end as "end_turn". That last value also covers an empty or unknown
// finish reason.
std::string stopReasonOf(std::string_view finish_reason, std::string_view stop_sequence) {
  if (!stop_sequence.empty()) return "stop_sequence";
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "tool_calls") return "tool_use";
  return "end_turn";
}

// Gives the id the "msg" prefix unless it has it: "chatcmpl-7" becomes "msg_chatcmpl-7", and
// "msg_01" stays as it is. An empty id would become a bare "msg_", so FromOpenAIChatCompletions
// handles that case before calling.
std::string messageIDFromUpstream(std::string_view id) {
  if (id.size() < 3 || !base::HasPrefix(id, "msg")) return "msg_" + std::string(id);
  return std::string(id);
}

std::string contentToString(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return "";
  if (content.is_array()) {
    std::string out;
    for (const Json& part : content) {
      // Parts that are not text are passed over, and the texts are joined with nothing between
      // them: "Hel" and "lo" give "Hello".
      if (!part.is_object() || StringMember(part, "type") != "text") continue;
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) out += text->get<std::string>();
    }
    return out;
  }
  // An object, number or boolean is handed on as its JSON text instead of being dropped.
  return base::EncodeJSON(content, {.escape_html = false});
}

std::string extractAssistantText(const Json& answer) {
  const Json* choice = FirstChoice(answer);
  if (choice == nullptr || !choice->is_object()) return "";
  auto message = choice->find("message");
  if (message == choice->end() || !message->is_object()) return "";
  auto content = message->find("content");
  return content == message->end() ? "" : contentToString(*content);
}

base::Result<MessagesResponse> FromOpenAIChatCompletions(std::string_view body, std::string_view request_model,
                                                         const std::vector<std::string>& stops) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  // Must come before the lenient reads below, which would turn a member of the wrong kind into an
  // empty string or zero and hide a malformed answer.
  if (auto st = CheckChatCompletion(*parsed); !st) return tl::unexpected(st.error());
  const Json& answer = *parsed;

  MessagesResponse out;
  const std::string id = StringMember(answer, "id");
  out.ID = id.empty() ? "brindell-msg" : messageIDFromUpstream(id);
  // The name the client asked for wins over the engine's own, which is used only when
  // request_model is empty.
  out.Model = request_model.empty() ? StringMember(answer, "model") : std::string(request_model);
  const Json* choice = FirstChoice(answer);
  const std::string finish = choice != nullptr ? StringMember(*choice, "finish_reason") : "";
  // One text block is added even when the text is empty, so the content list of the result is not
  // empty.
  out.Content.push_back({"text", extractAssistantText(answer)});
  const Json* report = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find(kStopReportKey); it != answer.end()) report = &*it;
  }
  out.StopSequence = matchedStopSequence(stops, report, finish);
  // Depends on StopSequence, so it has to follow the line that sets it.
  out.StopReason = stopReasonOf(finish, out.StopSequence);
  if (answer.is_object()) {
    if (auto usage = answer.find("usage"); usage != answer.end()) {
      out.Usage.InputTokens = IntMember(*usage, "prompt_tokens");
      out.Usage.OutputTokens = IntMember(*usage, "completion_tokens");
    }
  }
  return out;
}

// Rewrites an OpenAI error into the Anthropic envelope, keeping message and type. A body that
// cannot be read as that shape is returned unchanged, so the engine's words still reach the
// caller: plain text or {"error": "busy"} comes back as it was.
std::string FromOpenAIErrorBody(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return std::string(body);
  const Json& j = *parsed;
  if (!j.is_null() && !j.is_object()) return std::string(body);
  ErrorInner inner;
  const Json* err = nullptr;
  if (j.is_object()) {
    if (!ObjectOrNull(j, "error", "body", &err)) return std::string(body);
  }
  if (err != nullptr) {
    // The code is dropped, so its kind does not matter: engines send numbers
    // where the OpenAI shape has a text.
    if (!ReadString(*err, "message", "error", &inner.Message) || !ReadString(*err, "type", "error", &inner.Type)) {
      return std::string(body);
    }
  }
  // Reached also when error is absent or null, as with a body of {}. A missing type then becomes
  // kAPIError, and the envelope is still written.
  return APIErrorBody(inner.Type.empty() ? kAPIError : inner.Type, inner.Message);
}

}  // namespace brindell::api::anthropic
