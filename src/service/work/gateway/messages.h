// Turning an inbound gateway request into the user message the work agent
// runs on: each content part checked and converted (texts, images, audio,
// files; links and places as text), parts given by address downloaded
// under the address policy, inbound files stored in the upload store, and
// on Telegram the audio clips replaced by their transcripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/work/gateway/audio.h"
#include "service/work/gateway/fetch.h"
#include "service/work/gwproto/gwproto.h"
#include "service/work/uploads/uploads.h"

namespace brindell::service::work::gateway {

inline constexpr std::int64_t kDefaultMaxPartBytes = 8388608;
inline constexpr std::chrono::seconds kTranscribeTimeout{45};

// The channel-side view of a request.
struct InboundMessage {
  std::string Channel;  // "http" when blank
  std::string From;
  std::string To;
  std::string Thread;
  std::string MessageID;
  std::string Text;
};

// "<channel>:thread:<thread>" for a thread, else "<channel>:dm:<from>".
base::Result<std::string> DefaultSessionID(const InboundMessage& in);
InboundMessage inboundFromRequest(std::string_view text, const gwproto::MessageRequest& req);

// a and b trimmed, joined by one line break when both are not empty.
std::string joinText(std::string_view a, std::string_view b);

// The upload folder of a request: channel, storage user and session.
uploads::Scope uploadScopeFromRequest(const gwproto::MessageRequest& req);

struct normalizedMessage {
  std::string inboundText;        // what the gateway's own checks read
  agent::model::Message message;  // role "user"
};

// What the result of audio rewriting hands on.
struct rewrittenAudio {
  std::string text;  // the message text
  std::vector<agent::model::ContentPart> parts;
  std::string transcriptBlock;      // for the model, beside the text
  std::string inboundTranscripts;   // for the inbound text
};

// The collaborators of message normalisation; every one may be missing.
struct messageNormalizer {
  std::shared_ptr<const uploads::Store> uploads;  // none: files travel inline
  std::shared_ptr<partFetcher> fetcher;           // none: the default policy's downloader
  std::shared_ptr<audioTranscriber> transcriber;  // none: audio is never transcribed
  std::int64_t maxPartBytes = kDefaultMaxPartBytes;  // 0 or less: the default

  base::Result<normalizedMessage> normalizeUserMessage(const base::Context& ctx,
                                                       const gwproto::MessageRequest& req) const;

  // The converted parts and the text of the text-like ones.
  base::Result<std::pair<std::vector<agent::model::ContentPart>, std::string>> normalizeContentParts(
      const base::Context& ctx, const std::vector<gwproto::ContentPart>& parts, const uploads::Scope& scope) const;

  rewrittenAudio rewriteAudioMessage(const base::Context& ctx, std::string_view channel, std::string text,
                                     std::vector<agent::model::ContentPart> parts) const;

  base::Result<fetched> fetchContentPart(const base::Context& ctx, std::string_view url) const;

 private:
  struct partResult {
    agent::model::ContentPart part;
    std::string text;  // set for text-like parts
  };
  base::Result<partResult> normalizeContentPart(const base::Context& ctx, const gwproto::ContentPart& p,
                                                const uploads::Scope& scope) const;
  base::Result<agent::model::ContentPart> normalizeAudio(const base::Context& ctx, const gwproto::AudioPart& a) const;
  base::Result<agent::model::ContentPart> normalizeFile(const base::Context& ctx, const gwproto::FilePart& f,
                                                        const uploads::Scope& scope) const;
  base::Result<agent::model::ContentPart> persistNormalizedFile(const base::Context& ctx, const uploads::Scope& scope,
                                                                std::string name, std::string mime,
                                                                std::string data) const;
  std::int64_t partLimit() const { return maxPartBytes > 0 ? maxPartBytes : kDefaultMaxPartBytes; }
};

// The text a place becomes: its name, then "latitude=" and "longitude=" lines.
std::string locationText(const gwproto::LocationPart& l);

}  // namespace brindell::service::work::gateway
