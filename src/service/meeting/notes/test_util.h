// Test helpers of the meeting notes: a chat API that answers with scripted
// streams, and the stream lines of one answer piece.
#pragma once

#include "base/text/json.h"
#include "service/meeting/notes/notes_summarizer.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindell::service::meeting::testutil {

// A stream over fixed bytes, handed out a few at a time so that lines span reads.
class ScriptedStream : public ChatStreamReader {
 public:
  ScriptedStream(std::string data, std::function<void()> on_read = {})
      : data_(std::move(data)), on_read_(std::move(on_read)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (on_read_) on_read_();
    std::size_t k = std::min({n, data_.size() - at_, kPiece});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  bool closed = false;

 private:
  static constexpr std::size_t kPiece = 7;
  std::string data_;
  std::size_t at_ = 0;
  std::function<void()> on_read_;
};

struct ScriptedAnswer {
  int status = 200;
  std::string stream;  // the event lines
  std::string error_body;
};

// Answers each request with the next scripted answer (the last one repeats)
// and keeps every body it was sent.
class ScriptedChatClient : public ChatStreamClient {
 public:
  explicit ScriptedChatClient(std::vector<ScriptedAnswer> answers) : answers_(std::move(answers)) {}
  ChatStreamResponse OpenAIChatStream(const base::Context&, std::string body) override {
    bodies.push_back(base::Json::parse(body));
    const ScriptedAnswer& a = answers_[std::min(bodies.size() - 1, answers_.size() - 1)];
    ChatStreamResponse r;
    r.Status = a.status;
    r.ErrorBody = a.error_body;
    if (a.status == 200) r.Stream = std::make_unique<ScriptedStream>(a.stream, on_read);
    return r;
  }
  std::vector<base::Json> bodies;
  std::function<void()> on_read;

 private:
  std::vector<ScriptedAnswer> answers_;
};

inline std::string chunk(const std::string& content) {
  return "data: " + base::Json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

}  // namespace brindell::service::meeting::testutil
