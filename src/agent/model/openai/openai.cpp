/*
 * Turns a Request into a chat-completions HTTP call and the reply into Response records.
 * GenerateContent encodes the body, sends it and takes one of three paths: a status outside 2xx
 * becomes one error record, an unstreamed answer is parsed into one record, and a streamed answer
 * is read by ReadStream on the stream's producer thread. ReadStream passes the deltas on while
 * StreamAcc merges them, then closes with the merged record or an error. Encoded tool entries are
 * kept between calls in ToolTexts, under its mutex, while the rest of the body is built anew for
 * each request.
 */
#include "agent/model/openai/openai.h"

#include "base/crypto.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/sse.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <unordered_map>

namespace brindell::agent::model::openai {

using base::Json;

namespace {

// A string member's value, the JSON text of any other value, "" when absent or null.
std::string Text(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  // Dumping other values lets tool arguments sent as an object, {"a":1}, arrive as the same JSON
  // text that a string member would have held.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The pointer leads into obj and is good only while obj lives unchanged. A member holding JSON
// null counts as found, which is why callers test is_null, is_object or is_array themselves.
const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// For example, mime "image/png" and the bytes "hi" give "data:image/png;base64,aGk=".
std::string DataURL(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, base::Base64Encode(bytes));
}

// Both the type and its payload must be there: a part marked as text but without text falls
// through to nullopt, and MessageJSON leaves it out.
std::optional<Json> PartJSON(const ContentPart& p) {
  if (p.type == kPartText && p.text) return Json{{"type", "text"}, {"text", *p.text}};
  if (p.type == kPartImage && p.image) {
    const Image& i = *p.image;
    // A URL wins over raw bytes. Bytes without a format are labelled png; with format "jpeg" the
    // result starts "data:image/jpeg;base64,".
    std::string url = !i.url.empty() ? i.url : DataURL("image/" + (i.format.empty() ? "png" : i.format), i.data);
    Json image{{"url", url}};
    if (!i.detail.empty()) image["detail"] = i.detail;
    return Json{{"type", "image_url"}, {"image_url", image}};
  }
  if (p.type == kPartAudio && p.audio) {
    return Json{{"type", "input_audio"},
                {"input_audio", {{"data", base::Base64Encode(p.audio->data)}, {"format", p.audio->format}}}};
  }
  if (p.type == kPartFile && p.file) {
    const File& f = *p.file;
    Json file = Json::object();
    if (!f.name.empty()) file["filename"] = f.name;
    if (!f.file_id.empty()) file["file_id"] = f.file_id;
    // Raw bytes win over a URL, and both travel in the same file_data member; a file known just by
    // its file_id gets neither.
    if (!f.data.empty()) {
      file["file_data"] = DataURL(f.mime_type.empty() ? "application/octet-stream" : f.mime_type, f.data);
    } else if (!f.url.empty()) {
      file["file_data"] = f.url;
    }
    return Json{{"type", "file"}, {"file", file}};
  }
  return std::nullopt;  // kinds the wire format has no place for
}

// Content is a plain string unless the message has parts, when it becomes a list with the
// message's own text first. Reasoning text, tool_name and the index and extra_fields of tool calls
// stay out of what is sent.
Json MessageJSON(const Message& m) {
  Json j{{"role", m.role}};
  if (m.content_parts.empty()) {
    j["content"] = m.content;
  } else {
    Json parts = Json::array();
    if (!m.content.empty()) parts.push_back({{"type", "text"}, {"text", m.content}});
    for (const auto& p : m.content_parts) {
      if (auto pj = PartJSON(p)) parts.push_back(std::move(*pj));
    }
    j["content"] = std::move(parts);
  }
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) {
      calls.push_back({{"id", c.id},
                       {"type", c.type.empty() ? "function" : c.type},
                       {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
    }
    j["tool_calls"] = std::move(calls);
  }
  if (m.role == kRoleTool) j["tool_call_id"] = m.tool_id;
  return j;
}

Usage ParseUsage(const Json& u) {
  Usage out;
  out.prompt_tokens = base::GetInt(u, "prompt_tokens").value_or(0);
  out.completion_tokens = base::GetInt(u, "completion_tokens").value_or(0);
  // A server that leaves the total out gets the sum: 12 prompt and 5 completion tokens give 17.
  out.total_tokens = base::GetInt(u, "total_tokens").value_or(out.prompt_tokens + out.completion_tokens);
  if (const Json* d = Find(u, "prompt_tokens_details")) {
    out.prompt_tokens_details.cached_tokens = base::GetInt(*d, "cached_tokens").value_or(0);
  }
  if (const Json* d = Find(u, "completion_tokens_details")) {
    out.completion_tokens_details.reasoning_tokens = base::GetInt(*d, "reasoning_tokens").value_or(0);
  }
  return out;
}

// Servers use either member name; "reasoning" is read only when "reasoning_content" is absent or
// empty.
std::string Reasoning(const Json& m) {
  std::string r = Text(m, "reasoning_content");
  return r.empty() ? Text(m, "reasoning") : r;
}

// A tool call, or a delta of one: the known members and whatever else the server sent.
ToolCall ParseToolCall(const Json& el) {
  ToolCall c;
  c.id = Text(el, "id");
  c.type = Text(el, "type");
  // Left unset when the server sends no index, so that MergeTools can tell and fall back to the
  // position in the list.
  if (auto i = base::GetInt(el, "index")) c.index = i;
  if (const Json* f = Find(el, "function")) c.function = {.name = Text(*f, "name"), .arguments = Text(*f, "arguments")};
  for (auto it = el.begin(); el.is_object() && it != el.end(); ++it) {
    if (it.key() == "id" || it.key() == "type" || it.key() == "index" || it.key() == "function") continue;
    // extra_fields starts as null and becomes an object with the first write, so a call without
    // additional members keeps null.
    c.extra_fields[it.key()] = it.value();
  }
  return c;
}

std::vector<ToolCall> ParseToolCalls(const Json* member) {
  std::vector<ToolCall> out;
  if (member == nullptr || !member->is_array()) return out;
  for (const auto& el : *member) out.push_back(ParseToolCall(el));
  return out;
}

// Sets done and leaves choices empty, so a reader has to look at error before it reaches for a
// choice.
Response ErrorRecord(std::string message, std::string_view type, std::optional<std::string> code = std::nullopt) {
  Response r;
  r.error = ResponseError{.message = std::move(message), .type = std::string(type), .code = std::move(code)};
  r.timestamp = std::chrono::system_clock::now();
  r.done = true;
  return r;
}

ResponseStream OneRecord(Response r) {
  std::vector<Response> one;
  // Moved in with push_back because a braced initializer list would copy the record.
  one.push_back(std::move(r));
  return ResponseStream::Of(std::move(one));
}

// The message is picked in three steps: the body's "error" (a string, or an object's "message"),
// else the first 512 bytes of the body, else the status. An empty body with status 503 gives "http
// 503". The status also becomes the record's code.
Response APIError(std::string_view body, int status) {
  std::string message;
  if (auto doc = base::ParseJSON(body)) {
    if (const Json* e = Find(*doc, "error")) message = e->is_string() ? e->get<std::string>() : Text(*e, "message");
  }
  if (message.empty()) message = std::string(base::TruncateBytes(body, 512));
  if (message.empty()) message = fmt::format("http {}", status);
  return ErrorRecord(std::move(message), kErrorTypeAPI, std::to_string(status));
}

Response WholeAnswer(const Json& doc) {
  Response r;
  r.id = Text(doc, "id");
  r.object = std::string(kObjectChatCompletion);
  r.model = Text(doc, "model");
  r.created = base::GetInt(doc, "created").value_or(0);
  r.timestamp = std::chrono::system_clock::now();
  if (const Json* choices = Find(doc, "choices"); choices && choices->is_array()) {
    for (const auto& cj : *choices) {
      Choice c;
      c.index = static_cast<int>(base::GetInt(cj, "index").value_or(0));
      // A lasting null to refer to when the choice has no message, so m can be a reference without
      // copying; Text and Find then yield empty values.
      static const Json kNull;
      const Json* mj = Find(cj, "message");
      const Json& m = mj ? *mj : kNull;
      c.message.role = std::string(kRoleAssistant);
      c.message.content = Text(m, "content");
      c.message.reasoning_content = Reasoning(m);
      c.message.tool_calls = ParseToolCalls(Find(m, "tool_calls"));
      if (std::string f = Text(cj, "finish_reason"); !f.empty()) c.finish_reason = f;
      r.choices.push_back(std::move(c));
    }
  }
  if (const Json* u = Find(doc, "usage"); u && u->is_object()) r.usage = ParseUsage(*u);
  // A first choice with tool calls leaves done false, as the caller must run the tools and ask
  // again. An answer without choices counts as done.
  r.done = r.choices.empty() || r.choices[0].message.tool_calls.empty();
  return r;
}

// The merge of one streamed answer: text, reasoning and tool-call deltas by index.
struct StreamAcc {
  std::string id, model, content, reasoning, finish_reason;
  std::int64_t created = 0;
  // Ordered by index, so Final lists the calls in index order however their deltas were
  // interleaved.
  std::map<std::int64_t, ToolCall> tools;
  std::optional<Usage> usage;
  // Set by the first chunk that parses as JSON and carries no error, even if it has no choices.
  bool any = false;
  bool saw_done = false;

  // Id, type and name are replaced by the latest non-empty value, while arguments are appended.
  // Two deltas for index 0 with arguments {"a" and :1} end up as one call with {"a":1}.
  void MergeTools(const std::vector<ToolCall>& deltas) {
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      const ToolCall& d = deltas[i];
      // A delta without an index takes its position in this chunk's list, so a lone call sent
      // without one lands on 0 each time.
      ToolCall& acc = tools[d.index.value_or(static_cast<std::int64_t>(i))];
      if (!d.id.empty()) acc.id = d.id;
      if (!d.type.empty()) acc.type = d.type;
      if (!d.function.name.empty()) acc.function.name = d.function.name;
      acc.function.arguments += d.function.arguments;
      if (d.extra_fields.is_object()) {
        for (auto it = d.extra_fields.begin(); it != d.extra_fields.end(); ++it) acc.extra_fields[it.key()] = it.value();
      }
    }
  }

  // Builds the closing record from everything merged so far; the text goes in message, where the
  // partial records use delta.
  Response Final() const {
    Response r;
    r.id = id;
    r.object = std::string(kObjectChatCompletion);
    r.model = model;
    r.created = created;
    r.timestamp = std::chrono::system_clock::now();
    Choice c;
    c.message.role = std::string(kRoleAssistant);
    c.message.content = content;
    c.message.reasoning_content = reasoning;
    for (const auto& [index, call] : tools) {
      ToolCall t = call;
      t.index = index;
      if (t.type.empty()) t.type = "function";
      // A later "tool" message names its call by id, so a call the server left without one gets an
      // id from its index, such as "call_0".
      if (t.id.empty()) t.id = fmt::format("call_{}", index);
      c.message.tool_calls.push_back(std::move(t));
    }
    // The server's reason wins. The fallback serves a stream that closed with the end marker but
    // never gave a reason.
    c.finish_reason = !finish_reason.empty() ? finish_reason : c.message.tool_calls.empty() ? "stop" : "tool_calls";
    r.done = c.message.tool_calls.empty();
    r.choices.push_back(std::move(c));
    r.usage = usage;
    return r;
  }
};

// Ends a stream with an error record; once ctx has ended only a free place takes it.
void SendError(const base::Context& ctx, ResponseStream::Sender& out, Response r) {
  // Send gives up once its context has ended, so waiting for room would lose the record that tells
  // the reader why the stream stopped.
  if (ctx.Done()) {
    out.TrySend(std::move(r));
  } else {
    out.Send(ctx, std::move(r));
  }
}

// Reads events until the end marker, the end of the body or a failure. The last record is either
// one error or the merged answer; if the reader has gone while ctx still runs, it returns without
// sending more.
void ReadStream(const base::Context& ctx, net::ClientResponse& response, ResponseStream::Sender& out) {
  StreamAcc st;
  net::SseReader reader(response.Body());
  while (true) {
    auto ev = reader.Next();
    if (!ev) {
      // When ctx has ended, the failed read is likely just its consequence, so the reason ctx
      // gives is reported instead.
      std::string why = ctx.Done() ? ctx.Err().error().message() : ev.error().message();
      SendError(ctx, out, ErrorRecord(std::move(why), kErrorTypeStream));
      return;
    }
    if (!*ev) break;
    if ((*ev)->done) {
      st.saw_done = true;
      break;
    }
    if ((*ev)->data.empty()) continue;
    auto doc = base::ParseJSON((*ev)->data);
    if (!doc) continue;
    const Json& chunk = *doc;
    // A server can fail after the stream has begun. The error ends the answer with no merged
    // record; an error without a message is shown as its JSON text, and a null "error" member is
    // ignored.
    if (const Json* e = Find(chunk, "error"); e && !e->is_null()) {
      std::string message = e->is_string() ? e->get<std::string>() : Text(*e, "message");
      SendError(ctx, out, ErrorRecord(message.empty() ? e->dump() : message, kErrorTypeAPI));
      return;
    }
    st.any = true;
    // The last id, model and creation time seen are kept, so a chunk that omits them still yields
    // a part that carries them.
    if (std::string id = Text(chunk, "id"); !id.empty()) st.id = id;
    if (std::string m = Text(chunk, "model"); !m.empty()) st.model = m;
    if (auto c = base::GetInt(chunk, "created")) st.created = *c;
    // Must come before the test on choices: with include_usage the server reports usage in a
    // closing chunk whose choices list is empty, and the continue below would skip it.
    if (const Json* u = Find(chunk, "usage"); u && u->is_object()) st.usage = ParseUsage(*u);
    const Json* choices = Find(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) continue;
    // Streaming follows the first listed choice alone, unlike WholeAnswer, which keeps every
    // choice.
    const Json& cj = (*choices)[0];
    static const Json kNull;
    const Json* dj = Find(cj, "delta");
    const Json& delta = dj ? *dj : kNull;
    Response part;
    part.id = st.id;
    part.object = std::string(kObjectChatCompletionChunk);
    part.model = st.model;
    part.created = st.created;
    part.timestamp = std::chrono::system_clock::now();
    part.is_partial = true;
    Choice c;
    c.delta.role = std::string(kRoleAssistant);
    c.delta.content = Text(delta, "content");
    c.delta.reasoning_content = Reasoning(delta);
    c.delta.tool_calls = ParseToolCalls(Find(delta, "tool_calls"));
    if (std::string f = Text(cj, "finish_reason"); !f.empty()) {
      c.finish_reason = f;
      st.finish_reason = f;
    }
    st.content += c.delta.content;
    st.reasoning += c.delta.reasoning_content;
    st.MergeTools(c.delta.tool_calls);
    // Chunks that bring just a role, for instance, are not worth a record; what they hold has been
    // merged by now.
    if (c.delta.content.empty() && c.delta.reasoning_content.empty() && c.delta.tool_calls.empty() &&
        !c.finish_reason) {
      continue;
    }
    part.choices.push_back(std::move(c));
    if (!out.Send(ctx, std::move(part))) {
      // Send also fails when the reader is gone, and then nobody is left to be told; an error is
      // sent only if ctx ended.
      if (ctx.Done()) SendError(ctx, out, ErrorRecord(ctx.Err().error().message(), kErrorTypeStream));
      return;
    }
  }
  // The loop can also end normally after ctx has been cancelled, and such an answer must be
  // reported as cancelled, not as finished.
  if (ctx.Done()) {
    SendError(ctx, out, ErrorRecord(ctx.Err().error().message(), kErrorTypeStream));
    return;
  }
  // A body that stops without the end marker or a finish reason was cut
  // short: what came so far must not pass for the whole answer.
  if (!st.any || (!st.saw_done && st.finish_reason.empty())) {
    // Reached by an empty body, by an end marker with no chunk before it, and by chunks that stop
    // with neither marker nor finish reason. A finish reason without the marker is enough to pass.
    SendError(ctx, out, ErrorRecord("stream ended before the answer was complete", kErrorTypeStream));
    return;
  }
  out.Send(ctx, st.Final());
}

}  // namespace

// The encoded entries of the tools this client has sent, by the name the
// request listed each under. A tool's declaration is asked for on every call
// and compared with the one its text was made from, so a text is reused only
// for the same declaration, whichever tool object brought it (a tool set may
// hand out new objects for every run).
struct Model::ToolTexts {
  // The text is shared and const, so a request can go on using it after the lock is released, even
  // if another call replaces or clears the entry.
  struct Entry {
    ToolDeclaration declaration;
    std::shared_ptr<const std::string> text;
  };
  // Past this many names the texts are all made again.
  static constexpr std::size_t kMaxEntries = 512;

  std::mutex mu;  // guards entries
  std::unordered_map<std::string, Entry> entries;
};

namespace {

// Equal, and of the same JSON types throughout: 1 and 1.0 compare equal as
// values, but they are encoded differently.
bool SameJSON(const Json& a, const Json& b) {
  // Signed and unsigned integers are different types here too, so equal numbers may count as
  // different; that costs one more encoding and never a wrong text.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, so the first place where the keys differ settles it.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !SameJSON(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameJSON(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// What of a declaration the request body shows.
bool SameSentDeclaration(const ToolDeclaration& a, const ToolDeclaration& b) {
  // output_schema is not compared because ToolJSON does not write it. A member added there has to
  // be added here as well, or a stale text would be reused.
  return a.name == b.name && a.description == b.description && SameJSON(a.input_schema, b.input_schema);
}

// One entry of the body's "tools" list.
Json ToolJSON(const std::string& name, const ToolDeclaration& d) {
  // A tool without an input schema is declared as taking an object with no properties, so
  // "parameters" is never null.
  Json params = d.input_schema.is_null() ? Json{{"type", "object"}, {"properties", Json::object()}} : d.input_schema;
  return {{"type", "function"},
          {"function",
           {{"name", d.name.empty() ? name : d.name}, {"description", d.description}, {"parameters", std::move(params)}}}};
}

// Shared by the whole-body path and the piecewise path of EncodeRequestBody, so that both write
// values in the same way.
constexpr base::EncodeOptions kBodyEncoding{.escape_html = false};

}  // namespace

// tool_texts_ is set here for good, so the const EncodeRequestBody can lock and fill the cache
// through the pointer without a null test.
Model::Model(std::string name, Options options)
    : name_(std::move(name)), options_(std::move(options)), tool_texts_(std::make_shared<ToolTexts>()) {}

// Fills in the defaults before the options are stored; GenerateContent uses http_client without
// testing it and relies on this. A buffer size of 0 means 256 records.
std::shared_ptr<Model> New(std::string name, Options options) {
  if (!options.http_client) options.http_client = std::make_shared<net::Client>();
  if (options.channel_buffer_size == 0) options.channel_buffer_size = 256;
  return std::make_shared<Model>(std::move(name), std::move(options));
}

model::Info Model::Info() const { return {.name = name_, .context_window = 0}; }

namespace {

// The body without its tools and the request's extra fields.
Json BaseBody(const std::string& model, const Request& req) {
  const GenerationConfig& g = req.generation_config;
  Json body{{"model", model}, {"stream", g.stream}};
  Json messages = Json::array();
  for (const auto& m : req.messages) messages.push_back(MessageJSON(m));
  body["messages"] = std::move(messages);
  // Servers leave token counts out of a stream unless asked; ReadStream picks them up for the
  // final record.
  if (g.stream) body["stream_options"] = {{"include_usage", true}};
  // This and the settings below are written only when set, so that otherwise the server's own
  // defaults apply.
  if (g.max_tokens) body["max_tokens"] = *g.max_tokens;
  if (g.temperature) body["temperature"] = *g.temperature;
  if (g.top_p) body["top_p"] = *g.top_p;
  if (g.presence_penalty) body["presence_penalty"] = *g.presence_penalty;
  if (g.frequency_penalty) body["frequency_penalty"] = *g.frequency_penalty;
  if (!g.stop.empty()) body["stop"] = g.stop;
  if (g.reasoning_effort) body["reasoning_effort"] = *g.reasoning_effort;
  if (g.logprobs) body["logprobs"] = *g.logprobs;
  if (req.structured_output && req.structured_output->type == "json_schema" && req.structured_output->json_schema) {
    const JSONSchemaFormat& f = *req.structured_output->json_schema;
    body["response_format"] = {
        {"type", "json_schema"},
        {"json_schema", {{"name", f.name}, {"schema", f.schema}, {"strict", f.strict}, {"description", f.description}}}};
  }
  return body;
}

// Runs after the body is filled, so an extra field replaces a member of the same name: an extra
// "temperature" wins over the one in generation_config.
void MergeExtraFields(const Request& req, Json& body) {
  if (!req.extra_fields.is_object()) return;
  for (auto it = req.extra_fields.begin(); it != req.extra_fields.end(); ++it) body[it.key()] = it.value();
}

}  // namespace

Json Model::BuildRequestBody(const Request& req) const {
  Json body = BaseBody(name_, req);
  if (!req.tools.empty()) {
    Json tools = Json::array();
    for (const auto& [name, tool] : req.tools) {
      if (tool) tools.push_back(ToolJSON(name, tool->Declaration()));
    }
    body["tools"] = std::move(tools);
  }
  MergeExtraFields(req, body);
  return body;
}

// Gives the text of the body BuildRequestBody describes, but splices in cached tool texts instead
// of building and encoding each schema again. A change to how one of the two puts the body
// together belongs in the other too.
std::string Model::EncodeRequestBody(const Request& req) const {
  // An extra field of that name replaces the tools, which are then not sent.
  if (req.tools.empty() || (req.extra_fields.is_object() && req.extra_fields.contains("tools"))) {
    return base::EncodeJSON(BuildRequestBody(req), kBodyEncoding);
  }
  struct Listed {
    // Points at a key of req.tools, which outlives this list.
    const std::string* name;
    ToolDeclaration declaration;
    std::shared_ptr<const std::string> text;
  };
  std::vector<Listed> listed;
  listed.reserve(req.tools.size());
  // Asked outside the lock: a declaration is the tool's own code.
  for (const auto& [name, tool] : req.tools) {
    if (tool) listed.push_back({.name = &name, .declaration = tool->Declaration()});
  }
  // Holds pointers into listed, which must therefore not grow from here on.
  std::vector<Listed*> fresh;
  {
    std::lock_guard lock(tool_texts_->mu);
    for (Listed& l : listed) {
      auto it = tool_texts_->entries.find(*l.name);
      if (it != tool_texts_->entries.end() && SameSentDeclaration(it->second.declaration, l.declaration)) {
        l.text = it->second.text;
      } else {
        fresh.push_back(&l);
      }
    }
  }
  // Encoding runs outside the lock so that large schemas don't hold up other requests. Two
  // requests may make the same text at once; the later store simply replaces the earlier.
  for (Listed* l : fresh) {
    l->text = std::make_shared<const std::string>(base::EncodeJSON(ToolJSON(*l->name, l->declaration), kBodyEncoding));
  }
  if (!fresh.empty()) {
    std::lock_guard lock(tool_texts_->mu);
    auto& entries = tool_texts_->entries;
    // With 510 entries and 3 fresh texts, 513 passes the limit of 512: everything is dropped and
    // the 3 are stored. Requests that already took a text keep it through their shared_ptr.
    if (entries.size() + fresh.size() > ToolTexts::kMaxEntries) entries.clear();
    for (Listed* l : fresh) entries[*l->name] = {.declaration = l->declaration, .text = l->text};
  }
  std::string tools = "[";
  for (const Listed& l : listed) {
    if (tools.size() > 1) tools += ',';
    tools += *l.text;
  }
  tools += ']';

  // The members in the order the encoder writes them (by key), the tools
  // placed where their key falls.
  Json body = BaseBody(name_, req);
  // Cannot bring in a "tools" member, since that case returned at the top, so the key is written
  // just once.
  MergeExtraFields(req, body);
  std::string out;
  out.reserve(tools.size() + 4096);
  out += '{';
  bool placed = false;
  // The value must already be JSON text, while the key is encoded here because an extra field's
  // name may need escaping.
  auto member = [&out](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    out += base::EncodeJSON(Json(key), kBodyEncoding);
    out += ':';
    out += value;
  };
  for (auto it = body.begin(); it != body.end(); ++it) {
    // For example, "stream" sorts before "tools" and "top_p" after it, so the tools go in just
    // ahead of "top_p".
    if (!placed && std::string_view(it.key()) > "tools") {
      member("tools", tools);
      placed = true;
    }
    member(it.key(), base::EncodeJSON(it.value(), kBodyEncoding));
  }
  // No key sorted after "tools", as when top_p is unset and no extra field falls later.
  if (!placed) member("tools", tools);
  out += '}';
  return out;
}

base::Result<ResponseStream> Model::GenerateContent(const base::Context& ctx, const Request& req) {
  std::string base_url(base::TrimSpace(options_.base_url));
  if (base_url.empty()) return base::Err("openai: base url is required");
  while (base::HasSuffix(base_url, "/")) base_url.pop_back();
  net::ClientRequest http;
  http.method = "POST";
  // The base has lost its trailing slashes, so one ending in "/v1//" still gives a single slash
  // before chat_path.
  http.url = base_url + "/" + options_.chat_path;
  http.body = EncodeRequestBody(req);
  http.header.Set("Content-Type", "application/json");
  http.header.Set("Accept", req.generation_config.stream ? "text/event-stream" : "application/json");
  // A blank key sends no Authorization header at all, which suits servers that ask for none.
  if (std::string_view key = base::TrimSpace(options_.api_key); !key.empty()) {
    http.header.Set("Authorization", fmt::format("Bearer {}", key));
  }
  // The body is read under a context the stream's end cancels, so dropping
  // the stream also ends a read that waits on a silent server.
  auto [request_ctx, cancel_request] = base::WithCancel(ctx);
  auto sent = options_.http_client->Send(request_ctx, http);
  if (!sent) {
    // No stream takes over the request's context on this path, so it is ended here; the early
    // returns below do the same once the body is read.
    cancel_request();
    return tl::unexpected(sent.error());
  }
  // The producer is kept in a std::function, which needs a copyable callable, so the response is
  // held by a shared_ptr that the lambda can capture.
  std::shared_ptr<net::ClientResponse> response(std::move(*sent));
  if (response->status < 200 || response->status > 299) {
    auto bytes = response->ReadAll(1 << 20);
    cancel_request();
    // If reading the error body fails, the empty text makes APIError fall back to the status.
    return OneRecord(APIError(bytes.value_or(""), response->status));
  }
  if (!req.generation_config.stream) {
    auto bytes = response->ReadAll();
    cancel_request();
    if (!bytes) return OneRecord(ErrorRecord(bytes.error().message(), kErrorTypeStream));
    auto doc = base::ParseJSON(*bytes);
    if (!doc) return OneRecord(ErrorRecord(doc.error().message(), kErrorTypeStream));
    // Some servers report a failure under a 2xx status; the record's code is then that status,
    // such as "200".
    if (const Json* e = Find(*doc, "error"); e && !e->is_null()) return OneRecord(APIError(*bytes, response->status));
    return OneRecord(WholeAnswer(*doc));
  }
  return ResponseStream::Start(request_ctx, options_.channel_buffer_size,
                               [response, cancel_request = cancel_request](const base::Context& ctx,
                                                                           ResponseStream::Sender& out) {
                                 // This ctx is the producer's own, and ending it does not end
                                 // request_ctx, under which the body is read. The callback carries
                                 // the end over, so a blocked read returns and the thread can be
                                 // joined.
                                 std::uint64_t id = ctx.OnDone([cancel_request] { cancel_request(); });
                                 ReadStream(ctx, *response, out);
                                 ctx.RemoveCallback(id);
                                 // Must follow ReadStream: cancelled any earlier, a complete
                                 // answer would be reported as a cancelled one.
                                 cancel_request();
                               });
}

}  // namespace brindell::agent::model::openai
