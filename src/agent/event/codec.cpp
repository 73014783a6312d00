/*
 * Turns an event into one JSON object and back through pairs of functions, one pair per type: the
 * event calls down to its response, the response to its choices and usage, a choice to its
 * messages, and a message to its parts. Both halves of a pair share the key names, so a key
 * changed in one must change in the other. Writers mostly leave out empty members and readers fill
 * the gap with the empty value, which makes absent and empty the same. Members held in an optional
 * keep that difference.
 */
#include "agent/event/codec.h"

#include "base/crypto.h"

#include <nlohmann/json.hpp>

namespace brindell::agent::event {

namespace {

using base::Json;
using namespace agent::model;

std::int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Casts to the clock's own tick, which drops any finer part: with microsecond ticks, 1500 ns
// becomes 1 us. A value that came from Nanos on the same clock was a whole number of ticks, so it
// comes back exact.
std::chrono::system_clock::time_point FromNanos(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Sets only the members that hold something, so stored events stay small.
void Put(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::string Str(const Json& j, const char* key) { return base::GetString(j, key).value_or(""); }

// Raw bytes (images, audio, files) are kept as base64: JSON text would turn
// bytes that are no UTF-8 into U+FFFD.
std::string Bytes(const std::string& raw) { return base::Base64Encode(raw); }
// A missing member and text that cannot be decoded both give empty bytes; the caller cannot tell
// them apart.
std::string BytesOf(const Json& j, const char* key) { return base::Base64Decode(Str(j, key)).value_or(""); }

std::int64_t Int(const Json& j, const char* key) { return base::GetInt(j, key).value_or(0); }

// Treats an absent key and an explicit null alike. The pointer refers into j, so it holds only
// while j lives and is not changed.
const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

Json PartToJSON(const ContentPart& p) {
  Json j = {{"type", p.type}};
  // Tests that the optional is set, not that the text is non-empty, so a part with text "" comes
  // back with text "" and not with none.
  if (p.text) j["text"] = *p.text;
  if (p.image) j["image"] = {{"url", p.image->url}, {"data", Bytes(p.image->data)}, {"detail", p.image->detail},
                             {"format", p.image->format}};
  if (p.audio) j["audio"] = {{"data", Bytes(p.audio->data)}, {"format", p.audio->format}};
  if (p.file) j["file"] = {{"name", p.file->name}, {"url", p.file->url}, {"data", Bytes(p.file->data)},
                           {"file_id", p.file->file_id}, {"mime_type", p.file->mime_type}};
  return j;
}

// Each of text, image, audio and file is set only when its key is there. Type is read on its own
// and not checked against them.
ContentPart PartFromJSON(const Json& j) {
  ContentPart p;
  p.type = Str(j, "type");
  p.text = base::GetString(j, "text");
  if (const Json* i = Member(j, "image")) {
    p.image = Image{.url = Str(*i, "url"), .data = BytesOf(*i, "data"), .detail = Str(*i, "detail"),
                    .format = Str(*i, "format")};
  }
  if (const Json* a = Member(j, "audio")) p.audio = Audio{.data = BytesOf(*a, "data"), .format = Str(*a, "format")};
  if (const Json* f = Member(j, "file")) {
    p.file = File{.name = Str(*f, "name"), .url = Str(*f, "url"), .data = BytesOf(*f, "data"),
                  .file_id = Str(*f, "file_id"), .mime_type = Str(*f, "mime_type")};
  }
  return p;
}

Json MessageToJSON(const Message& m) {
  Json j = Json::object();
  Put(j, "role", m.role);
  Put(j, "content", m.content);
  // The list is left out when empty; the reader then leaves its vector empty, which gives the same
  // message.
  if (!m.content_parts.empty()) {
    Json parts = Json::array();
    for (const auto& p : m.content_parts) parts.push_back(PartToJSON(p));
    j["content_parts"] = std::move(parts);
  }
  Put(j, "tool_id", m.tool_id);
  Put(j, "tool_name", m.tool_name);
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) {
      // The function's name and arguments are lifted to the level of the call; MessageFromJSON
      // puts them back under function. Arguments stay a string of JSON text and are not parsed, so
      // their exact spelling is kept.
      Json cj = {{"type", c.type}, {"id", c.id}, {"name", c.function.name}, {"arguments", c.function.arguments}};
      // Index 0 is a real position and is written; only an unset index is left out.
      if (c.index) cj["index"] = *c.index;
      if (!c.extra_fields.is_null()) cj["extra_fields"] = c.extra_fields;
      calls.push_back(std::move(cj));
    }
    j["tool_calls"] = std::move(calls);
  }
  Put(j, "reasoning_content", m.reasoning_content);
  return j;
}

Message MessageFromJSON(const Json& j) {
  Message m;
  m.role = Str(j, "role");
  m.content = Str(j, "content");
  // A value that is no array is passed over, which leaves the list empty but keeps the rest of the
  // message.
  if (const Json* parts = Member(j, "content_parts"); parts && parts->is_array()) {
    for (const auto& p : *parts) m.content_parts.push_back(PartFromJSON(p));
  }
  m.tool_id = Str(j, "tool_id");
  m.tool_name = Str(j, "tool_name");
  if (const Json* calls = Member(j, "tool_calls"); calls && calls->is_array()) {
    for (const auto& c : *calls) {
      ToolCall tc;
      tc.type = Str(c, "type");
      tc.id = Str(c, "id");
      tc.function.name = Str(c, "name");
      tc.function.arguments = Str(c, "arguments");
      tc.index = base::GetInt(c, "index");
      if (const Json* extra = Member(c, "extra_fields")) tc.extra_fields = *extra;
      m.tool_calls.push_back(std::move(tc));
    }
  }
  m.reasoning_content = Str(j, "reasoning_content");
  return m;
}

Json UsageToJSON(const Usage& u) {
  // The counters of the two detail structs are stored flat beside the totals, and zeros are
  // written too. UsageFromJSON sorts them back into their structs.
  Json j = {{"prompt_tokens", u.prompt_tokens},
            {"completion_tokens", u.completion_tokens},
            {"total_tokens", u.total_tokens},
            {"cached_tokens", u.prompt_tokens_details.cached_tokens},
            {"cache_creation_tokens", u.prompt_tokens_details.cache_creation_tokens},
            {"cache_read_tokens", u.prompt_tokens_details.cache_read_tokens},
            {"reasoning_tokens", u.completion_tokens_details.reasoning_tokens}};
  // Timing gets its own object so that its presence can be stored: both durations at zero still
  // read back as a set timing_info.
  if (u.timing_info) {
    j["timing"] = {{"time_to_first_token_ns", u.timing_info->time_to_first_token.count()},
                   {"reasoning_duration_ns", u.timing_info->reasoning_duration.count()}};
  }
  return j;
}

Usage UsageFromJSON(const Json& j) {
  Usage u;
  u.prompt_tokens = Int(j, "prompt_tokens");
  u.completion_tokens = Int(j, "completion_tokens");
  u.total_tokens = Int(j, "total_tokens");
  u.prompt_tokens_details.cached_tokens = Int(j, "cached_tokens");
  u.prompt_tokens_details.cache_creation_tokens = Int(j, "cache_creation_tokens");
  u.prompt_tokens_details.cache_read_tokens = Int(j, "cache_read_tokens");
  u.completion_tokens_details.reasoning_tokens = Int(j, "reasoning_tokens");
  if (const Json* t = Member(j, "timing")) {
    u.timing_info = TimingInfo{.time_to_first_token = std::chrono::nanoseconds(Int(*t, "time_to_first_token_ns")),
                               .reasoning_duration = std::chrono::nanoseconds(Int(*t, "reasoning_duration_ns"))};
  }
  return u;
}

Json ResponseToJSON(const Response& r) {
  Json j = Json::object();
  Put(j, "id", r.id);
  Put(j, "object", r.object);
  // Zero can be left out because the reader turns a missing created into 0.
  if (r.created != 0) j["created"] = r.created;
  Put(j, "model", r.model);
  Json choices = Json::array();
  for (const auto& c : r.choices) {
    Json cj = {{"index", c.index}, {"message", MessageToJSON(c.message)}};
    // MessageToJSON gives {} for a message with nothing in it, so the delta of a whole answer
    // takes no space. The message itself is written even when it is {}.
    Json delta = MessageToJSON(c.delta);
    if (!delta.empty()) cj["delta"] = std::move(delta);
    if (c.finish_reason) cj["finish_reason"] = *c.finish_reason;
    choices.push_back(std::move(cj));
  }
  j["choices"] = std::move(choices);
  if (r.usage) j["usage"] = UsageToJSON(*r.usage);
  if (r.system_fingerprint) j["system_fingerprint"] = *r.system_fingerprint;
  if (r.error) {
    Json e = {{"message", r.error->message}, {"type", r.error->type}};
    if (r.error->code) e["code"] = *r.error->code;
    j["error"] = std::move(e);
  }
  j["timestamp_ns"] = Nanos(r.timestamp);
  // The flags are written only when true; the reader takes a missing flag as false.
  if (r.done) j["done"] = true;
  if (r.is_partial) j["is_partial"] = true;
  return j;
}

Response ResponseFromJSON(const Json& j) {
  Response r;
  r.id = Str(j, "id");
  r.object = Str(j, "object");
  r.created = Int(j, "created");
  r.model = Str(j, "model");
  if (const Json* choices = Member(j, "choices"); choices && choices->is_array()) {
    for (const auto& cj : *choices) {
      Choice c;
      c.index = static_cast<int>(Int(cj, "index"));
      if (const Json* m = Member(cj, "message")) c.message = MessageFromJSON(*m);
      if (const Json* d = Member(cj, "delta")) c.delta = MessageFromJSON(*d);
      c.finish_reason = base::GetString(cj, "finish_reason");
      r.choices.push_back(std::move(c));
    }
  }
  // Usage and error become set as soon as their key holds something other than null, even {},
  // which then reads as zeros or empty strings.
  if (const Json* u = Member(j, "usage")) r.usage = UsageFromJSON(*u);
  r.system_fingerprint = base::GetString(j, "system_fingerprint");
  if (const Json* e = Member(j, "error")) {
    r.error = ResponseError{.message = Str(*e, "message"), .type = Str(*e, "type"), .code = base::GetString(*e, "code")};
  }
  r.timestamp = FromNanos(Int(j, "timestamp_ns"));
  r.done = base::GetBool(j, "done").value_or(false);
  r.is_partial = base::GetBool(j, "is_partial").value_or(false);
  return r;
}

}  // namespace

// Only id and timestamp are written unconditionally; a bare event is therefore an object of two
// members.
Json EventToJSON(const Event& ev) {
  Json j = {{"id", ev.id}, {"timestamp_ns", Nanos(ev.timestamp)}};
  Put(j, "invocation_id", ev.invocation_id);
  Put(j, "author", ev.author);
  Put(j, "branch", ev.branch);
  Put(j, "filter_key", ev.filter_key);
  Put(j, "request_id", ev.request_id);
  Put(j, "parent_invocation_id", ev.parent_invocation_id);
  if (!ev.parent_metadata.empty()) j["parent_metadata"] = ev.parent_metadata;
  if (ev.response) j["response"] = ResponseToJSON(*ev.response);
  if (!ev.state_delta.empty()) j["state_delta"] = ev.state_delta;
  return j;
}

base::Result<Event> EventFromJSON(const Json& doc) {
  // The one check that fails the whole read. Below it, a missing member just leaves its field at
  // the empty value.
  if (!doc.is_object()) return base::Err("stored event is no JSON object");
  Event ev;
  ev.id = Str(doc, "id");
  ev.timestamp = FromNanos(Int(doc, "timestamp_ns"));
  ev.invocation_id = Str(doc, "invocation_id");
  ev.author = Str(doc, "author");
  ev.branch = Str(doc, "branch");
  ev.filter_key = Str(doc, "filter_key");
  ev.request_id = Str(doc, "request_id");
  ev.parent_invocation_id = Str(doc, "parent_invocation_id");
  // Both maps hold strings and are read the same way, so one loop serves them.
  for (const char* key : {"parent_metadata", "state_delta"}) {
    const Json* m = Member(doc, key);
    if (!m || !m->is_object()) continue;
    // The string_view makes this compare the characters; comparing the two const char pointers
    // would compare addresses.
    auto& out = std::string_view(key) == "parent_metadata" ? ev.parent_metadata : ev.state_delta;
    for (const auto& [k, v] : m->items()) {
      // Drops single entries that are no strings: {"a": "1", "b": 2} yields only a. Delta values
      // are JSON text held in a string, so a number is stored as "2".
      if (v.is_string()) out[k] = v.get<std::string>();
    }
  }
  if (const Json* r = Member(doc, "response")) ev.response = ResponseFromJSON(*r);
  return ev;
}

Json EncodeMessage(const Message& m) { return MessageToJSON(m); }

// There is no error to return here: an array, a string or null gives a message with nothing set.
Message DecodeMessage(const Json& doc) { return doc.is_object() ? MessageFromJSON(doc) : Message{}; }

}  // namespace brindell::agent::event
