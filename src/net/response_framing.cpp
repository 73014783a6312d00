#include "net/response_framing.h"

#include "base/text/text.h"

namespace brindell::net::detail {

using base::Error;
using base::Status;

namespace {

// Bytes gathered before they go out together; a response that grows past it
// without a declared length goes out chunked.
constexpr std::size_t kFlushThreshold = 64 * 1024;

// Appends "name: value\r\n". Values often carry outside text (file names,
// URLs), so line breaks in them become blanks and a field with an invalid
// name is left out: neither can start a field or a response of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name)) return;
  out += name;
  out += ": ";
  std::size_t at = out.size();
  out += value;
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out += "\r\n";
}

}  // namespace

Error ConnClosed(std::string_view what) {
  return Error(fmt::format("http: {}: connection closed", what), std::string(kConnectionClosedCode));
}

bool BodyForbidden(int status, bool head) {
  return head || status == 204 || status == 304 || (status >= 100 && status < 200);
}

Status FramedWriter::Write(std::string_view data) {
  if (hijacked_) return tl::unexpected(Error("http: response written on a hijacked connection"));
  if (failed_) return tl::unexpected(ConnClosed("write"));
  wrote_ = true;
  if (data.empty()) return {};
  if (!committed_) {
    if (declared_length() >= 0 || BodyForbidden(StatusCode(), head_)) {
      Commit(false);
    } else if (pending_.size() + data.size() > kFlushThreshold) {
      Commit(true);
    } else {
      pending_.append(data);
      return {};
    }
  }
  if (no_body_) return {};
  if (chunked_) {
    out_ += fmt::format("{:x}\r\n", data.size());
    out_.append(data);
    out_ += "\r\n";
  } else {
    out_.append(data);
  }
  body_sent_ += data.size();
  if (out_.size() >= kFlushThreshold) return Send();
  return {};
}

Status FramedWriter::Flush() {
  if (hijacked_) return {};
  if (failed_) return tl::unexpected(ConnClosed("flush"));
  wrote_ = true;
  if (!committed_) Commit(declared_length() < 0);
  return Send();
}

bool FramedWriter::Finish() {
  if (hijacked_) return false;
  if (!committed_) {
    // A handler that asked for chunks gets them, trailers included, even
    // when its whole body fits one unflushed write.
    const bool wants_chunks = base::EqualFoldASCII(headers_.Get("Transfer-Encoding"), "chunked");
    if (!wants_chunks && !BodyForbidden(StatusCode(), head_) && declared_length() < 0) {
      headers_.Set("Content-Length", std::to_string(pending_.size()));
      declared_checked_ = false;
    }
    Commit(wants_chunks);
  }
  if (chunked_) {
    out_ += "0\r\n";
    for (const auto& [k, v] : trailers_.Entries()) AppendField(out_, k, v);
    out_ += "\r\n";
  }
  if (!Send()) return false;
  if (!chunked_ && !no_body_ && declared_length() >= 0 &&
      body_sent_ != static_cast<std::uint64_t>(declared_length())) {
    return false;  // the handler broke its own Content-Length
  }
  return !close_;
}

void FramedWriter::FailWith500() {
  if (committed_) return;
  pending_.clear();
  headers_.clear();
  wrote_ = false;
  status_ = 500;
}

std::int64_t FramedWriter::declared_length() const {
  if (!declared_checked_) {
    declared_checked_ = true;
    std::string v = headers_.Get("Content-Length");
    if (!v.empty()) {
      try {
        declared_ = std::stoll(v);
      } catch (...) {
        declared_ = -1;
      }
    }
  }
  return declared_;
}

void FramedWriter::Commit(bool chunked) {
  committed_ = true;
  int status = StatusCode();
  no_body_ = BodyForbidden(status, head_);
  std::string te = base::ToLowerASCII(headers_.Get("Transfer-Encoding"));
  headers_.Del("Transfer-Encoding");
  if (!no_body_ && declared_length() < 0 && (chunked || te == "chunked")) {
    if (version_ >= 11) {
      chunked_ = true;
    } else {
      close_ = true;  // HTTP/1.0: the end of the body is the end of the connection
    }
  }
  if (chunked_) headers_.Del("Content-Length");
  std::string head;
  // The body written before the commit joins the head in one send.
  head.reserve(256 + pending_.size());
  head += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status);
  head += ' ';
  std::string_view text = StatusText(status);
  head += text.empty() ? "Status" : text;
  head += "\r\n";
  for (const auto& [k, v] : headers_.Entries()) {
    if (base::EqualFoldASCII(k, "Connection")) continue;
    AppendField(head, k, v);
  }
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  if (base::EqualFoldASCII(headers_.Get("Connection"), "close")) close_ = true;
  if (close_) {
    head += "Connection: close\r\n";
  } else if (version_ < 11) {
    head += "Connection: keep-alive\r\n";
  } else if (std::string c = headers_.Get("Connection"); !c.empty()) {
    AppendField(head, "Connection", c);
  }
  head += "\r\n";
  if (out_.empty()) {
    out_.swap(head);
  } else {
    out_.insert(0, head);
  }
  // Body bytes written before the commit go out framed like the rest.
  if (!pending_.empty() && !no_body_) {
    if (chunked_) out_ += fmt::format("{:x}\r\n", pending_.size());
    out_.append(pending_);
    if (chunked_) out_ += "\r\n";
    body_sent_ += pending_.size();
  }
  pending_.clear();
}

Status FramedWriter::Send() {
  if (out_.empty()) return {};
  bool ok = sink_.SendAll(out_);
  out_.clear();
  if (!ok) {
    failed_ = true;
    cancel_();
    return tl::unexpected(ConnClosed("write"));
  }
  return {};
}

}  // namespace brindell::net::detail
