// POST "/v1/responses" over the in-process chat road, and the routes of the
// response store: list, read and delete the chat completions kept with
// "store": true, and storeCompletionResponse, which keeps them.
#include "api/openai/responses/responses.h"

#include "api/openai/responses/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/chat_checks.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/store/response_store.h"
#include "api/openai/shared/stream_end.h"
#include "base/crypto.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "logger/logger.h"
#include "net/client/sse.h"
#include "net/http/middleware.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace brindell::api::openai {

namespace {

// The longest upstream event line the stream reader takes, its line end included.
constexpr std::size_t kMaxUpstreamLine = 65536;

// 128 random bits after prefix: a stored response is read back by its id
// alone, so the id must not be guessable from the clock.
std::string RandomID(std::string_view prefix) { return std::string(prefix) + base::HexEncode(base::RandomBytes(16)); }

std::int64_t NowUnix() { return base::Time::Now().Unix(); }

// The first of keys in obj that holds a non-empty text.
std::string FirstText(const base::Json& obj, std::initializer_list<const char*> keys) {
  // Key order is priority: with {"reasoning_content", "reasoning"} an engine that fills both is
  // read from the first alone, so the thought is not taken twice. An empty text counts as absent
  // and the search goes on.
  for (const char* key : keys) {
    auto v = base::GetString(obj, key);
    if (v && !v->empty()) return *v;
  }
  return "";
}

std::string TextMember(const base::Json& obj, const char* key) { return base::GetString(obj, key).value_or(""); }

// "limit" as a decimal integer, else 0.
int ParseLimit(std::string_view text) {
  // from_chars takes no leading plus sign, so one is removed by hand. "+7" gives 7, "250" gives
  // 100, and "-3", "7x", an empty text and a number too large for long long give 0, which
  // ListResponses turns into its default of 20.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  if (v > 100) return 100;
  return v > 0 ? static_cast<int>(v) : 0;
}

void WriteAnswer(net::ResponseWriter& w, int status, const base::OrderedJson& body) {
  net::WriteBody(w, status, "application/json; charset=utf-8", base::EncodeJSON(body));
}

}  // namespace

void WriteResponsesError(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                         std::string_view code) {
  net::WriteBody(w, status, "application/json; charset=utf-8", ErrorBody(message, type, code));
}

// Decodes in a fixed order: members whose raw form matters are checked on the JSON first, then the
// whole record is read strictly, then the text format and the model are checked on the result. The
// first failure is returned, and CreateResponse puts its text into a 400.
base::Result<CreateResponseRequest> decodeCreateResponseRequest(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Err("want object, got {}", base::record_detail::TypeName(*parsed));
  // The record would take a fraction or a negative count as it is, and a
  // count past 63 bits as a negative one.
  std::optional<std::int64_t> max_tokens;
  if (auto it = parsed->find("max_output_tokens"); it != parsed->end() && !it->is_null()) {
    auto n = readBoundedTokenCount(*it, "max_output_tokens", kMaxTokenCount);
    if (!n) return tl::unexpected(n.error());
    max_tokens = *n;
  }
  // null and "" pass, as they refer to nothing. Any other value, a number included, is refused,
  // since going on would silently drop the earlier turns.
  if (auto it = parsed->find("previous_response_id"); it != parsed->end() && !it->is_null() &&
                                                       !(it->is_string() && it->get_ref<const std::string&>().empty())) {
    return base::Err(
        "previous_response_id is not supported: this server keeps no response made here to go on from; send the "
        "earlier turns in input, or keep them in a conversation");
  }
  CreateResponseRequest req;
  if (auto st = base::ReadJSONStrict(*parsed, req); !st) return tl::unexpected(st.error());
  // Overwrites what the record read for this member with the bounded count, or with nothing when
  // it was absent or null. It must come after ReadJSONStrict, which would otherwise put its own
  // reading back.
  req.MaxTokens = max_tokens;
  if (req.Text && !req.Text->Format.is_null()) {
    const base::Json& format = req.Text->Format;
    // A format that is not an object gets an empty type and fails the next check. Past this point
    // a non-null format is an object of one of the three types, which buildResponseChatBody relies
    // on.
    const std::string type = format.is_object() ? TextMember(format, "type") : "";
    if (type != "text" && type != "json_object" && type != "json_schema") {
      return base::Err("text.format must be an object whose type is text, json_object or json_schema");
    }
    if (type == "json_schema" && (TextMember(format, "name").empty() || !format.contains("schema") ||
                                  !format["schema"].is_object())) {
      return base::Err("text.format of type json_schema needs a name and a schema object");
    }
  }
  if (req.Model.empty()) {
    return base::Err(
        "Key: 'CreateResponseRequest.Model' Error:Field validation for 'Model' failed on the 'required' tag");
  }
  return req;
}

namespace {

// The texts of the parts clients write for text, in either dialect.
bool IsTextPart(std::string_view type) { return type == "input_text" || type == "output_text" || type == "text"; }

// The model's own reasoning, which this route answers in a message's parts
// and clients send back with it: the chat has no part for it, and the
// engine refuses one it does not know, so it is left out of the history.
bool IsReasoningPart(const base::Json& part) { return part.is_object() && TextMember(part, "type") == "reasoning_text"; }

// A content part in the chat form: the Responses text parts (a refusal's
// text among them) as "text" parts and "input_image" as an "image_url"
// part (the engine refuses the Responses names), any other part as it came.
base::Json ChatPart(const base::Json& part) {
  // The empty type of a non-object part matches no branch, so such a part is returned as it came.
  // As an example, {"type":"input_image","image_url":"u","detail":"low"} becomes
  // {"type":"image_url","image_url":{"url":"u","detail":"low"}}.
  const std::string type = part.is_object() ? TextMember(part, "type") : "";
  if (type == "input_text" || type == "output_text") return {{"type", "text"}, {"text", TextMember(part, "text")}};
  if (type == "refusal") return {{"type", "text"}, {"text", TextMember(part, "refusal")}};
  if (type == "input_image" && base::GetString(part, "image_url")) {
    base::Json image = {{"url", *base::GetString(part, "image_url")}};
    if (auto detail = base::GetString(part, "detail")) image["detail"] = *detail;
    return {{"type", "image_url"}, {"image_url", std::move(image)}};
  }
  return part;
}

base::Json ChatParts(const base::Json& content) {
  if (!content.is_array()) return content;
  base::Json parts = base::Json::array();
  for (const base::Json& part : content) {
    if (!IsReasoningPart(part)) parts.push_back(ChatPart(part));
  }
  return parts;
}

// A "message" item's content for the chat body: the texts joined when
// every part is text (the form chat templates take), else its parts in the
// chat form.
base::Json ChatContent(const base::Json& content) {
  if (!content.is_array()) return content;
  // Text parts "a" and "b" and a refusal "c" give "abc", with nothing put between them. A list
  // holding reasoning alone gives an empty string.
  std::string joined;
  for (const base::Json& part : content) {
    if (IsReasoningPart(part)) continue;
    const std::string type = part.is_object() ? TextMember(part, "type") : "";
    if (type == "refusal") {
      joined += TextMember(part, "refusal");
      continue;
    }
    // One part that is not text rules out the joined form: the text gathered so far is dropped and
    // ChatParts starts again from the whole list, so the order and the earlier texts are kept.
    if (!IsTextPart(type)) return ChatParts(content);
    joined += TextMember(part, "text");
  }
  return joined;
}

// A tool's answer as the text of a "tool" message.
std::string ToolOutputText(const base::Json& output) {
  if (output.is_string()) return output.get<std::string>();
  // Text parts are joined and others, an image for one, are left out, as the result has to be one
  // text.
  if (output.is_array()) {
    std::string text;
    for (const base::Json& part : output) {
      if (part.is_object() && IsTextPart(TextMember(part, "type"))) text += TextMember(part, "text");
    }
    return text;
  }
  return output.is_null() ? "" : base::EncodeJSON(output);
}

// Arguments as the JSON text the chat dialect carries; an engine or client
// that sent an object gets it encoded.
std::string ArgumentsText(const base::Json& args) {
  // A string is taken as JSON text already; encoding it again would wrap it in quotes, and the
  // engine would see a string instead of an object. null gives "", which AppendInputItem turns
  // into "{}".
  if (args.is_string()) return args.get<std::string>();
  if (args.is_null()) return "";
  return base::EncodeJSON(args);
}

// Appends one input element to the chat messages.
base::Status AppendInputItem(std::vector<base::Json>& messages, const base::Json& item) {
  // item must be a JSON object, as nlohmann's value() throws on anything else;
  // convertInputToMessages tests the client's elements before it calls. On an error the messages
  // appended earlier stay in the list, so the caller has to drop the list as a whole.
  auto type = base::GetString(item, "type");
  auto role = base::GetString(item, "role");
  const bool has_role = role && !role->empty();
  if (!type) {
    // A chat message as the client wrote it; without a role the engine
    // could only guess what it is.
    if (!has_role) return base::Err("input item has neither a type nor a role");
    // The copy keeps members this code does not look at, tool_calls and tool_call_id among them;
    // only content is rewritten.
    base::Json msg = item;
    if (auto content = msg.find("content"); content != msg.end()) *content = ChatParts(*content);
    messages.push_back(std::move(msg));
    return {};
  }
  // The model's thinking, which stock clients hand back with the turn: the
  // chat has no place for it.
  if (*type == "reasoning") return {};
  if (*type == "message") {
    if (!has_role) return base::Err("input item of type message has no role");
    base::Json msg = {{"role", *role}, {"content", ChatContent(item.value("content", base::Json(nullptr)))}};
    if (msg["content"].is_null()) msg["content"] = "";
    messages.push_back(std::move(msg));
    return {};
  }
  if (*type == "function_call") {
    const std::string call_id = TextMember(item, "call_id");
    const std::string name = TextMember(item, "name");
    // Both are required: a later function_call_output refers to the call by its call_id, and
    // without a name nobody could tell what was called.
    if (call_id.empty() || name.empty()) {
      return base::Err("input item of type function_call needs a call_id and a name");
    }
    std::string args = ArgumentsText(item.value("arguments", base::Json(nullptr)));
    // Arguments travel as JSON text, and an empty string does not parse as JSON, so a call without
    // arguments gets an empty object.
    if (args.empty()) args = "{}";
    base::Json call = {{"id", call_id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
    // The calls of one turn, and the text said before them, are one
    // assistant message in the chat dialect.
    if (!messages.empty() && base::GetString(messages.back(), "role").value_or("") == "assistant") {
      // The text "Let me look" followed by calls A and B becomes one assistant message with that
      // content and two tool_calls. A tool message in between ends the run, so a call after it
      // opens a new assistant message.
      base::Json& last = messages.back();
      if (!last.contains("tool_calls") || !last["tool_calls"].is_array()) last["tool_calls"] = base::Json::array();
      last["tool_calls"].push_back(std::move(call));
      return {};
    }
    messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", base::Json::array({call})}});
    return {};
  }
  if (*type == "function_call_output") {
    const std::string call_id = TextMember(item, "call_id");
    if (call_id.empty()) return base::Err("input item of type function_call_output needs a call_id");
    messages.push_back(
        {{"role", "tool"}, {"tool_call_id", call_id}, {"content", ToolOutputText(item.value("output", base::Json()))}});
    return {};
  }
  return base::Err("unsupported input item type: {}", *type);
}

}  // namespace

// Builds the chat history in the order the model reads it: the instructions as one system message,
// the stored conversation, then this request's input. leading may be null; otherwise it gets the
// number of messages that stand before the input. An item that AppendInputItem refuses, stored or
// sent, ends the call with its error.
base::Result<std::vector<base::Json>> convertInputToMessages(const base::Json& input, const std::string& instructions,
                                                             const std::vector<ConversationItem>& items,
                                                             std::size_t* leading) {
  std::vector<base::Json> messages;
  if (!instructions.empty()) messages.push_back({{"role", "system"}, {"content", instructions}});
  for (const ConversationItem& item : items) {
    if (item.Type == "function_call" || item.Type == "function_call_output") {
      // As the client would have sent them: the calls join the assistant's turn.
      base::Json json = base::Json(base::RecordToJSON(item));
      if (item.Type == "function_call_output") json["output"] = item.Output;
      if (auto st = AppendInputItem(messages, json); !st) return tl::unexpected(st.error());
      continue;
    }
    if (item.Type != "message" || item.Content.empty()) continue;
    std::string text;
    for (const ResponseContent& part : item.Content) {
      if (part.Type == "output_text" || part.Type == "input_text") text += part.Text;
    }
    // The stored parts become one plain string; a message whose parts are all of other types ends
    // up empty and is left out.
    if (!text.empty()) messages.push_back({{"role", item.Role}, {"content", text}});
  }
  // Taken between history and input: with instructions and two history messages it is 3, and
  // CreateResponse saves the messages from index 3 on as this turn's own.
  if (leading != nullptr) *leading = messages.size();
  if (input.is_null()) return messages;
  if (input.is_string()) {
    messages.push_back({{"role", "user"}, {"content", input}});
  } else if (input.is_object()) {
    if (auto st = AppendInputItem(messages, input); !st) return tl::unexpected(st.error());
  } else if (input.is_array()) {
    for (const base::Json& el : input) {
      if (!el.is_object()) continue;
      if (auto st = AppendInputItem(messages, el); !st) return tl::unexpected(st.error());
    }
  } else {
    return base::Err("unsupported input type: {}", base::record_detail::TypeName(input));
  }
  return messages;
}

// Later assignments win: with "low" in reasoning.effort and "high" in reasoning_effort the chat
// gets "high", while a blank reasoning_effort leaves "low" standing. chat must point to a JSON
// object.
void applyResponseReasoningToChatRequest(const CreateResponseRequest& req, base::Json* chat) {
  if (req.Reasoning) {
    std::string_view effort = base::TrimSpace(req.Reasoning->Effort);
    if (!effort.empty()) (*chat)["reasoning_effort"] = std::string(effort);
  }
  if (req.ReasoningEffort) {
    std::string_view effort = base::TrimSpace(*req.ReasoningEffort);
    if (!effort.empty()) (*chat)["reasoning_effort"] = std::string(effort);
  }
  if (req.ReasoningMode) {
    std::string_view mode = base::TrimSpace(*req.ReasoningMode);
    if (!mode.empty()) (*chat)["reasoning_mode"] = std::string(mode);
  }
  // These three are tested for presence and not for value, so an explicit false or 0 is passed on
  // instead of being taken for a missing setting.
  if (req.ReasoningEnabled) (*chat)["reasoning_enabled"] = *req.ReasoningEnabled;
  if (req.ThinkingEnabled) (*chat)["thinking_enabled"] = *req.ThinkingEnabled;
  if (req.ThinkingTokens) (*chat)["thinking_tokens"] = *req.ThinkingTokens;
}

std::string buildResponseChatBody(const CreateResponseRequest& req, const std::vector<base::Json>& messages) {
  base::Json chat = base::Json::object();
  chat["model"] = req.Model;
  chat["messages"] = messages.empty() ? base::Json() : base::Json(messages);
  if (req.Stream && *req.Stream) {
    chat["stream"] = true;
    // The closing event carries the usage, which the engine streams only when asked.
    chat["stream_options"] = {{"include_usage", true}};
  }
  if (req.Temperature) chat["temperature"] = *req.Temperature;
  if (req.MaxTokens) {
    chat["max_tokens"] = *req.MaxTokens;
    chat[kMaxTokensFieldKey] = "max_output_tokens";
  }
  if (req.TopP) chat["top_p"] = *req.TopP;
  if (req.Text && req.Text->Format.is_object()) {
    const base::Json& format = req.Text->Format;
    // A type of "text" matches neither branch and sets no response_format, as plain text needs
    // none.
    const std::string type = TextMember(format, "type");
    if (type == "json_object") chat["response_format"] = {{"type", "json_object"}};
    if (type == "json_schema") {
      base::Json schema = {{"name", TextMember(format, "name")}, {"schema", format.value("schema", base::Json())}};
      if (auto strict = format.find("strict"); strict != format.end() && strict->is_boolean()) schema["strict"] = *strict;
      if (auto description = base::GetString(format, "description")) schema["description"] = *description;
      chat["response_format"] = {{"type", "json_schema"}, {"json_schema", std::move(schema)}};
    }
  }
  applyResponseReasoningToChatRequest(req, &chat);
  if (!req.Tools.empty()) {
    base::Json tools = base::Json::array();
    for (const ResponseTool& tool : req.Tools) {
      if (tool.Type != "function") continue;
      ResponseToolFunction fn;
      // Both spellings are accepted: a nested "function" object is used first, else the flat name,
      // description, parameters and strict are gathered into the same shape. A tool with neither
      // is skipped.
      if (tool.Function) {
        fn = *tool.Function;
      } else if (!tool.Name.empty()) {
        fn = {.Name = tool.Name, .Description = tool.Description, .Parameters = tool.Parameters, .Strict = tool.Strict};
      } else {
        continue;
      }
      base::Json function = {{"name", fn.Name}, {"description", fn.Description}, {"parameters", fn.Parameters}};
      if (fn.Strict) function["strict"] = *fn.Strict;
      tools.push_back({{"type", "function"}, {"function", std::move(function)}});
    }
    chat["tools"] = std::move(tools);
    if (!req.ToolChoice.is_null()) chat["tool_choice"] = chatToolChoice(req.ToolChoice);
  }
  return base::EncodeJSON(chat);
}

// {"type":"function","name":"f"} becomes {"type":"function","function":{"name":"f"}}. A string
// such as "auto", a choice that already has "function" and one without a name are returned
// unchanged.
base::Json chatToolChoice(const base::Json& choice) {
  if (!choice.is_object() || base::GetString(choice, "type").value_or("") != "function" ||
      choice.contains("function")) {
    return choice;
  }
  auto name = base::GetString(choice, "name");
  if (!name || name->empty()) return choice;
  return {{"type", "function"}, {"function", {{"name", *name}}}};
}

// Makes the message item for one choice, its calls included. The item comes back as completed even
// when the choice has no message or no text; convertChoiceToOutputItems decides whether such an
// empty item is shown.
ResponseOutputItem convertChoiceToOutputItem(const base::Json& choice) {
  ResponseOutputItem item;
  item.ID = RandomID("msg_");
  item.Type = "message";
  item.Status = "completed";
  item.Role = "assistant";
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return item;
  if (auto content = base::GetString(*message, "content"); content && !content->empty()) {
    item.Content.push_back({.Type = "output_text", .Text = *content});
  }
  if (auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array()) {
    for (const base::Json& call : *calls) {
      if (!call.is_object()) continue;
      ResponseToolCall tc;
      tc.ID = TextMember(call, "id");
      tc.Type = TextMember(call, "type");
      if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
        tc.Function.Name = TextMember(*fn, "name");
        tc.Function.Arguments = ArgumentsText(fn->value("arguments", base::Json()));
      }
      item.ToolCalls.push_back(std::move(tc));
    }
  }
  return item;
}

// Splits one choice into items in a fixed order: reasoning, message, then one function_call per
// call. A thought, a text and two calls give four items, two calls alone give two, and a choice
// with nothing in it gives one empty message. The streaming code relies on the calls keeping their
// order.
std::vector<ResponseOutputItem> convertChoiceToOutputItems(const base::Json& choice) {
  ResponseOutputItem said = convertChoiceToOutputItem(choice);
  std::vector<ResponseOutputItem> out;
  // The shared empty array gives calls something to point at when the choice has no tool_calls, so
  // the code below needs no null check.
  static const base::Json kNoCalls = base::Json::array();
  const base::Json* calls = &kNoCalls;
  if (auto message = choice.find("message"); message != choice.end() && message->is_object()) {
    if (auto list = message->find("tool_calls"); list != message->end() && list->is_array()) calls = &*list;
    const std::string reasoning = FirstText(*message, {"reasoning_content", "reasoning"});
    if (!reasoning.empty()) {
      out.push_back({.ID = RandomID("rs_"),
                     .Type = "reasoning",
                     .Status = "completed",
                     .Content = {{.Type = "reasoning_text", .Text = reasoning}}});
    }
  }
  // Counts object entries only, the same test as in the loop below, so a list of malformed entries
  // does not suppress the message and leave the answer without it.
  const bool calling = std::any_of(calls->begin(), calls->end(), [](const base::Json& c) { return c.is_object(); });
  // A turn of calls alone is answered by its calls: stock agents would show
  // an empty message as something the model said.
  if (!calling || !said.Content.empty()) out.push_back(std::move(said));
  for (const base::Json& call : *calls) {
    if (!call.is_object()) continue;
    ResponseOutputItem item;
    item.ID = RandomID("fc_");
    item.Type = "function_call";
    item.Status = "completed";
    item.CallID = TextMember(call, "id");
    // The client answers a call by its id: one the engine left out is made here.
    if (item.CallID.empty()) item.CallID = RandomID("call_");
    item.Arguments = "";
    if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
      item.Name = TextMember(*fn, "name");
      item.Arguments = ArgumentsText(fn->value("arguments", base::Json()));
    }
    out.push_back(std::move(item));
  }
  return out;
}

// response_id and created_at come from the caller so that a streamed answer ends with the values
// its first event announced; CompletedAt is the time of this conversion. A completion without
// choices gives a response with no output, and one without usage leaves Usage unset.
CreateResponseResponse convertChatCompletionToResponse(const std::string& response_id, std::int64_t created_at,
                                                       const std::string& model, const base::Json& completion,
                                                       const std::string& instructions,
                                                       const std::map<std::string, std::string>& metadata) {
  CreateResponseResponse out;
  out.ID = response_id;
  out.CreatedAt = created_at;
  out.CompletedAt = NowUnix();
  out.Model = model;
  out.Metadata = metadata;
  out.Instructions = instructions;
  if (auto choices = completion.find("choices"); choices != completion.end() && choices->is_array()) {
    for (const base::Json& choice : *choices) {
      if (!choice.is_object()) continue;
      for (ResponseOutputItem& item : convertChoiceToOutputItems(choice)) out.Output.push_back(std::move(item));
    }
  }
  if (auto usage = completion.find("usage"); usage != completion.end() && usage->is_object()) {
    ResponseUsage u;
    // A missing count reads as 0, and total_tokens is taken as the engine gave it, not added up
    // here.
    u.InputTokens = base::GetInt(*usage, "prompt_tokens").value_or(0);
    u.OutputTokens = base::GetInt(*usage, "completion_tokens").value_or(0);
    u.TotalTokens = base::GetInt(*usage, "total_tokens").value_or(0);
    if (auto details = usage->find("completion_tokens_details"); details != usage->end() && details->is_object()) {
      // Read as a number and cut to an integer, so 12.0 is taken as 12; a count of 0 leaves the
      // details out altogether.
      if (auto n = base::GetNumber(*details, "reasoning_tokens"); n && *n > 0) {
        u.OutputTokenDetails = ResponseOutputTokenDetails{.ReasoningTokens = static_cast<std::int64_t>(*n)};
      }
    }
    out.Usage = u;
  }
  return out;
}

// Shapes an item for clients in whole answers and in the response.output_item.done events alike,
// so a change here reaches both and they keep showing the same members.
base::OrderedJson ResponseOutputItemJSON(const ResponseOutputItem& item) {
  base::OrderedJson j = base::RecordToJSON(item);
  // Stock clients walk a message's parts to find its text: a message of
  // calls alone still lists none.
  if (item.Type == "message" && item.Content.empty()) j["content"] = base::OrderedJson::array();
  if (item.Type == "reasoning") {
    if (!j.contains("content")) j["content"] = base::OrderedJson::array();
    j["summary"] = base::OrderedJson::array();
  }
  if (auto content = j.find("content"); content != j.end()) CompleteTextParts(*content);
  return j;
}

base::OrderedJson CreateResponseResponseJSON(const CreateResponseResponse& r) {
  base::OrderedJson j = base::RecordToJSON(r);
  // Replaces the output that RecordToJSON wrote, whose items would lack the additions of
  // ResponseOutputItemJSON.
  j["output"] = base::OrderedJson::array();
  for (const ResponseOutputItem& item : r.Output) j["output"].push_back(ResponseOutputItemJSON(item));
  return j;
}

// Writes one event: an "event:" line, a "data:" line and the blank line that ends it. The payload
// has to encode to a single line, as a line break inside it would end the data field early. The
// flush sends the event at once instead of leaving it in a buffer.
base::Status sendSSE(net::ResponseWriter& w, std::string_view event, const base::Json& payload) {
  std::string frame = "event: " + std::string(event) + "\n";
  frame += "data: " + base::EncodeJSON(payload) + "\n\n";
  if (auto st = w.Write(frame); !st) return st;
  return w.Flush();
}

// Turns the engine's chat chunks into Responses events in three stages: response.created, then
// deltas as chunks are read, then either the failure events or the closing events of the opened
// items. The caller has sent the status and headers already, so a failure in the engine's stream
// is told in events, and a returned error stands for a failed write to the client.
base::Status streamChatCompletionToResponse(net::ResponseWriter& w, net::BodyReader& upstream,
                                            const std::string& response_id, const std::string& model,
                                            const std::string& instructions,
                                            const std::map<std::string, std::string>& metadata) {
  const std::string item_id = RandomID("msg_");
  const std::string reasoning_id = RandomID("rs_");
  const std::int64_t created_at = NowUnix();
  // Stock clients rebuild the response from the events (the list of output
  // items, each item's list of content parts) and order them by sequence.
  std::int64_t sequence = 0;
  // Adds the type and the next number to the payload: response.created is 0, the event after it 1.
  // Events have to go through here and not straight to sendSSE, or the numbering would miss them.
  auto send = [&](const char* event, base::Json payload) {
    payload["type"] = event;
    payload["sequence_number"] = sequence++;
    return sendSSE(w, event, payload);
  };
  auto response_head = [&](const char* status) {
    return base::Json{{"id", response_id},
                      {"object", "response"},
                      {"status", status},
                      {"model", model},
                      {"created_at", created_at},
                      {"output", base::Json::array()}};
  };
  if (auto st = send("response.created", {{"response", response_head("in_progress")}}); !st) return st;

  // Items take their output index as they open: the reasoning with the
  // first thought, the message with the first thing said (or at the end,
  // when nothing was said and nothing called), each tool call with its first
  // delta. A turn of calls alone has no message, as stock agents expect of it.
  std::int64_t next_index = 0;
  // -1 means not opened. Once set, an index is final, since events sent to the client have already
  // named it.
  std::int64_t message_index = -1;
  std::int64_t reasoning_index = -1;
  auto open_message = [&]() -> base::Status {
    if (message_index >= 0) return {};
    message_index = next_index++;
    return send("response.output_item.added", {{"output_index", message_index},
                                               {"item",
                                                {{"id", item_id},
                                                 {"type", "message"},
                                                 {"role", "assistant"},
                                                 {"status", "in_progress"},
                                                 {"content", base::Json::array()}}}});
  };
  // Each item's one content part: the message's text, the reasoning's text.
  auto part_at = [](std::int64_t index, const std::string& id) {
    return base::Json{{"output_index", index}, {"content_index", 0}, {"item_id", id}};
  };
  auto text_part = [](const std::string& text) {
    return base::Json{{"type", "output_text"},
                      {"text", text},
                      {"annotations", base::Json::array()},
                      {"logprobs", base::Json::array()}};
  };
  auto reasoning_part = [](const std::string& text) { return base::Json{{"type", "reasoning_text"}, {"text", text}}; };
  // Announces the item and its content part together, because it is called with a thought in hand.
  // open_message announces the item alone: a message may turn out to have no text, and then it
  // gets no part.
  auto open_reasoning = [&]() -> base::Status {
    if (reasoning_index >= 0) return {};
    reasoning_index = next_index++;
    if (auto st = send("response.output_item.added", {{"output_index", reasoning_index},
                                                      {"item",
                                                       {{"id", reasoning_id},
                                                        {"type", "reasoning"},
                                                        {"status", "in_progress"},
                                                        {"summary", base::Json::array()},
                                                        {"content", base::Json::array()}}}});
        !st) {
      return st;
    }
    base::Json added = part_at(reasoning_index, reasoning_id);
    added["part"] = reasoning_part("");
    return send("response.content_part.added", std::move(added));
  };
  std::string reasoning;
  std::string text;
  base::Json usage;
  std::int64_t pieces = 0;  // deltas passed on, the output counted while the engine gave no usage
  // The tool calls in the order the engine began them; the engine numbers
  // them by "index" in its deltas.
  struct StreamedCall {
    // The call's place in the output list, which it shares with the reasoning and message items,
    // so it can differ from its place in calls: with reasoning at 0 the first call may have 1.
    std::int64_t output_index = 0;
    std::string item_id;
    std::string call_id;
    std::string name;
    std::string arguments;
  };
  std::vector<StreamedCall> calls;
  std::map<std::int64_t, std::size_t> call_at;  // the engine's index -> calls
  // Handles the calls of one delta. A call may arrive in pieces that share an index, the first
  // opening the item and later ones adding to its arguments: the piece {"x": followed by the piece
  // 1} under index 0 is kept as {"x":1}.
  auto stream_tool_calls = [&](const base::Json& delta) -> base::Status {
    auto list = delta.find("tool_calls");
    if (list == delta.end() || !list->is_array()) return {};
    for (std::size_t pos = 0; pos < list->size(); ++pos) {
      const base::Json& part = (*list)[pos];
      if (!part.is_object()) continue;
      // An entry without an index is matched by its position in this delta's list, so the first
      // one counts as call 0.
      const std::int64_t index = base::GetInt(part, "index").value_or(static_cast<std::int64_t>(pos));
      auto fn_it = part.find("function");
      static const base::Json kNoFunction = base::Json::object();
      const base::Json& fn = fn_it != part.end() && fn_it->is_object() ? *fn_it : kNoFunction;
      // The value offered is calls.size() before the push, which is where the new call will stand.
      // For a known index the map keeps its old value and is_new is false.
      auto [slot, is_new] = call_at.try_emplace(index, calls.size());
      // Good for this round of the loop only, since a later push_back may move the elements.
      StreamedCall* c = nullptr;
      if (is_new) {
        calls.push_back({.output_index = next_index++,
                         .item_id = RandomID("fc_"),
                         .call_id = TextMember(part, "id"),
                         .name = TextMember(fn, "name")});
        c = &calls.back();
        if (c->call_id.empty()) c->call_id = RandomID("call_");
        if (auto st = send("response.output_item.added", {{"output_index", c->output_index},
                                                          {"item",
                                                           {{"id", c->item_id},
                                                            {"type", "function_call"},
                                                            {"status", "in_progress"},
                                                            {"call_id", c->call_id},
                                                            {"name", c->name},
                                                            {"arguments", ""}}}});
            !st) {
          return st;
        }
      } else {
        c = &calls[slot->second];
        // A name that arrives late is kept for the closing events; response.output_item.added has
        // gone out with an empty one by then.
        if (c->name.empty()) c->name = TextMember(fn, "name");
      }
      const std::string piece = ArgumentsText(fn.value("arguments", base::Json()));
      if (piece.empty()) continue;
      c->arguments += piece;
      if (auto st = send("response.function_call_arguments.delta",
                         {{"output_index", c->output_index}, {"item_id", c->item_id}, {"delta", piece}});
          !st) {
        return st;
      }
    }
    return {};
  };
  net::SseReader reader(upstream, kMaxUpstreamLine - 1);
  StreamEnd end;
  std::optional<base::Error> read_error;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      // The error is kept and not returned, so that the client still gets the failure events
      // below.
      read_error = line.error();
      break;
    }
    if (!*line) break;  // the end
    // Blank lines and other fields carry no payload. The prefix has six characters, which
    // substr(6) cuts off.
    if (!base::HasPrefix(**line, "data: ")) continue;
    std::string_view payload = std::string_view(**line).substr(6);
    // end sees the payload before it is parsed, as a closing marker need not be JSON, and it is
    // asked after the loop whether the stream can be taken as whole.
    if (end.See(payload) != StreamEnd::Payload::kChunk) break;
    auto chunk = base::ParseJSON(payload);
    if (!chunk || !chunk->is_object()) continue;
    // The usage comes in a chunk of its own, with no choices.
    if (auto u = chunk->find("usage"); u != chunk->end() && u->is_object()) usage = *u;
    auto choices = chunk->find("choices");
    // This test has to stay below the reading of the usage, whose chunk has no choices and goes no
    // further than here.
    if (choices == chunk->end() || !choices->is_array() || choices->empty()) continue;
    const base::Json& first = (*choices)[0];
    if (!first.is_object()) continue;
    auto d = first.find("delta");
    if (d == first.end() || !d->is_object()) continue;
    const std::string thought = FirstText(*d, {"reasoning_content", "reasoning"});
    auto content = base::GetString(*d, "content");
    // A delta may carry an empty content beside its role or its calls; treating it as absent keeps
    // a turn of calls alone from opening a message.
    if (content && content->empty()) content.reset();
    // A failed write means the client left: reading on would only keep the
    // engine generating for nobody.
    if (!thought.empty()) {
      if (auto st = open_reasoning(); !st) return st;
      base::Json delta = part_at(reasoning_index, reasoning_id);
      delta["delta"] = thought;
      if (auto st = send("response.reasoning_text.delta", std::move(delta)); !st) return st;
      reasoning += thought;
      ++pieces;
    }
    if (content) {
      if (auto st = open_message(); !st) return st;
      // text is empty only before the first piece, as empty contents were dropped above, so the
      // part is announced once and just before its first delta.
      if (text.empty()) {
        base::Json added = part_at(message_index, item_id);
        added["part"] = text_part("");
        if (auto st = send("response.content_part.added", std::move(added)); !st) return st;
      }
      base::Json delta = part_at(message_index, item_id);
      delta["delta"] = *content;
      delta["logprobs"] = base::Json::array();
      if (auto st = send("response.output_text.delta", std::move(delta)); !st) return st;
      text += *content;
      ++pieces;
    }
    if (auto st = stream_tool_calls(*d); !st) return st;
    if (d->contains("tool_calls")) ++pieces;
  }

  // Weighs what end saw against the read error, if there was one; a value means that the stream
  // cannot be passed off as a whole answer.
  if (auto broken = end.Broken(read_error ? &*read_error : nullptr)) {
    // The answer is not whole, and a "response.completed" would present it
    // as whole: it fails, with what was counted of it.
    base::Json failed = response_head("failed");
    failed["error"] = {{"code", "server_error"}, {"message", BrokenStreamMessage(*broken)}};
    std::int64_t input_tokens = 0;
    // Without usage the number of deltas stands in: 12 pieces give 0 input, 12 output and 12 in
    // total. With usage, both counts come from the engine and pieces is not used.
    std::int64_t output_tokens = pieces;
    if (usage.is_object()) {
      input_tokens = base::GetInt(usage, "prompt_tokens").value_or(0);
      output_tokens = base::GetInt(usage, "completion_tokens").value_or(0);
    }
    failed["usage"] = {{"input_tokens", input_tokens},
                       {"output_tokens", output_tokens},
                       {"total_tokens", input_tokens + output_tokens}};
    if (auto st = send("response.failed", {{"response", std::move(failed)}}); !st) return st;
    // Stock clients raise their error on an "error" event, some reading its
    // members flat, some nested under "error".
    const std::string message = BrokenStreamMessage(*broken);
    return send("error", {{"code", "server_error"},
                          {"message", message},
                          {"param", nullptr},
                          {"error", {{"type", "server_error"}, {"code", "server_error"}, {"message", message}, {"param", nullptr}}}});
  }
  // A turn that streamed nothing, or a thought alone, still needs a message, so an empty one opens
  // here: after a thought at index 0 it gets index 1. If text has opened the message already, the
  // call does nothing.
  if (calls.empty()) {
    if (auto st = open_message(); !st) return st;
  }

  // The whole response, built as a whole answer is, from what was streamed,
  // its items in the order they opened and with the ids they streamed with.
  base::Json message = {{"role", "assistant"}, {"reasoning_content", reasoning}, {"content", text}};
  if (!calls.empty()) {
    base::Json tool_calls = base::Json::array();
    for (const StreamedCall& c : calls) {
      tool_calls.push_back(
          {{"id", c.call_id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message["tool_calls"] = std::move(tool_calls);
  }
  // The extra pair of braces matters: it makes choices an array with one object in it, where one
  // pair fewer would make it the object itself.
  base::Json completion = {{"choices", {{{"message", std::move(message)}}}}};
  if (usage.is_object()) completion["usage"] = usage;
  CreateResponseResponse answer =
      convertChatCompletionToResponse(response_id, created_at, model, completion, instructions, metadata);
  // One slot per opened item. The conversion gives reasoning, message, calls, but a call may have
  // opened before the text: then the call goes to slot 0 and the message to slot 1. Every slot
  // gets filled, because an item is opened under the same conditions as the conversion makes one.
  std::vector<ResponseOutputItem> output(static_cast<std::size_t>(next_index));
  std::size_t call = 0;
  for (ResponseOutputItem& item : answer.Output) {
    if (item.Type == "reasoning") {
      item.ID = reasoning_id;
      output[static_cast<std::size_t>(reasoning_index)] = std::move(item);
    } else if (item.Type == "message") {
      if (message_index < 0) continue;
      item.ID = item_id;
      output[static_cast<std::size_t>(message_index)] = std::move(item);
    } else if (call < calls.size()) {
      // Replaces the new id from the conversion with the one the item's events carried. call
      // counts along with calls, as both lists are in the same order.
      item.ID = calls[call].item_id;
      output[static_cast<std::size_t>(calls[call].output_index)] = std::move(item);
      ++call;
    }
  }
  answer.Output = std::move(output);

  // Closes the items by index: first the full text or arguments, then the content part if there is
  // one, then the item itself. The deltas were pieces, while these events carry the whole values.
  for (std::int64_t at = 0; at < next_index; ++at) {
    const ResponseOutputItem& item = answer.Output[static_cast<std::size_t>(at)];
    if (at == reasoning_index) {
      base::Json done = part_at(at, reasoning_id);
      done["text"] = reasoning;
      if (auto st = send("response.reasoning_text.done", std::move(done)); !st) return st;
      base::Json part_done = part_at(at, reasoning_id);
      part_done["part"] = reasoning_part(reasoning);
      if (auto st = send("response.content_part.done", std::move(part_done)); !st) return st;
    } else if (at == message_index) {
      // A message without text never announced a part, so there is none to finish, and only
      // response.output_item.done follows.
      if (!text.empty()) {
        base::Json done = part_at(at, item_id);
        done["text"] = text;
        done["logprobs"] = base::Json::array();
        if (auto st = send("response.output_text.done", std::move(done)); !st) return st;
        base::Json part_done = part_at(at, item_id);
        part_done["part"] = text_part(text);
        if (auto st = send("response.content_part.done", std::move(part_done)); !st) return st;
      }
    } else {
      if (auto st = send("response.function_call_arguments.done", {{"output_index", at},
                                                                   {"item_id", item.ID},
                                                                   {"name", item.Name},
                                                                   {"arguments", item.Arguments.value_or("")}});
          !st) {
        return st;
      }
    }
    if (auto st = send("response.output_item.done",
                       {{"output_index", at}, {"item", base::Json(ResponseOutputItemJSON(item))}});
        !st) {
      return st;
    }
  }
  // "response.completed" is the last event: stock clients end their stream
  // there, and some refuse anything after it.
  return send("response.completed", {{"response", base::Json(CreateResponseResponseJSON(answer))}});
}

// Decodes the request, gathers the conversation's history, builds a chat request and runs it,
// streamed or whole. Failures found before the engine is asked get their own status and code; a
// refusal from the chat road is passed on with the status and body it came with.
void ResponsesRoutes::CreateResponse(net::ResponseWriter& w, net::Request& r) {
  std::optional<std::string> raw = readRequestBody(w, r);
  if (!raw) return;
  auto req = decodeCreateResponseRequest(*raw);
  raw.reset();
  if (!req) {
    return WriteResponsesError(w, 400, "Invalid request: " + req.error().message(), kInvalidRequestError,
                               "invalid_request");
  }
  // Fixed before the model runs, so created_at is the time of the request, and the stream's first
  // and last events carry the same id.
  const std::string response_id = RandomID("resp_");
  const std::int64_t created_at = NowUnix();

  // The route is open to every local account, but a stored conversation is
  // its owner's: another account may not read it into a model or add to it.
  if (req->Conversation && !net::PeerIsOwner(r)) {
    logger::ProcessLogger()->Warn("a response in a stored conversation refused to another account",
                                  {{"peer", r.remote_addr}});
    return WriteResponsesError(w, 403, std::string(net::kOwnerOnlyMessage), kInvalidRequestError, "forbidden");
  }
  std::vector<ConversationItem> history;
  if (req->Conversation) {
    // A conversation that cannot be read is logged and the request goes on without history.
    auto conv = parts_.conversations->Get(req->Conversation->ID);
    if (conv) {
      history = std::move(conv->Items);
    } else {
      logger::ProcessLogger()->Warn("Failed to get conversation items",
                                    {{"conversation_id", req->Conversation->ID}, {"error", conv.error().message()}});
    }
  }
  std::size_t leading = 0;
  auto messages = convertInputToMessages(req->Input, req->Instructions, history, &leading);
  if (!messages) {
    return WriteResponsesError(w, 400, "Invalid input: " + messages.error().message(), kInvalidRequestError,
                               "invalid_input");
  }
  std::string body = buildResponseChatBody(*req, *messages);

  if (req->Stream && *req->Stream) {
    ChatStreamResult out = parts_.stream_chat(r.ctx, std::move(body));
    // Headers have not been sent yet, so a refusal can still go out as an ordinary answer with its
    // own status. After WriteHeader(200) a failure can only be told inside the stream.
    if (!out.stream) return net::WriteBody(w, out.status, "application/json", out.error_body);
    w.Headers().Set("Content-Type", "text/event-stream");
    w.Headers().Set("Cache-Control", "no-cache");
    w.Headers().Set("Connection", "keep-alive");
    w.WriteHeader(200);
    // A client that left is no fault to report: the stream just ends.
    (void)streamChatCompletionToResponse(w, *out.stream, response_id, req->Model, req->Instructions, req->Metadata);
    (void)out.stream->Close();
    return;
  }

  ChatForwardResult out = parts_.forward_chat(r.ctx, std::move(body));
  if (!net::Is2xx(out.status)) return net::WriteBody(w, out.status, "application/json", out.body);
  auto completion = base::ParseJSON(out.body);
  // Valid JSON of another type is made into an error too, since the conversion looks members up in
  // an object; one branch then answers both cases.
  if (completion && !completion->is_object()) {
    completion = base::Err("want object, got {}", base::record_detail::TypeName(*completion));
  }
  if (!completion) {
    return WriteResponsesError(w, 500, "Failed to parse response: " + completion.error().message(), kServerError,
                               "parse_error");
  }
  CreateResponseResponse answer =
      convertChatCompletionToResponse(response_id, created_at, req->Model, *completion, req->Instructions, req->Metadata);
  if (req->Conversation && !req->Conversation->ID.empty()) {
    // Only this turn's own input is appended: the replayed history and the
    // instructions are in the conversation or the request already. (A call
    // item that joined the history's last assistant message is left out with
    // it, as only the user's messages are kept.)
    std::vector<base::Json> input_messages(std::make_move_iterator(messages->begin() + leading),
                                           std::make_move_iterator(messages->end()));
    // The task may run after this call has returned, so it owns its data: the input messages are
    // moved in, while the id and the answer are copied, the answer because it is still written to
    // the client below. The ResponsesRoutes object must outlive the task.
    parts_.run_in_background([this, id = req->Conversation->ID, user = std::move(input_messages), answer] {
      saveToConversation(id, user, answer);
    });
  }
  WriteAnswer(w, 200, CreateResponseResponseJSON(answer));
}

// Adds the turn to the conversation, the input first and the answer after it, which is the order
// convertInputToMessages replays. It has no caller to report to, so a failed write is logged and
// the next item is tried.
void ResponsesRoutes::saveToConversation(const std::string& conversation_id,
                                             const std::vector<base::Json>& user_messages,
                                             const CreateResponseResponse& answer) {
  // The calls the conversation holds already: a client that answers one
  // hands the call back beside its output.
  std::set<std::string> held_calls;
  if (auto conv = parts_.conversations->Get(conversation_id)) {
    for (const ConversationItem& item : conv->Items) {
      if (item.Type == "function_call") held_calls.insert(item.CallID);
    }
  }
  for (const base::Json& m : user_messages) {
    const std::string role = base::GetString(m, "role").value_or("");
    // AppendInputItem put the calls inside assistant messages; here each becomes an item of its
    // own again, which the replay joins back into one message.
    if (auto calls = m.find("tool_calls"); role == "assistant" && calls != m.end() && calls->is_array()) {
      for (const base::Json& call : *calls) {
        const std::string call_id = TextMember(call, "id");
        // insert reports false for a call held already, and also for one repeated in this input.
        // With "a" held, an input with "a" and "b" adds only "b".
        if (!held_calls.insert(call_id).second) continue;
        const base::Json fn = call.value("function", base::Json::object());
        ConversationItem item{.ID = RandomID("fc_"),
                              .Type = "function_call",
                              .CallID = call_id,
                              .Name = TextMember(fn, "name"),
                              .Arguments = TextMember(fn, "arguments"),
                              .CreatedAt = NowUnix()};
        if (auto st = parts_.conversations->AddItems(conversation_id, {item}); !st) {
          logger::ProcessLogger()->Error("Failed to save user message to conversation",
                                         {{"conversation_id", conversation_id}, {"error", st.error().message()}});
        }
      }
      continue;
    }
    ConversationItem item{.ID = RandomID("item_"), .CreatedAt = NowUnix()};
    if (role == "tool") {
      // A tool's answer to a call of an earlier turn, which the next turn's
      // model must see beside that call.
      item.Type = "function_call_output";
      item.CallID = TextMember(m, "tool_call_id");
      item.Output = TextMember(m, "content");
    } else {
      auto content = base::GetString(m, "content");
      // Only user messages whose content is one text are kept; content still in parts, with an
      // image for example, and other roles are passed over.
      if (role != "user" || !content) continue;
      item.Type = "message";
      item.Role = "user";
      item.Content = {{.Type = "input_text", .Text = *content}};
    }
    if (auto st = parts_.conversations->AddItems(conversation_id, {item}); !st) {
      logger::ProcessLogger()->Error("Failed to save user message to conversation",
                                     {{"conversation_id", conversation_id}, {"error", st.error().message()}});
    }
  }
  for (const ResponseOutputItem& out : answer.Output) {
    // The model's thinking is not replayed: the chat has no place for it.
    if (out.Type != "message" && out.Type != "function_call") continue;
    // The id is the one the client was shown, so the stored item and the answer can be matched.
    // CallID is what a later function_call_output refers to.
    ConversationItem item{.ID = out.ID,
                          .Type = out.Type,
                          .Role = out.Role,
                          .Content = out.Content,
                          .CallID = out.CallID,
                          .Name = out.Name,
                          .Arguments = out.Arguments.value_or(""),
                          .CreatedAt = NowUnix()};
    if (auto st = parts_.conversations->AddItems(conversation_id, {item}); !st) {
      logger::ProcessLogger()->Error("Failed to save assistant message to conversation",
                                     {{"conversation_id", conversation_id}, {"error", st.error().message()}});
    }
  }
}

void ResponsesRoutes::ListResponses(net::ResponseWriter& w, net::Request& r) {
  int limit = ParseLimit(r.Query("limit"));
  // ParseLimit gives 0 for an absent, unreadable or non-positive limit, so 0 stands for the
  // default; the largest page is 100.
  if (limit == 0) limit = 20;
  const std::string after(base::TrimSpace(r.Query("after")));
  auto page = parts_.responses->List(limit, after);
  if (!page) {
    return WriteResponsesError(w, 500, "Failed to list responses: " + page.error().message(), kServerError,
                               "list_error");
  }
  base::OrderedJson data = base::OrderedJson::array();
  for (const StoredResponse& rec : page->records) data.push_back(StoredResponseJSON(rec));
  base::OrderedJson out = base::OrderedJson::object();
  out["object"] = "list";
  out["data"] = page->null_data ? base::OrderedJson() : data;
  out["has_more"] = page->has_more;
  // An empty page has no first or last record, and front() or back() on an empty list would be
  // undefined, so both ids are left out.
  if (!page->records.empty()) {
    out["first_id"] = page->records.front().ID;
    out["last_id"] = page->records.back().ID;
  }
  WriteAnswer(w, 200, out);
}

void ResponsesRoutes::GetResponse(net::ResponseWriter& w, net::Request& r) {
  const std::string id(base::TrimSpace(r.Param("id")));
  if (id.empty()) return WriteResponsesError(w, 400, "Response ID is required", kInvalidRequestError, "invalid_id");
  auto rec = parts_.responses->Get(id);
  if (!rec) {
    // The store's message text separates a missing response from a failed read, so its wording
    // must keep "not found" for the 404 to work.
    if (rec.error().message().find("not found") != std::string::npos) {
      return WriteResponsesError(w, 404, "Response not found: " + id, kInvalidRequestError, "response_not_found");
    }
    return WriteResponsesError(w, 500, "Failed to get response: " + rec.error().message(), kServerError, "get_error");
  }
  WriteAnswer(w, 200, StoredResponseJSON(*rec));
}

void ResponsesRoutes::DeleteResponse(net::ResponseWriter& w, net::Request& r) {
  const std::string id(base::TrimSpace(r.Param("id")));
  if (id.empty()) return WriteResponsesError(w, 400, "Response ID is required", kInvalidRequestError, "invalid_id");
  // The same text match as in GetResponse, so a change to one belongs in the other.
  if (auto st = parts_.responses->Delete(id); !st) {
    if (st.error().message().find("not found") != std::string::npos) {
      return WriteResponsesError(w, 404, "Response not found: " + id, kInvalidRequestError, "response_not_found");
    }
    return WriteResponsesError(w, 500, "Failed to delete response: " + st.error().message(), kServerError,
                               "delete_error");
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["id"] = id;
  out["object"] = "response.deleted";
  out["deleted"] = true;
  WriteAnswer(w, 200, out);
}

// Keeps a chat completion body in the response store. The caller gets no result: an unreadable
// body or a failed save is logged and the call just ends, so the client's answer cannot depend on
// it.
void ResponsesRoutes::storeCompletionResponse(const std::string& body,
                                                  const std::optional<std::map<std::string, std::string>>& metadata) {
  auto rec = DecodeStoredResponse(body);
  if (!rec) {
    logger::ProcessLogger()->Warn("Failed to unmarshal chat completion response for storage",
                                  {{"error", rec.error().message()}});
    return;
  }
  // Given metadata replaces the body's own as a whole, even with an empty map; without any, the
  // body's stays.
  if (metadata) rec->Metadata = *metadata;
  if (rec->Object.empty()) rec->Object = "chat.completion";
  rec->StoredAt = base::Time::Now();
  // Copied out first, because the record is moved into Save and the log lines below still need the
  // id.
  const std::string id = rec->ID;
  if (auto st = parts_.responses->Save(std::move(*rec)); !st) {
    logger::ProcessLogger()->Error("Failed to store chat completion response",
                                   {{"id", id}, {"error", st.error().message()}});
    return;
  }
  logger::ProcessLogger()->Info("Successfully stored chat completion response", {{"id", id}});
}

}  // namespace brindell::api::openai
