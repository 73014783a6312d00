#include "service/work/gwproto/gwproto.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace brindell::service::work::gwproto {

namespace {

void PutText(base::OrderedJson& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

void PutBytes(base::OrderedJson& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = base::Base64Encode(v);
}

// Reads the fields of one JSON object, failing on the first value of a wrong type.
class Reader {
 public:
  Reader(const base::Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  base::Status Check() const {
    if (obj_.is_object()) return base::Ok();
    return base::Err("gwproto: {} is not an object", where_);
  }

  base::Status Text(const char* key, std::string& out) const {
    const base::Json* v = base::FindField(obj_, key);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_string()) return base::Err("gwproto: {}.{} is not a string", where_, key);
    out = v->get<std::string>();
    return base::Ok();
  }

  base::Status Text(const char* key, std::optional<std::string>& out) const {
    if (const base::Json* v = base::FindField(obj_, key); v == nullptr || v->is_null()) return base::Ok();
    out.emplace();
    return Text(key, *out);
  }

  base::Status Bytes(const char* key, std::string& out) const {
    std::string text;
    if (auto st = Text(key, text); !st || text.empty()) return st;
    auto decoded = base::Base64Decode(text);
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

  // The object under key, when there is one.
  const base::Json* Object(const char* key) const {
    const base::Json* v = base::FindField(obj_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }

 private:
  const base::Json& obj_;
  std::string where_;
};

#define GWPROTO_TRY(expr)                                            \
  do {                                                               \
    if (auto st_ = (expr); !st_) return tl::unexpected(st_.error()); \
  } while (false)

base::Result<ContentPart> PartFromJSON(const base::Json& j, const std::string& where) {
  Reader r(j, where);
  GWPROTO_TRY(r.Check());
  ContentPart p;
  GWPROTO_TRY(r.Text("type", p.Type));
  GWPROTO_TRY(r.Text("text", p.Text));
  if (const auto* v = r.Object("image")) {
    Reader ir(*v, where + ".image");
    ImagePart& i = p.Image.emplace();
    GWPROTO_TRY(ir.Check());
    GWPROTO_TRY(ir.Text("url", i.URL));
    GWPROTO_TRY(ir.Bytes("data", i.Data));
    GWPROTO_TRY(ir.Text("detail", i.Detail));
    GWPROTO_TRY(ir.Text("format", i.Format));
  }
  if (const auto* v = r.Object("audio")) {
    Reader ar(*v, where + ".audio");
    AudioPart& a = p.Audio.emplace();
    GWPROTO_TRY(ar.Check());
    GWPROTO_TRY(ar.Text("url", a.URL));
    GWPROTO_TRY(ar.Bytes("data", a.Data));
    GWPROTO_TRY(ar.Text("format", a.Format));
  }
  if (const auto* v = r.Object("file")) {
    Reader fr(*v, where + ".file");
    FilePart& f = p.File.emplace();
    GWPROTO_TRY(fr.Check());
    GWPROTO_TRY(fr.Text("filename", f.Filename));
    GWPROTO_TRY(fr.Bytes("data", f.Data));
    GWPROTO_TRY(fr.Text("file_id", f.FileID));
    GWPROTO_TRY(fr.Text("format", f.Format));
    GWPROTO_TRY(fr.Text("url", f.URL));
  }
  if (const auto* v = r.Object("location")) {
    Reader lr(*v, where + ".location");
    LocationPart& l = p.Location.emplace();
    GWPROTO_TRY(lr.Check());
    GWPROTO_TRY(lr.Number("latitude", l.Latitude));
    GWPROTO_TRY(lr.Number("longitude", l.Longitude));
    GWPROTO_TRY(lr.Text("name", l.Name));
  }
  if (const auto* v = r.Object("link")) {
    Reader kr(*v, where + ".link");
    LinkPart& k = p.Link.emplace();
    GWPROTO_TRY(kr.Check());
    GWPROTO_TRY(kr.Text("url", k.URL));
    GWPROTO_TRY(kr.Text("title", k.Title));
  }
  return p;
}

}  // namespace

base::OrderedJson ToJSON(const LocationPart& p) {
  base::OrderedJson out = base::OrderedJson::object();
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

base::OrderedJson ToJSON(const ContentPart& p) {
  base::OrderedJson out = base::OrderedJson::object();
  out["type"] = p.Type;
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
    for (const auto& [k, raw] : r.Extensions) {
      auto v = base::ParseOrderedJSON(raw);
      ext[k] = v ? std::move(*v) : base::OrderedJson(nullptr);
    }
    out["extensions"] = std::move(ext);
  }
  return out;
}

base::Result<MessageRequest> MessageRequestFromJSON(const base::Json& j) {
  Reader r(j, "message request");
  GWPROTO_TRY(r.Check());
  MessageRequest m;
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
    if (!parts->is_array()) return base::Err("gwproto: message request.content_parts is not a list");
    for (std::size_t i = 0; i < parts->size(); ++i) {
      auto p = PartFromJSON((*parts)[i], fmt::format("content_parts[{}]", i));
      if (!p) return tl::unexpected(p.error());
      m.ContentParts.push_back(std::move(*p));
    }
  }
  if (const auto* ext = r.Object("extensions")) {
    if (!ext->is_object()) return base::Err("gwproto: message request.extensions is not an object");
    for (const auto& [k, v] : ext->items()) m.Extensions[k] = base::EncodeJSON(v);
  }
  return m;
}

#undef GWPROTO_TRY

}  // namespace brindell::service::work::gwproto
