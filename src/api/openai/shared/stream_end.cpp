#include "api/openai/shared/stream_end.h"

#include "base/text/text.h"

namespace brindell::api::openai {

namespace {

// Longer than any spelling of the marker line, so that a longer line is
// known not to be one without keeping it.
constexpr std::size_t kMarkerProbe = 32;

}  // namespace

bool StreamEndCheck::LineIsEndMarker() const {
  if (line_long_) return false;
  std::string_view line = base::TrimSpace(line_);
  if (!base::HasPrefix(line, "data:")) return false;
  return base::TrimSpace(line.substr(5)) == "[DONE]";
}

void StreamEndCheck::Scan(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!line_long_) {
      if (line_.size() + piece.size() > kMarkerProbe) {
        line_long_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (LineIsEndMarker()) done_seen_ = true;
    line_.clear();
    line_long_ = false;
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
  if (LineIsEndMarker()) done_seen_ = true;  // a marker line without its line feed
  if (!done_seen_) {
    return tl::unexpected(base::Error("the stream ended before its end marker", std::string(kStreamCutCode)));
  }
  return got;
}

base::Status StreamEndCheck::Close() {
  base::Status st = base::Ok();
  if (auto* closer = dynamic_cast<ReadCloser*>(src_.get())) st = closer->Close();
  src_.reset();
  return st;
}

}  // namespace brindell::api::openai
