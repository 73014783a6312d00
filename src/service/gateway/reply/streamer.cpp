/*
 * Reads an agent run's events and turns the model's text into segments that are sent while the
 * answer is still arriving. streamWechatAssistantResponse strips known image URLs from the text
 * and passes it to appendWechatAssistantDelta, which records it in the reply and sends the
 * segments that the paragraph streamer completes. What the streamer still holds is sent by one
 * Flush after a normal end of the stream. The pseudo-stream sender keeps its own count of segments
 * and pauses between them.
 */
#include "service/gateway/reply/streamer.h"

#include "base/text/text.h"

#include <algorithm>
#include <array>

namespace brindell::service::gateway {

namespace {

bool IsSentenceMark(char32_t r) {
  static constexpr std::array<char32_t, 8> kMarks = {U'!', U'.', U';', U'?', U'。', U'！', U'；', U'？'};
  return std::find(kMarks.begin(), kMarks.end(), r) != kMarks.end();
}

std::string NormalizeLineEnds(std::string_view chunk) {
  if (chunk.find('\r') == std::string_view::npos) return std::string(chunk);
  // "\r\n" is replaced first so that it gives one line feed. If a chunk ends between the two
  // characters they give two, and the blank line between is dropped by Add.
  return base::ReplaceAll(base::ReplaceAll(chunk, "\r\n", "\n"), "\r", "\n");
}

}  // namespace

void wechatParagraphStreamer::Consume(std::size_t n, std::size_t runes) {
  start_ += n;
  // The count is unsigned and was summed chunk by chunk, so the min keeps it from wrapping should
  // the joined text count differently.
  pending_runes_ -= std::min(runes, pending_runes_);
  newline_scan_ = std::max(newline_scan_, start_);
  // The head of the pending text has changed, so an earlier vain search for a mark says nothing
  // about it.
  head_has_no_mark_ = false;
}

std::vector<std::string> wechatParagraphStreamer::Add(std::string_view chunk) {
  std::vector<std::string> out;
  const std::string text = NormalizeLineEnds(chunk);
  buf_ += text;
  pending_runes_ += base::RuneCount(text);
  for (;;) {
    // Line ends are taken before the length is looked at, so a finished line goes out whole
    // however long it is.
    const std::size_t nl = buf_.find('\n', newline_scan_);
    if (nl != std::string::npos) {
      const std::string_view line(buf_.data() + start_, nl - start_);
      if (std::string segment = base::TrimmedCopy(line); !segment.empty()) out.push_back(std::move(segment));
      Consume(nl - start_ + 1, base::RuneCount(line) + 1);
      continue;
    }
    newline_scan_ = buf_.size();
    // Once the first rune-limit characters are known to hold no mark, later text cannot change
    // that; only a line end can then release them.
    if (pending_runes_ < rune_limit_ || head_has_no_mark_) break;
    // The last sentence mark among the first rune-limit characters.
    std::size_t i = start_;
    std::size_t cut = std::string::npos;
    std::size_t cut_runes = 0;
    // With a limit of 10, "abc. defghi" has 11 characters; the last mark within the first 10 is
    // the fourth, so "abc." goes out and 7 characters stay pending.
    for (std::size_t runes = 0; runes < rune_limit_ && i < buf_.size(); ++runes) {
      std::size_t size = 0;
      const char32_t r = base::DecodeRune(buf_, i, &size);
      i += size;
      if (IsSentenceMark(r)) {
        cut = i;
        cut_runes = runes + 1;
      }
    }
    if (cut == std::string::npos) {
      head_has_no_mark_ = true;
      break;
    }
    const std::string_view head(buf_.data() + start_, cut - start_);
    if (std::string segment = base::TrimmedCopy(head); !segment.empty()) out.push_back(std::move(segment));
    Consume(cut - start_, cut_runes);
  }
  // Emitted text goes once it is the larger part, so that keeping the
  // pending text costs amortised linear time.
  if (start_ > 0 && start_ >= buf_.size() - start_) {
    buf_.erase(0, start_);
    // Cannot wrap, since newline_scan_ is never behind start_.
    newline_scan_ -= start_;
    start_ = 0;
  }
  return out;
}

std::string wechatParagraphStreamer::Flush() {
  std::string rest = base::TrimmedCopy(std::string_view(buf_).substr(start_));
  buf_.clear();
  start_ = 0;
  newline_scan_ = 0;
  pending_runes_ = 0;
  head_has_no_mark_ = false;
  return rest;
}

std::chrono::milliseconds wechatPseudoStreamDelay(std::string_view text) {
  const auto runes = static_cast<std::int64_t>(base::RuneCount(base::TrimSpace(text)));
  // Ten characters give 380 ms; from 113 on, the sum passes 1200 and is capped.
  return std::chrono::milliseconds(std::clamp<std::int64_t>(300 + 8 * runes, 300, 1200));
}

base::Status wechatPseudoStreamSender::Send(std::string_view text) {
  const std::string_view body = base::TrimSpace(text);
  // Blank texts leave before the count, so alreadySent has to be a count of non-blank segments.
  if (body.empty()) return base::Ok();
  if (sent_count_ < already_sent_) {
    ++sent_count_;
    return base::Ok();
  }
  if (sent_count_ > 0 && pause_) pause_(wechatPseudoStreamDelay(body));
  // A failed send is not counted, so SentCount stays at the segments that really went out.
  if (auto st = send_(body); !st) return st;
  ++sent_count_;
  return base::Ok();
}

base::Status appendWechatAssistantDelta(std::string& reply, wechatParagraphStreamer& streamer,
                                        const wechatSendFunc& send, std::string_view chunk) {
  if (chunk.empty()) return base::Ok();
  // Recorded before sending, so the reply text still includes this chunk when a send fails.
  reply.append(chunk);
  for (const std::string& segment : streamer.Add(chunk)) {
    if (auto st = send(segment); !st) return st;
  }
  return base::Ok();
}

wechatStreamedReply streamWechatAssistantResponse(const base::Context& ctx, base::Stream<agent::event::Event>& events,
                                                  const wechatSendFunc& send, const wechatImageFunc& image,
                                                  const wechatWarnFunc& warn) {
  std::string reply;
  std::string last_full;
  std::vector<std::string> urls;
  wechatParagraphStreamer streamer;
  auto finish = [&](base::Status st) {
    // A closing whole answer, if one came, takes precedence over the joined chunks as the final
    // text.
    const std::string& text = !base::IsBlank(last_full) ? last_full : reply;
    return wechatStreamedReply{base::TrimmedCopy(replyWithGeneratedImages(text, urls)), std::move(st)};
  };

  while (auto ev = events.Recv(ctx)) {
    if (!ev->response) continue;
    const agent::model::Response& r = *ev->response;
    if (r.error) return finish(base::Err(base::Error(r.error->message)));

    const std::vector<wechatGeneratedImage> images = extractWechatGeneratedImages(*ev);
    if (!images.empty()) {
      for (const wechatGeneratedImage& img : images) {
        const std::string url = base::TrimmedCopy(img.URL);
        if (url.empty()) continue;
        // Noted before delivery, so the URL is taken out of later text even if the image cannot be
        // delivered; such a failure is only warned about and the reading goes on.
        urls.push_back(url);
        if (!image) continue;
        if (auto st = image(img.URL, img.Prompt, img.Model, img.Size); !st && warn) {
          warn("wechat generated image delivery failed", {{"error", st.error().message()}, {"url", url}});
        }
      }
      continue;
    }
    // A tool's result is for the model, never for the WeChat user.
    if (r.object == agent::event::kObjectToolResponse) continue;

    for (const agent::model::Choice& c : r.choices) {
      if (!c.delta.content.empty()) {
        const std::string chunk = removeWechatGeneratedImageURLs(c.delta.content, urls);
        if (auto st = appendWechatAssistantDelta(reply, streamer, send, chunk); !st) return finish(std::move(st));
        continue;
      }
      std::string full = removeWechatGeneratedImageURLs(c.message.content, urls);
      if (base::IsBlank(full)) continue;
      base::Status st = base::Ok();
      if (reply.empty()) {
        st = appendWechatAssistantDelta(reply, streamer, send, full);
      } else if (full != reply && base::TrimSpace(full) != base::TrimSpace(reply) && base::HasPrefix(full, reply)) {
        st = appendWechatAssistantDelta(reply, streamer, send, std::string_view(full).substr(reply.size()));
      }
      // Moved only after the suffix above has been used, and before the error return, so that
      // finish sees it.
      last_full = std::move(full);
      if (!st) return finish(std::move(st));
    }
  }
  // The loop ends both when the stream does and when the context does; a cancelled run must not
  // send the held text.
  if (ctx.Done()) return finish(ctx.Err());

  if (const std::string rest = streamer.Flush(); !rest.empty()) {
    if (auto st = send(rest); !st) return finish(std::move(st));
  }
  return finish(base::Ok());
}

}  // namespace brindell::service::gateway
