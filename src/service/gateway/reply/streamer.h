// The streamed text of a WeChat reply: the paragraph streamer that cuts the
// model's answer into segments as it arrives, the pseudo-stream sender that
// sends each segment with a pause like typing before every later one, and
// the reader of an agent run's events that feeds both and hands generated
// images to their delivery. Everything runs on the caller's task.
#pragma once

#include "agent/event/event.h"
#include "base/error/error.h"
#include "base/sync/channel.h"
#include "base/sync/context.h"
#include "service/gateway/reply/images.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::gateway {

// The characters from which text without a line end is cut at a sentence mark.
inline constexpr std::size_t kWechatParagraphRuneLimit = 180;

// Cuts streamed text into segments: every line as soon as its line end
// arrives, and an open line at its last sentence mark within the first
// rune-limit characters once that many are waiting. Blank lines never become
// segments. Each character is looked at a bounded number of times, so a
// long answer costs linear time.
class wechatParagraphStreamer {
 public:
  explicit wechatParagraphStreamer(std::size_t runeLimit = kWechatParagraphRuneLimit) : rune_limit_(runeLimit) {}

  // The segments the chunk completes, in order ("\r\n" and "\r" end lines too).
  std::vector<std::string> Add(std::string_view chunk);
  // The text still held, trimmed; the streamer is empty afterwards.
  std::string Flush();

 private:
  // Drops the first n bytes of the pending text (n runes of it).
  void Consume(std::size_t n, std::size_t runes);

  const std::size_t rune_limit_;
  std::string buf_;             // pending text is buf_[start_, end)
  std::size_t start_ = 0;
  std::size_t newline_scan_ = 0;  // buf_[start_, newline_scan_) holds no line feed
  std::size_t pending_runes_ = 0;
  bool head_has_no_mark_ = false;  // the first rune-limit characters were scanned in vain
};

// The pause before a later segment: 300 ms plus 8 ms per character of the
// trimmed text, within 300 ms and 1200 ms.
std::chrono::milliseconds wechatPseudoStreamDelay(std::string_view text);

using wechatSendFunc = std::function<base::Status(std::string_view text)>;
using wechatSleepFunc = std::function<void(std::chrono::milliseconds)>;

// Sends the segments of one reply: the first at once, each later one after
// the pause of its own length; blank texts are skipped. The first
// alreadySent segments went out before (a reply cut short by a restart):
// they count as sent but are neither sent again nor waited for.
class wechatPseudoStreamSender {
 public:
  wechatPseudoStreamSender(wechatSendFunc send, wechatSleepFunc pause, int alreadySent = 0)
      : send_(std::move(send)), pause_(std::move(pause)), already_sent_(alreadySent) {}

  base::Status Send(std::string_view text);
  // The segments sent successfully so far, those sent before included.
  int SentCount() const { return sent_count_; }

 private:
  wechatSendFunc send_;
  wechatSleepFunc pause_;
  const int already_sent_;
  int sent_count_ = 0;
};

// Adds a non-empty chunk to the reply text and sends the segments it
// completes; the first send error is returned at once.
base::Status appendWechatAssistantDelta(std::string& reply, wechatParagraphStreamer& streamer,
                                        const wechatSendFunc& send, std::string_view chunk);

// Delivers one generated image; prompt, model and size come with the URL.
using wechatImageFunc = std::function<base::Status(const std::string& url, const std::string& prompt,
                                                   const std::string& model, const std::string& size)>;

// What the reading of a run's events gives: the final reply text (image
// URLs taken out, one marker line per image) and the error that ended it.
struct wechatStreamedReply {
  std::string Text;
  base::Status Status = base::Ok();
};

// A reply made ready for delivery: the run's event stream, or a text to
// send as it is; the model, the reply kind ("persona", "fallback",
// "assistant-chat") and the session id go into the log.
struct wechatPreparedReply {
  std::optional<base::Stream<agent::event::Event>> Events;
  std::string DirectReply;
  std::string Model;
  std::string Kind;
  std::string SessionID;
};

// Reads the run's events until the stream ends (or ctx does): the model's
// streamed text goes out in segments through send, a closing whole answer
// adds only what the chunks missed, generated images go to image, and tool
// results never become text. A response error or a send error ends the
// reading without sending the held text.
wechatStreamedReply streamWechatAssistantResponse(const base::Context& ctx, base::Stream<agent::event::Event>& events,
                                                  const wechatSendFunc& send, const wechatImageFunc& image,
                                                  const wechatWarnFunc& warn);

}  // namespace brindell::service::gateway
