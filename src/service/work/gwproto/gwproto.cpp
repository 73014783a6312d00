/*
 * Turns the gateway's wire records into JSON and back. Reading goes through Reader, which leaves a
 * field alone when its key is missing or null and stops at the first value of a wrong type with an
 * error that names its path. Writing builds ordered objects, so keys come out in the order of the
 * statements, and many empty or zero fields are left out. The Encode functions at the end turn
 * those objects into plain text, a response body or a server-sent event.
 */
#include "service/work/gwproto/gwproto.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace brindell::service::work::gwproto {

namespace {

// Leaving the key out is enough for an empty text, because Reader::Text treats a missing key as
// nothing to set.
void PutText(base::OrderedJson& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

// Takes raw bytes and writes them as base64; Reader::Bytes is the way back.
void PutBytes(base::OrderedJson& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = base::Base64Encode(v);
}

// Reads the fields of one JSON object, failing on the first value of a wrong type.
class Reader {
 public:
  // Keeps a reference to obj, which must outlive the reader. where is the path put in front of the
  // key in errors, such as content_parts[1].image.
  Reader(const base::Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // Run by the readers below before they look up a key, so a list or a bare number is reported
  // under its own path.
  base::Status Check() const {
    if (obj_.is_object()) return base::Ok();
    return base::Err("gwproto: {} is not an object", where_);
  }

  // A missing or null key is no error and leaves out as it was, so the record's default stands. A
  // required field therefore has to be checked by the caller.
  base::Status Text(const char* key, std::string& out) const {
    const base::Json* v = base::FindField(obj_, key);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_string()) return base::Err("gwproto: {}.{} is not a string", where_, key);
    out = v->get<std::string>();
    return base::Ok();
  }

  // Keeps absent and empty apart: no key or null leaves out without a value, while "" gives it an
  // empty string.
  base::Status Text(const char* key, std::optional<std::string>& out) const {
    if (const base::Json* v = base::FindField(obj_, key); v == nullptr || v->is_null()) return base::Ok();
    out.emplace();
    // The argument is a plain string now, so this picks the overload above and does not recurse.
    return Text(key, *out);
  }

  // Empty text counts as no data and leaves out unchanged. Otherwise out is set only after the
  // whole text has decoded.
  base::Status Bytes(const char* key, std::string& out) const {
    std::string text;
    // Returns in two cases with the same status: the error of a wrong type, or Ok when there is
    // nothing to decode.
    if (auto st = Text(key, text); !st || text.empty()) return st;
    auto decoded = DecodeStrictBase64(text);
    if (!decoded) return base::WrapErr(decoded.error(), "gwproto: {}.{}: {}", where_, key);
    out = std::move(*decoded);
    return base::Ok();
  }

  base::Status Number(const char* key, double& out) const {
    const base::Json* v = base::FindField(obj_, key);
    if (v == nullptr || v->is_null()) return base::Ok();
    auto n = base::NumberOf(*v);
    if (!n) return base::Err("gwproto: {}.{} is not a number", where_, key);
    out = *n;
    return base::Ok();
  }

  // The test is on how the number was written: 3 is accepted, while 3.0 is a floating-point value
  // in JSON and is refused, though it is whole.
  base::Status Int(const char* key, std::int64_t& out) const {
    const base::Json* v = base::FindField(obj_, key);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_number_integer() && !v->is_number_unsigned()) {
      return base::Err("gwproto: {}.{} is not an integer", where_, key);
    }
    auto n = base::IntOf(*v);
    out = *n;
    return base::Ok();
  }

  base::Status Bool(const char* key, bool& out) const {
    const base::Json* v = base::FindField(obj_, key);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_boolean()) return base::Err("gwproto: {}.{} is not a boolean", where_, key);
    out = v->get<bool>();
    return base::Ok();
  }

  // Empty text is treated like a missing key, so a time that was not set need not parse.
  base::Status Time(const char* key, base::Time& out) const {
    std::string text;
    if (auto st = Text(key, text); !st || text.empty()) return st;
    auto t = base::ParseRFC3339(text);
    if (!t) return base::WrapErr(t.error(), "gwproto: {}.{}: {}", where_, key);
    out = *t;
    return base::Ok();
  }

  // The object under key, when there is one.
  const base::Json* Object(const char* key) const {
    // Returns whatever non-null value is there, not only an object, so the caller must check its
    // type: through Check of a nested Reader, or is_array for the content parts.
    const base::Json* v = base::FindField(obj_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }

 private:
  const base::Json& obj_;
  std::string where_;
};

// Returns the error from the enclosing function, and fits both Status and Result since either can
// be made from tl::unexpected. The do-while makes it one statement, so it can follow an if or a
// for without braces.
#define GWPROTO_TRY(expr)                                            \
  do {                                                               \
    if (auto st_ = (expr); !st_) return tl::unexpected(st_.error()); \
  } while (false)

// An unknown or missing type is not an error here: the part comes back with its Type and no
// content, and the caller decides what to do with it.
base::Result<ContentPart> PartFromJSON(const base::Json& j, const std::string& where) {
  Reader r(j, where);
  GWPROTO_TRY(r.Check());
  ContentPart p;
  // Must be read first, since the type decides which of the keys below are looked at.
  GWPROTO_TRY(r.Text("type", p.Type));
  // Only the sub-record of the part's type is read: the others are ignored,
  // whatever they hold.
  const auto is = [&p](std::string_view a, std::string_view b = {}) { return p.Type == a || (!b.empty() && p.Type == b); };
  // The emptiness test on b inside is matters for a part without a type: its empty Type would
  // otherwise equal the default b and match a kind given with one name.
  if (is(kPartText)) GWPROTO_TRY(r.Text("text", p.Text));
  // An image part without an image record is accepted and leaves p.Image without a value.
  if (const auto* v = is(kPartImage) ? r.Object("image") : nullptr) {
    Reader ir(*v, where + ".image");
    // Filled in place through the reference. A later failure returns the error and drops p, so a
    // half-read image does not get out.
    ImagePart& i = p.Image.emplace();
    GWPROTO_TRY(ir.Check());
    GWPROTO_TRY(ir.Text("url", i.URL));
    GWPROTO_TRY(ir.Bytes("data", i.Data));
    GWPROTO_TRY(ir.Text("detail", i.Detail));
    GWPROTO_TRY(ir.Text("format", i.Format));
  }
  // Voice parts use the same audio record and key as audio parts; the difference stays in Type
  // alone.
  if (const auto* v = is(kPartAudio, kPartVoice) ? r.Object("audio") : nullptr) {
    Reader ar(*v, where + ".audio");
    AudioPart& a = p.Audio.emplace();
    GWPROTO_TRY(ar.Check());
    GWPROTO_TRY(ar.Text("url", a.URL));
    GWPROTO_TRY(ar.Bytes("data", a.Data));
    GWPROTO_TRY(ar.Text("format", a.Format));
  }
  // Video parts likewise travel in the file record.
  if (const auto* v = is(kPartFile, kPartVideo) ? r.Object("file") : nullptr) {
    Reader fr(*v, where + ".file");
    FilePart& f = p.File.emplace();
    GWPROTO_TRY(fr.Check());
    GWPROTO_TRY(fr.Text("filename", f.Filename));
    GWPROTO_TRY(fr.Bytes("data", f.Data));
    GWPROTO_TRY(fr.Text("file_id", f.FileID));
    GWPROTO_TRY(fr.Text("format", f.Format));
    GWPROTO_TRY(fr.Text("url", f.URL));
  }
  if (const auto* v = is(kPartLocation) ? r.Object("location") : nullptr) {
    Reader lr(*v, where + ".location");
    LocationPart& l = p.Location.emplace();
    GWPROTO_TRY(lr.Check());
    GWPROTO_TRY(lr.Number("latitude", l.Latitude));
    GWPROTO_TRY(lr.Number("longitude", l.Longitude));
    GWPROTO_TRY(lr.Text("name", l.Name));
  }
  if (const auto* v = is(kPartLink) ? r.Object("link") : nullptr) {
    Reader kr(*v, where + ".link");
    LinkPart& k = p.Link.emplace();
    GWPROTO_TRY(kr.Check());
    GWPROTO_TRY(kr.Text("url", k.URL));
    GWPROTO_TRY(kr.Text("title", k.Title));
  }
  return p;
}

// The counts are taken as sent. The total is not compared with the prompt and completion counts,
// and a missing count keeps its default.
base::Result<Usage> UsageFromJSON(const base::Json& j, const std::string& where) {
  Reader r(j, where);
  GWPROTO_TRY(r.Check());
  Usage u;
  GWPROTO_TRY(r.Int("prompt_tokens", u.PromptTokens));
  GWPROTO_TRY(r.Int("completion_tokens", u.CompletionTokens));
  GWPROTO_TRY(r.Int("total_tokens", u.TotalTokens));
  GWPROTO_TRY(r.Int("last_prompt_tokens", u.LastPromptTokens));
  return u;
}

base::Result<APIError> ErrorFromJSON(const base::Json& j, const std::string& where) {
  Reader r(j, where);
  GWPROTO_TRY(r.Check());
  APIError e;
  GWPROTO_TRY(r.Text("type", e.Type));
  GWPROTO_TRY(r.Text("message", e.Message));
  return e;
}

// Reads the optional "usage" and "error" records shared by the answer and the events.
base::Status UsageAndError(const Reader& r, const std::string& where, std::optional<Usage>& usage,
                           std::optional<APIError>& error) {
  // usage and error are independent: a record may carry both, one or neither, and an absent one
  // leaves its optional as it was.
  if (const auto* v = r.Object("usage")) {
    auto u = UsageFromJSON(*v, where + ".usage");
    if (!u) return tl::unexpected(u.error());
    usage = *u;
  }
  if (const auto* v = r.Object("error")) {
    auto e = ErrorFromJSON(*v, where + ".error");
    if (!e) return tl::unexpected(e.error());
    error = std::move(*e);
  }
  return base::Ok();
}

// A one-level record: the object checked, then its keys read by fill.
template <typename T, typename Fill>
base::Result<T> ReadRecord(const base::Json& j, const char* where, Fill fill) {
  Reader r(j, where);
  GWPROTO_TRY(r.Check());
  T out;
  // fill returns the status of its last read, so a wrong type inside it fails the whole record.
  GWPROTO_TRY(fill(r, out));
  return out;
}

bool IsStandardBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// Checks the form before decoding: a length that is a multiple of 4, and only standard alphabet
// characters before at most two closing = signs. Line breaks and the URL variants - and _ are
// therefore refused, with the position of the first bad byte. Empty text passes both checks.
base::Result<std::string> DecodeStrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return base::Err("illegal base64 data: length {} is not a multiple of 4", text.size());
  // Ends up as the length without padding. For TQ== it goes from 4 to 3 to 2 and stops, as two
  // signs are the limit. For A=== it also stops at 2, so the = left at index 1 fails the check
  // below as byte 1.
  std::size_t body = text.size();
  while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  for (std::size_t i = 0; i < body; ++i) {
    if (!IsStandardBase64Char(text[i])) {
      return base::Err("illegal base64 data at input byte {}", i);
    }
  }
  // The padding goes along, since only the check needed it cut off.
  return base::Base64Decode(text);
}

base::OrderedJson ToJSON(const LocationPart& p) {
  base::OrderedJson out = base::OrderedJson::object();
  // A coordinate of exactly 0 is left out, so a place on the equator is sent with its longitude
  // alone, and the reader keeps the field's default for the other.
  if (p.Latitude != 0) out["latitude"] = p.Latitude;
  if (p.Longitude != 0) out["longitude"] = p.Longitude;
  PutText(out, "name", p.Name);
  return out;
}

base::OrderedJson ToJSON(const LinkPart& p) {
  base::OrderedJson out = base::OrderedJson::object();
  PutText(out, "url", p.URL);
  PutText(out, "title", p.Title);
  return out;
}

// Writes whichever sub-records are set, whatever the type says, while PartFromJSON reads only the
// one that fits the type. A part whose Type and content disagree thus loses the content on the way
// back.
base::OrderedJson ToJSON(const ContentPart& p) {
  base::OrderedJson out = base::OrderedJson::object();
  out["type"] = p.Type;
  // Text is optional, so an empty text that was set is still written, unlike the fields that go
  // through PutText.
  if (p.Text) out["text"] = *p.Text;
  if (p.Image) {
    base::OrderedJson i = base::OrderedJson::object();
    PutText(i, "url", p.Image->URL);
    PutBytes(i, "data", p.Image->Data);
    PutText(i, "detail", p.Image->Detail);
    PutText(i, "format", p.Image->Format);
    out["image"] = std::move(i);
  }
  if (p.Audio) {
    base::OrderedJson a = base::OrderedJson::object();
    PutText(a, "url", p.Audio->URL);
    PutBytes(a, "data", p.Audio->Data);
    PutText(a, "format", p.Audio->Format);
    out["audio"] = std::move(a);
  }
  if (p.File) {
    base::OrderedJson f = base::OrderedJson::object();
    PutText(f, "filename", p.File->Filename);
    PutBytes(f, "data", p.File->Data);
    PutText(f, "file_id", p.File->FileID);
    PutText(f, "format", p.File->Format);
    PutText(f, "url", p.File->URL);
    out["file"] = std::move(f);
  }
  if (p.Location) out["location"] = ToJSON(*p.Location);
  if (p.Link) out["link"] = ToJSON(*p.Link);
  return out;
}

base::OrderedJson ToJSON(const MessageRequest& r) {
  base::OrderedJson out = base::OrderedJson::object();
  PutText(out, "channel", r.Channel);
  PutText(out, "from", r.From);
  PutText(out, "to", r.To);
  PutText(out, "thread", r.Thread);
  PutText(out, "message_id", r.MessageID);
  PutText(out, "text", r.Text);
  // An empty list is left out rather than written as [].
  if (!r.ContentParts.empty()) {
    base::OrderedJson parts = base::OrderedJson::array();
    for (const auto& p : r.ContentParts) parts.push_back(ToJSON(p));
    out["content_parts"] = std::move(parts);
  }
  PutText(out, "request_system_prompt", r.RequestSystemPrompt);
  PutText(out, "user_id", r.UserID);
  PutText(out, "session_id", r.SessionID);
  PutText(out, "request_id", r.RequestID);
  if (!r.Extensions.empty()) {
    base::OrderedJson ext = base::OrderedJson::object();
    // The map holds JSON text for each key, which is parsed here so that it nests as a value
    // instead of appearing as a quoted string. Text that does not parse is written as null and
    // does not fail the request, since this function has no way to report an error.
    for (const auto& [k, raw] : r.Extensions) {
      auto v = base::ParseOrderedJSON(raw);
      ext[k] = v ? std::move(*v) : base::OrderedJson(nullptr);
    }
    out["extensions"] = std::move(ext);
  }
  return out;
}

// Checks only the types. Which fields a request needs is not decided here, so an empty object
// reads as an empty request.
base::Result<MessageRequest> MessageRequestFromJSON(const base::Json& j) {
  Reader r(j, "message request");
  GWPROTO_TRY(r.Check());
  MessageRequest m;
  // Pairs each key with the address of its field in m, so m must stay in place until the loop
  // below is done. A new text field needs a line here and one in ToJSON.
  const std::pair<const char*, std::string*> texts[] = {
      {"channel", &m.Channel},
      {"from", &m.From},
      {"to", &m.To},
      {"thread", &m.Thread},
      {"message_id", &m.MessageID},
      {"text", &m.Text},
      {"request_system_prompt", &m.RequestSystemPrompt},
      {"user_id", &m.UserID},
      {"session_id", &m.SessionID},
      {"request_id", &m.RequestID},
  };
  for (const auto& [key, field] : texts) GWPROTO_TRY(r.Text(key, *field));
  if (const auto* parts = r.Object("content_parts")) {
    // Object hands back any non-null value, so the list has to be checked by hand.
    if (!parts->is_array()) return base::Err("gwproto: message request.content_parts is not a list");
    for (std::size_t i = 0; i < parts->size(); ++i) {
      // The index goes into the path, so a bad URL in the second part reads gwproto:
      // content_parts[1].image.url is not a string.
      auto p = PartFromJSON((*parts)[i], fmt::format("content_parts[{}]", i));
      if (!p) return tl::unexpected(p.error());
      m.ContentParts.push_back(std::move(*p));
    }
  }
  if (const auto* ext = r.Object("extensions")) {
    if (!ext->is_object()) return base::Err("gwproto: message request.extensions is not an object");
    // Stored as text encoded again from the parsed value, not as the sender's bytes, so spacing
    // may differ. Values of any type are accepted.
    for (const auto& [k, v] : ext->items()) m.Extensions[k] = base::EncodeJSON(v);
  }
  return m;
}

// The stream options sit beside the message's own keys in one object, so j is read twice: first as
// a message, which ignores keys it does not know, then for stream_options.
base::Result<StreamRequest> StreamRequestFromJSON(const base::Json& j) {
  auto m = MessageRequestFromJSON(j);
  if (!m) return tl::unexpected(m.error());
  StreamRequest out{.Request = std::move(*m)};
  // Needs no Check, as reading the message above has already failed if j is not an object.
  Reader r(j, "stream request");
  if (const auto* v = r.Object("stream_options")) {
    Reader sr(*v, "stream request.stream_options");
    GWPROTO_TRY(sr.Check());
    // An empty stream_options object still gives options with their defaults, which differs from
    // no options.
    MessageStreamOptions& o = out.StreamOptions.emplace();
    GWPROTO_TRY(sr.Bool("progress_after_text_delta", o.ProgressAfterTextDelta));
  }
  return out;
}

base::Result<MessageResponse> MessageResponseFromJSON(const base::Json& j) {
  const std::string where = "message response";
  Reader r(j, where);
  GWPROTO_TRY(r.Check());
  MessageResponse m;
  GWPROTO_TRY(r.Text("session_id", m.SessionID));
  GWPROTO_TRY(r.Text("request_id", m.RequestID));
  GWPROTO_TRY(r.Text("reply", m.Reply));
  GWPROTO_TRY(r.Bool("ignored", m.Ignored));
  GWPROTO_TRY(UsageAndError(r, where, m.Usage, m.Error));
  return m;
}

// The type is read like any other text, so a missing or unknown one gets through and must be
// handled by whoever takes the event.
base::Result<StreamEvent> StreamEventFromJSON(const base::Json& j) {
  const std::string where = "stream event";
  Reader r(j, where);
  GWPROTO_TRY(r.Check());
  StreamEvent e;
  const std::pair<const char*, std::string*> texts[] = {
      {"type", &e.Type},
      {"session_id", &e.SessionID},
      {"request_id", &e.RequestID},
      {"delta", &e.Delta},
      {"reply", &e.Reply},
      {"stage", &e.Stage},
      {"summary", &e.Summary},
      {"tool_name", &e.ToolName},
      {"tool_detail", &e.ToolDetail},
      {"tool_call_id", &e.ToolCallID},
      {"tool_status", &e.ToolStatus},
  };
  for (const auto& [key, field] : texts) GWPROTO_TRY(r.Text(key, *field));
  // Missing when the sender had 0, since ToJSON leaves that out.
  GWPROTO_TRY(r.Int("elapsed_ms", e.ElapsedMS));
  GWPROTO_TRY(r.Bool("ignored", e.Ignored));
  GWPROTO_TRY(UsageAndError(r, where, e.Usage, e.Error));
  return e;
}

base::Result<CancelRequest> CancelRequestFromJSON(const base::Json& j) {
  return ReadRecord<CancelRequest>(j, "cancel request",
                                   [](const Reader& r, CancelRequest& c) { return r.Text("request_id", c.RequestID); });
}

base::Result<CancelResponse> CancelResponseFromJSON(const base::Json& j) {
  return ReadRecord<CancelResponse>(j, "cancel answer",
                                    [](const Reader& r, CancelResponse& c) { return r.Bool("canceled", c.Canceled); });
}

base::Result<HealthResponse> HealthResponseFromJSON(const base::Json& j) {
  return ReadRecord<HealthResponse>(j, "health answer", [](const Reader& r, HealthResponse& h) {
    // Text leaves the field alone when the key is missing. Clearing it first makes an answer
    // without a status read as empty, not as whatever the field starts with.
    h.Status.clear();
    return r.Text("status", h.Status);
  });
}

// The keys here are capitalised, unlike in the other records, and must match ToJSON(const
// RunStatus&) letter for letter.
base::Result<RunStatus> RunStatusFromJSON(const base::Json& j) {
  Reader r(j, "run status");
  GWPROTO_TRY(r.Check());
  RunStatus s;
  GWPROTO_TRY(r.Text("RequestID", s.RequestID));
  GWPROTO_TRY(r.Text("InvocationID", s.InvocationID));
  GWPROTO_TRY(r.Text("AgentName", s.AgentName));
  // The nested key is flattened into three fields of the status. Without it they keep their
  // defaults.
  if (const auto* v = r.Object("SessionKey")) {
    Reader kr(*v, "run status.SessionKey");
    GWPROTO_TRY(kr.Check());
    GWPROTO_TRY(kr.Text("AppName", s.AppName));
    GWPROTO_TRY(kr.Text("UserID", s.UserID));
    GWPROTO_TRY(kr.Text("SessionID", s.SessionID));
  }
  GWPROTO_TRY(r.Time("StartedAt", s.StartedAt));
  GWPROTO_TRY(r.Time("LastEventAt", s.LastEventAt));
  GWPROTO_TRY(r.Int("EventCount", s.EventCount));
  return s;
}

// Extends the message's object instead of nesting it, which is the form StreamRequestFromJSON
// reads.
base::OrderedJson ToJSON(const StreamRequest& r) {
  base::OrderedJson out = ToJSON(r.Request);
  if (r.StreamOptions) {
    base::OrderedJson o = base::OrderedJson::object();
    // A false option is left out, so options that are set but false give an empty stream_options
    // object and still read back as set.
    if (r.StreamOptions->ProgressAfterTextDelta) o["progress_after_text_delta"] = true;
    out["stream_options"] = std::move(o);
  }
  return out;
}

// The three main counts are written even when 0, so a reader finds them whenever there is a usage
// record; only the last prompt count is optional.
base::OrderedJson ToJSON(const Usage& u) {
  base::OrderedJson out = base::OrderedJson::object();
  out["prompt_tokens"] = u.PromptTokens;
  out["completion_tokens"] = u.CompletionTokens;
  out["total_tokens"] = u.TotalTokens;
  if (u.LastPromptTokens != 0) out["last_prompt_tokens"] = u.LastPromptTokens;
  return out;
}

base::OrderedJson ToJSON(const APIError& e) {
  base::OrderedJson out = base::OrderedJson::object();
  out["type"] = e.Type;
  out["message"] = e.Message;
  return out;
}

base::OrderedJson ToJSON(const MessageResponse& r) {
  base::OrderedJson out = base::OrderedJson::object();
  PutText(out, "session_id", r.SessionID);
  PutText(out, "request_id", r.RequestID);
  PutText(out, "reply", r.Reply);
  if (r.Usage) out["usage"] = ToJSON(*r.Usage);
  // Written only when true; a reader takes the missing key as the field's default.
  if (r.Ignored) out["ignored"] = true;
  if (r.Error) out["error"] = ToJSON(*r.Error);
  return out;
}

// type is written even when empty, while the other fields appear only when they hold something. An
// event with nothing but a type is thus {"type":"run.completed"}.
base::OrderedJson ToJSON(const StreamEvent& e) {
  base::OrderedJson out = base::OrderedJson::object();
  out["type"] = e.Type;
  PutText(out, "session_id", e.SessionID);
  PutText(out, "request_id", e.RequestID);
  PutText(out, "delta", e.Delta);
  PutText(out, "reply", e.Reply);
  PutText(out, "stage", e.Stage);
  PutText(out, "summary", e.Summary);
  PutText(out, "tool_name", e.ToolName);
  PutText(out, "tool_detail", e.ToolDetail);
  PutText(out, "tool_call_id", e.ToolCallID);
  PutText(out, "tool_status", e.ToolStatus);
  if (e.ElapsedMS != 0) out["elapsed_ms"] = e.ElapsedMS;
  if (e.Usage) out["usage"] = ToJSON(*e.Usage);
  if (e.Ignored) out["ignored"] = true;
  if (e.Error) out["error"] = ToJSON(*e.Error);
  return out;
}

base::OrderedJson ToJSON(const CancelRequest& r) {
  base::OrderedJson out = base::OrderedJson::object();
  PutText(out, "request_id", r.RequestID);
  return out;
}

// Written when false too, because false is the answer for an id that was not running.
base::OrderedJson ToJSON(const CancelResponse& r) { return base::OrderedJson{{"canceled", r.Canceled}}; }

base::OrderedJson ToJSON(const HealthResponse& r) { return base::OrderedJson{{"status", r.Status}}; }

// Nothing is left out here, empty or zero, so a reader can count on every key being present.
base::OrderedJson ToJSON(const RunStatus& s) {
  base::OrderedJson out = base::OrderedJson::object();
  out["RequestID"] = s.RequestID;
  out["InvocationID"] = s.InvocationID;
  out["AgentName"] = s.AgentName;
  // Puts the three flat fields back under SessionKey, the reverse of RunStatusFromJSON.
  out["SessionKey"] = base::OrderedJson{{"AppName", s.AppName}, {"UserID", s.UserID}, {"SessionID", s.SessionID}};
  out["StartedAt"] = s.StartedAt.FormatRFC3339Nano();
  out["LastEventAt"] = s.LastEventAt.FormatRFC3339Nano();
  out["EventCount"] = s.EventCount;
  return out;
}

std::string Encode(const base::OrderedJson& j) { return base::EncodeJSON(j); }

// Adds the closing line break of a response body; events go through EncodeEvent, which has its own
// line ends.
std::string EncodeBody(const base::OrderedJson& j) { return Encode(j) + "\n"; }

// One server-sent event: the event line, one data line, and the blank line that ends it. The type
// stands in both, so clients can go by the event name or by the JSON alone. It is put on the event
// line unescaped and must hold no line break, and the JSON has to stay on one line.
std::string EncodeEvent(const StreamEvent& e) {
  return fmt::format("event: {}\ndata: {}\n\n", e.Type, Encode(ToJSON(e)));
}

#undef GWPROTO_TRY

}  // namespace brindell::service::work::gwproto
