/*
 * Sends a document to the parse service and returns its answer, either whole or after following a
 * stream of events. Both calls prepare the request alike: an output folder is chosen, the body is
 * adapted to it, and the prepared request is kept until the response has been read. A multipart
 * body is rewritten while the HTTP layer reads it, a JSON body beforehand in memory. In the
 * stream, a blank line closes an event; progress goes to the handler, an error ends the call, and
 * the last final text is kept as the result.
 */
#include "runtime/mineru/parse.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/sse.h"
#include "net/http/multipart.h"

#include <stdlib.h>

#include <cerrno>

#include <cstring>
#include <filesystem>
#include <vector>

namespace brindell::runtime::mineru {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutputDirField = "output_dir";

// The caller's byte stream as the HTTP layer reads it.
class CallerBody : public net::BodyReader {
 public:
  // Holds a reference, so the caller's reader must stay alive until the request has been sent.
  explicit CallerBody(ByteReader& r) : r_(r) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }

 private:
  ByteReader& r_;
};

// A multipart form passed on part by part with the "output_dir" field's
// value replaced. Only one part's header and the bytes of one read are held
// at a time.
class OutputDirForm : public net::BodyReader {
 public:
  // The members are initialized in the order they are declared: source_ must exist before parts_
  // reads from it, and boundary_ takes its copy before boundary is moved into parts_.
  OutputDirForm(std::unique_ptr<net::BodyReader> source, std::string boundary, std::string output_dir)
      : source_(std::move(source)),
        boundary_(boundary),
        parts_(*source_, std::move(boundary)),
        output_dir_(std::move(output_dir)) {}

  // Serves three sources in turn: framing text waiting in pending_, then the bytes of the open
  // part, then the next part's header. It loops until it has bytes to give, because a return of 0
  // means the end of the whole body; an exhausted part must therefore not return 0 itself.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      if (pos_ < pending_.size()) {
        const std::size_t k = std::min(n, pending_.size() - pos_);
        std::memcpy(buf, pending_.data() + pos_, k);
        pos_ += k;
        return k;
      }
      pending_.clear();
      pos_ = 0;
      if (part_ != nullptr) {
        auto k = part_->Read(buf, n);
        if (!k) return k;
        if (*k > 0) return k;
        part_ = nullptr;
        // The line break that ends a part's content belongs to the framing, so it is written again
        // before the next boundary.
        pending_ = "\r\n";
        continue;
      }
      if (finished_) return 0;
      auto next = parts_.NextPart();
      if (!next) return tl::unexpected(next.error());
      // No further part: the closing boundary is queued, and finished_ makes the read after it
      // report the end.
      if (*next == nullptr) {
        pending_ = "--" + boundary_ + "--\r\n";
        finished_ = true;
        continue;
      }
      net::MultipartPart* part = *next;
      pending_ = "--" + boundary_ + "\r\n";
      for (const auto& [k, v] : part->header.Entries()) pending_ += k + ": " + v + "\r\n";
      pending_ += "\r\n";
      // A file upload that happens to carry this name is passed on as a file; only a plain field
      // is replaced.
      if (part->name == kOutputDirField && part->filename.empty()) {
        // The client's folder is dropped unread beyond the part's end.
        char sink[4096];
        for (;;) {
          auto k = part->Read(sink, sizeof sink);
          if (!k) return tl::unexpected(k.error());
          if (*k == 0) break;
        }
        // The part's header is already in pending_, so the new value follows it and part_ stays
        // null. With folder "/tmp/x" the service reads the field as "/tmp/x".
        pending_ += output_dir_ + "\r\n";
        continue;
      }
      part_ = part;
    }
  }

 private:
  std::unique_ptr<net::BodyReader> source_;
  std::string boundary_;
  net::MultipartReader parts_;
  std::string output_dir_;
  net::MultipartPart* part_ = nullptr;
  std::string pending_;
  std::size_t pos_ = 0;
  bool finished_ = false;
};

std::unique_ptr<net::BodyReader> SourceOf(const DocumentParseParams& p) {
  if (p.BodyReader != nullptr) return std::make_unique<CallerBody>(*p.BodyReader);
  return net::StringBody(p.Body);
}

// The request both calls send.
struct PreparedRequest {
  // Members are destroyed in reverse order, so the request goes first, then the body it points
  // into, and the folder is removed last. It is null when the caller named a folder, which is then
  // never removed.
  std::unique_ptr<RequestFolder> folder;
  OutgoingBody body;
  net::ClientRequest req;
};

base::Result<PreparedRequest> Prepare(const std::string& url, const DocumentParseParams& params, bool stream,
                                      std::chrono::milliseconds timeout) {
  PreparedRequest out;
  // An in-process caller that names its own folder keeps the engine's
  // output (the extracted images) there after the call.
  std::string output_dir = params.OutputDir;
  if (output_dir.empty()) {
    auto folder = RequestFolder::Make();
    if (!folder) return tl::unexpected(folder.error());
    out.folder = std::move(*folder);
    output_dir = out.folder->path();
  }
  auto body = prepareParseBody(params, output_dir);
  if (!body) return tl::unexpected(body.error());
  out.body = std::move(*body);
  out.req.method = "POST";
  out.req.url = url;
  out.req.header.Set("Content-Type", out.body.content_type);
  if (stream) out.req.header.Set("Accept", "text/event-stream");
  if (out.body.reader) {
    // A plain pointer to the reader that out.body owns. Moving PreparedRequest moves the ownership
    // but not the reader itself, so the pointer stays valid as long as the whole struct is kept.
    out.req.body_reader = out.body.reader.get();
    out.req.body_length = out.body.length > 0 ? out.body.length : -1;
  } else {
    out.req.body = out.body.bytes;
  }
  out.req.timeout = timeout;
  return out;
}

net::Client ParseClient(std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  return net::Client(o);
}

// What could be read of a body; a read failure keeps what came before it.
std::string ReadWhatComes(net::BodyReader& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    // A failed read ends the text like a normal end does: an error answer cut short is still worth
    // returning with its status.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The event reader of the parse stream.
class ParseEvents {
 public:
  explicit ParseEvents(const DocumentParseStreamHandlers& handlers) : handlers_(handlers) {}

  // Takes the line over: a data line of megabytes is moved, not copied.
  base::Status Line(std::string line) {
    if (base::TrimSpace(line).empty()) return Dispatch();
    if (base::HasPrefix(line, "event:")) {
      event_ = std::string(base::TrimSpace(std::string_view(line).substr(6)));
    } else if (base::HasPrefix(line, "data:")) {
      // Removes "data:" and at most one space after it, so "data:  a" keeps its second space. The
      // size check comes first because a bare "data:" has no sixth character.
      line.erase(0, line.size() > 5 && line[5] == ' ' ? 6 : 5);
      data_.push_back(std::move(line));
    }
    return base::Ok();
  }

  // Closes the event collected so far. Without data lines nothing is delivered and the name falls
  // back to "message", so a name never carries over to the next event. Several data lines are
  // joined with line breaks into one text.
  base::Status Dispatch() {
    if (data_.empty()) {
      event_ = "message";
      return base::Ok();
    }
    std::string data = data_.size() == 1 ? std::move(data_.front()) : base::Join(data_, "\n");
    data_.clear();
    const std::string event = std::move(event_);
    event_ = "message";
    if (event == "error") {
      std::string text = data;
      auto j = base::ParseJSON(data);
      auto field = [&](const char* key, std::string& out) {
        auto it = j->find(key);
        if (it == j->end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
      };
      std::string code, message;
      // j is tested first because field reads through it. The event {"code":"busy","message":""}
      // reports "busy"; data that is not an object, or whose fields are not text, is reported as
      // it came.
      if (j && j->is_object() && field("code", code) && field("message", message)) {
        text = base::TrimSpace(message).empty() ? code : message;
      }
      return base::Err("document parse stream failed: {}", text);
    }
    if (event == "final") {
      // Overwrites an earlier final. Reading goes on afterwards, so an error event that follows
      // still fails the call.
      final_ = std::move(data);
    } else if (event == "progress") {
      // Progress that cannot be decoded is dropped without ending the parse, since it does not
      // affect the result.
      if (auto p = DecodeProgress(data); p && handlers_.OnProgress) handlers_.OnProgress(*p);
    }
    return base::Ok();
  }

  const std::string& final_result() const { return final_; }
  std::string take_final_result() { return std::move(final_); }

 private:
  // Missing and null fields keep their defaults; one field of the wrong type discards the whole
  // report, so the handler does not see a half-filled one.
  static std::optional<DocumentParseProgress> DecodeProgress(const std::string& data) {
    auto j = base::ParseJSON(data);
    if (!j || !j->is_object()) return std::nullopt;
    DocumentParseProgress p;
    auto text = [&](const char* key, std::string& out) {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    auto integer = [&](const char* key, auto set) {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) return true;
      auto v = base::IntOf(*it);
      if (!v) return false;
      set(*v);
      return true;
    };
    if (!text("phase", p.Phase) || !text("message", p.Message) || !text("file_name", p.FileName)) return std::nullopt;
    if (!integer("percent", [&](std::int64_t v) { p.Percent = static_cast<int>(v); }) ||
        !integer("current", [&](std::int64_t v) { p.Current = v; }) ||
        !integer("total", [&](std::int64_t v) { p.Total = v; }) ||
        !integer("elapsed_ms", [&](std::int64_t v) { p.ElapsedMs = v; })) {
      return std::nullopt;
    }
    return p;
  }

  const DocumentParseStreamHandlers& handlers_;
  std::string event_ = "message";
  std::vector<std::string> data_;
  std::string final_;
};

}  // namespace

base::Result<std::unique_ptr<RequestFolder>> RequestFolder::Make() {
  std::error_code ec;
  fs::path base_dir = fs::temp_directory_path(ec);
  if (ec) return base::Err("document output folder: {}", ec.message());
  std::string pattern = (base_dir / "brindell-mineru-XXXXXX").string();
  // mkdtemp writes the random name over the X characters in place, so afterwards pattern holds the
  // real path.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Err(base::ErrnoError("document output folder", errno));
  return std::unique_ptr<RequestFolder>(new RequestFolder(pattern));
}

RequestFolder::~RequestFolder() {
  std::error_code ec;
  // The error_code form keeps a file system failure from throwing out of the destructor; what
  // could not be removed is left behind.
  fs::remove_all(path_, ec);
}

base::Result<OutgoingBody> prepareParseBody(const DocumentParseParams& params, const std::string& output_dir) {
  OutgoingBody out;
  // A blank type is treated as JSON, and so also takes the JSON branch below.
  out.content_type = base::TrimSpace(params.ContentType).empty() ? "application/json" : params.ContentType;
  auto media = net::ParseMediaType(out.content_type);
  if (media && media->type == "multipart/form-data") {
    auto boundary = media->params.find("boundary");
    if (boundary != media->params.end() && !boundary->second.empty()) {
      // The original boundary is used again, so the caller's Content-Type stays valid. The length
      // stays -1, as the new value may differ in size from the old.
      out.reader = std::make_unique<OutputDirForm>(SourceOf(params), boundary->second, output_dir);
      return out;
    }
  }
  if (media && media->type == "application/json") {
    std::string bytes = params.Body;
    // JSON is read whole even from a stream, because the key can be changed only once the object
    // is parsed.
    if (params.BodyReader != nullptr) {
      CallerBody source(*params.BodyReader);
      auto all = net::ReadAll(source);
      if (!all) return tl::unexpected(all.error());
      bytes = std::move(*all);
    }
    // Text that is not valid JSON or not an object goes on as it came, and the service judges it.
    if (auto j = base::ParseOrderedJSON(bytes); j && j->is_object() && j->contains(std::string(kOutputDirField))) {
      (*j)[std::string(kOutputDirField)] = output_dir;
      bytes = j->dump();
    }
    out.bytes = std::move(bytes);
    return out;
  }
  if (params.BodyReader != nullptr) {
    out.reader = SourceOf(params);
    out.length = params.ContentLength > 0 ? params.ContentLength : -1;
  } else {
    out.bytes = params.Body;
  }
  return out;
}

base::Result<DocumentParseResult> parseDocumentAt(const base::Context& ctx, const std::string& url,
                                                  const DocumentParseParams& params,
                                                  std::chrono::milliseconds timeout) {
  // Must live until the answer has been read: destroying it removes the request's folder while the
  // service may still be using it.
  auto prepared = Prepare(url, params, false, timeout);
  if (!prepared) return tl::unexpected(prepared.error());
  net::Client client = ParseClient(timeout);
  auto resp = client.Send(ctx, prepared->req);
  if (!resp) return tl::unexpected(resp.error());
  auto body = (*resp)->ReadAll();
  if (!body) return tl::unexpected(body.error());
  return DocumentParseResult{(*resp)->status, (*resp)->header.Get("Content-Type"), std::move(*body)};
}

base::Result<DocumentParseResult> parseDocumentStreamAt(const base::Context& ctx, const std::string& url,
                                                        const DocumentParseParams& params,
                                                        const DocumentParseStreamHandlers& handlers,
                                                        std::chrono::milliseconds timeout) {
  auto prepared = Prepare(url, params, true, timeout);
  if (!prepared) return tl::unexpected(prepared.error());
  net::Client client = ParseClient(timeout);
  auto resp = client.Send(ctx, prepared->req);
  if (!resp) return tl::unexpected(resp.error());
  net::ClientResponse& r = **resp;
  if (r.status < 200 || r.status > 299) {
    // An error answer is not an event stream, so its body is returned as it is with its own type
    // and status.
    return DocumentParseResult{r.status, r.header.Get("Content-Type"), ReadWhatComes(r.Body())};
  }
  net::SseReader lines(r.Body(), kMaxStreamLine);
  ParseEvents events(handlers);
  for (;;) {
    auto line = lines.ReadLine();
    if (!line) return tl::unexpected(line.error());
    if (!*line) break;
    if (auto st = events.Line(std::move(**line)); !st) return tl::unexpected(st.error());
  }
  // The stream may end without a blank line after its last event; this delivers what is still
  // collected. After a closed event it does nothing.
  if (auto st = events.Dispatch(); !st) return tl::unexpected(st.error());
  // Also reached when a final event came with empty data, which counts as no result.
  if (events.final_result().empty()) return base::Err(base::Error(std::string(kDocumentParseStreamNoFinalResult)));
  return DocumentParseResult{200, "application/json", events.take_final_result()};
}

}  // namespace brindell::runtime::mineru
