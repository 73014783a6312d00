#include "api/openai/shared/stream_end.h"

#include "api/openai/shared/errors.h"
#include "base/text/json.h"
#include "base/text/text.h"

namespace brindell::api::openai {

namespace {

// The longest event line StreamEndCheck reads for an error; a longer one is
// handed on as a chunk. llama-server's error events are a few hundred bytes.
constexpr std::size_t kMaxErrorLine = 64 * 1024;

// The most of an engine's error text a client is shown.
constexpr std::size_t kMaxShownError = 2048;

}  // namespace

std::optional<std::string> EngineErrorMessage(std::string_view payload) {
  payload = base::TrimSpace(payload);
  // Chunks are objects too: only one that names an error is decoded twice.
  if (!base::HasPrefix(payload, "{") || payload.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto parsed = base::ParseJSON(payload);
  if (!parsed || !parsed->is_object() || parsed->contains("choices")) return std::nullopt;
  auto it = parsed->find("error");
  if (it == parsed->end() || it->is_null()) return std::nullopt;
  std::string message;
  if (it->is_string()) {
    message = it->get<std::string>();
  } else if (it->is_object()) {
    message = base::GetString(*it, "message").value_or("");
  }
  if (base::TrimSpace(message).empty()) message = base::EncodeJSON(*it);
  message = base::ToValidUTF8(base::TruncateBytes(base::TrimSpace(message), kMaxShownError));
  return WithoutEngineAddress(message);
}

StreamEnd::Payload StreamEnd::See(std::string_view payload) {
  payload = base::TrimSpace(payload);
  if (payload == "[DONE]") {
    done_ = true;
    return Payload::kEndMarker;
  }
  if (auto message = EngineErrorMessage(payload)) {
    if (!error_) error_ = base::Error(*message, std::string(kEngineStreamErrorCode));
    return Payload::kError;
  }
  return Payload::kChunk;
}

std::optional<base::Error> StreamEnd::Broken(const base::Error* read_error) const {
  if (error_) return error_;
  if (read_error != nullptr) return *read_error;
  if (done_) return std::nullopt;
  return base::Error("the stream ended before its end marker", std::string(kStreamCutCode));
}

void StreamEndCheck::EndLine() {
  if (!line_long_) {
    std::string_view line = base::TrimSpace(line_);
    if (base::HasPrefix(line, "data:")) (void)end_.See(line.substr(5));
  }
  line_.clear();
  line_long_ = false;
}

void StreamEndCheck::Scan(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!line_long_) {
      if (line_.size() + piece.size() > kMaxErrorLine) {
        line_long_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    EndLine();
    bytes.remove_prefix(nl + 1);
  }
}

base::Result<std::size_t> StreamEndCheck::Read(char* buf, std::size_t n) {
  if (!src_) return base::Err("read on closed body");
  auto got = src_->Read(buf, n);
  if (!got) return got;
  if (*got > 0) {
    Scan(std::string_view(buf, *got));
    return got;
  }
  EndLine();  // a last line without its line feed
  if (auto broken = end_.Broken()) return tl::unexpected(*broken);
  return got;
}

base::Status StreamEndCheck::Close() {
  base::Status st = base::Ok();
  if (auto* closer = dynamic_cast<ReadCloser*>(src_.get())) st = closer->Close();
  src_.reset();
  return st;
}

}  // namespace brindell::api::openai
