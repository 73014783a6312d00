// The trace record of a gateway request: its texts, and its inline bytes as
// blobs of the trace.
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "service/work/debugrecorder/internal.h"
#include "service/work/debugrecorder/recorder.h"

namespace brindell::service::work::debugrecorder {

namespace {

std::string T(const std::string& s) { return base::TrimmedCopy(s); }

// The blob of a part's bytes; a part without bytes, or a summary without a
// trace, gets a reference holding only the size 0.
base::Result<BlobRef> Blob(const std::shared_ptr<Trace>& trace, const std::string& name, const std::string& data) {
  // The early return also keeps empty data away from StoreBlob, which would fill in a hash and a
  // name for it.
  if (!trace || data.empty()) return BlobRef{};
  return trace->StoreBlob(name, data);
}

// The format is trimmed before it is tested, so a blank one adds no dot: "image_2" with " png "
// becomes "image_2.png", with "  " it stays "image_2".
std::string WithExtension(std::string base, const std::string& format) {
  const std::string ext = T(format);
  return ext.empty() ? base : base + "." + ext;
}

}  // namespace

// Keys appear in the order of the calls, because OrderedJson keeps insertion order; the summary
// test compares encoded fragments and so depends on that order.
base::OrderedJson ToJSON(const RequestSummary& s) {
  base::OrderedJson out = base::OrderedJson::object();
  internal::PutText(out, "channel", s.Channel);
  internal::PutText(out, "from", s.From);
  internal::PutText(out, "to", s.To);
  internal::PutText(out, "thread", s.Thread);
  internal::PutText(out, "message_id", s.MessageID);
  internal::PutText(out, "text", s.Text);
  internal::PutText(out, "request_system_prompt", s.RequestSystemPrompt);
  internal::PutText(out, "user_id", s.UserID);
  internal::PutText(out, "session_id", s.SessionID);
  internal::PutText(out, "request_id", s.RequestID);
  if (!s.ContentParts.empty()) {
    base::OrderedJson parts = base::OrderedJson::array();
    for (const auto& p : s.ContentParts) {
      base::OrderedJson j = base::OrderedJson::object();
      internal::PutText(j, "type", p.Type);
      internal::PutText(j, "text", p.Text);
      // Each kind is tested on its own, so a part shows just the objects it has. Inside them
      // "data" is set even when there were no bytes, and then reads {"size":0}.
      if (p.Image) {
        base::OrderedJson i = base::OrderedJson::object();
        internal::PutText(i, "url", p.Image->URL);
        i["data"] = ToJSON(p.Image->Data);
        internal::PutText(i, "detail", p.Image->Detail);
        internal::PutText(i, "format", p.Image->Format);
        j["image"] = std::move(i);
      }
      if (p.Audio) {
        base::OrderedJson a = base::OrderedJson::object();
        internal::PutText(a, "url", p.Audio->URL);
        a["data"] = ToJSON(p.Audio->Data);
        internal::PutText(a, "format", p.Audio->Format);
        j["audio"] = std::move(a);
      }
      if (p.File) {
        base::OrderedJson f = base::OrderedJson::object();
        internal::PutText(f, "filename", p.File->Filename);
        f["data"] = ToJSON(p.File->Data);
        internal::PutText(f, "file_id", p.File->FileID);
        internal::PutText(f, "format", p.File->Format);
        internal::PutText(f, "url", p.File->URL);
        j["file"] = std::move(f);
      }
      if (p.Location) j["location"] = gwproto::ToJSON(*p.Location);
      if (p.Link) j["link"] = gwproto::ToJSON(*p.Link);
      parts.push_back(std::move(j));
    }
    out["content_parts"] = std::move(parts);
  }
  return out;
}

// The first blob that cannot be stored ends the call with its error and no summary is returned;
// blobs stored for earlier parts stay in the trace. The request's Extensions are not carried over.
base::Result<RequestSummary> SummarizeRequest(const std::shared_ptr<Trace>& trace, const gwproto::MessageRequest& req) {
  // These initialisers are positional and all strings, so they must follow the field order of
  // RequestSummary: a swapped pair would still compile and put a text under the wrong key.
  RequestSummary s{T(req.Channel),
                   T(req.From),
                   T(req.To),
                   T(req.Thread),
                   T(req.MessageID),
                   T(req.Text),
                   T(req.RequestSystemPrompt),
                   T(req.UserID),
                   T(req.SessionID),
                   T(req.RequestID)};
  // The index counts parts of every kind, so blob names show the place in the request: an image in
  // third place is "image_2" even if it is the first image.
  for (std::size_t i = 0; i < req.ContentParts.size(); ++i) {
    const gwproto::ContentPart& part = req.ContentParts[i];
    ContentPartSummary p;
    p.Type = T(part.Type);
    if (part.Text) p.Text = T(*part.Text);
    if (part.Image) {
      auto data = Blob(trace, WithExtension(fmt::format("image_{}", i), part.Image->Format), part.Image->Data);
      if (!data) return tl::unexpected(data.error());
      p.Image = ImagePartSummary{T(part.Image->URL), T(part.Image->Detail), T(part.Image->Format), *data};
    }
    if (part.Audio) {
      auto data = Blob(trace, WithExtension(fmt::format("audio_{}", i), part.Audio->Format), part.Audio->Data);
      if (!data) return tl::unexpected(data.error());
      p.Audio = AudioPartSummary{T(part.Audio->URL), T(part.Audio->Format), *data};
    }
    if (part.File) {
      // A file's own name is used without adding the format, so a nameless pdf in first place is
      // "file_0". The made-up name goes to the blob reference only; the summary's Filename stays
      // empty.
      std::string name = T(part.File->Filename);
      if (name.empty()) name = fmt::format("file_{}", i);
      auto data = Blob(trace, name, part.File->Data);
      if (!data) return tl::unexpected(data.error());
      p.File =
          FilePartSummary{T(part.File->Filename), T(part.File->FileID), T(part.File->Format), T(part.File->URL), *data};
    }
    // Location and link are copied as they came, so their texts keep surrounding spaces, unlike
    // the trimmed ones above.
    p.Location = part.Location;
    p.Link = part.Link;
    s.ContentParts.push_back(std::move(p));
  }
  return s;
}

}  // namespace brindell::service::work::debugrecorder
