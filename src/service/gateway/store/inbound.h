// The record of what one WeChat binding took from the platform: the update
// poll's cursor and every message an answer brought, kept durably before
// the poll goes on, and each message settled (answered, failed with its
// reason, or skipped) once its reply is delivered or given up. A start
// reads it back: the poll resumes from the kept cursor and every message
// taken but not settled is answered first, past the segments of its reply
// that had gone out. A message the platform hands out again is known by its
// id and handed over once.
//
// The file is "<data>/gateway/inbound/<binding>.jsonl", 0600 in a 0700
// folder: one JSON object a line, appended and synced before the call
// returns. A start rewrites it whole (atomically) from what it could read,
// so a line a crash cut short never meets the next one; so does every
// megabyte of appends. Its contents are bounded: the messages waiting for an
// answer, the bytes of one message, and the settled ids remembered. An
// answer that brings nothing but a new cursor appends nothing: the cursor is
// kept in memory and written by a whole rewrite at most once in
// cursorRewriteAfter, so an idle binding's record does not grow. A start from
// an older cursor is safe: what the platform hands out again is known.
//
//   {"account": "<bot account id>"}
//   {"seen": ["id:17", ...]}                     settled ids, oldest first
//   {"take": {"cursor", "msgs": [{"raw", "at", "sent"}], "refused": [{"key", "reason"}]}}
//   {"sent": {"key", "segments"}}                segments of the reply that went out
//   {"settle": {"key", "outcome", "reason"}}
// ("sent" of a take's message is written by a rewrite only; absent: 0.)
#pragma once

#include "base/error/error.h"
#include "service/gateway/ilink/client.h"
#include "service/gateway/ilink/message.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brindell::service::gateway {

struct InboundLimits {
  // Messages taken and not yet settled; an answer's messages past this are
  // recorded as failed at once.
  std::size_t maxPending = 256;
  // The most bytes of one message as received; a larger one is recorded as
  // failed at once (no WeChat message comes near it).
  std::size_t maxMessageBytes = 64u << 10;
  // Settled ids remembered, the newest: a message handed out again after
  // this many others is no longer known.
  std::size_t rememberedIDs = 4096;
  // Appends after which the file is rewritten from what it holds.
  std::size_t compactAfterBytes = 1u << 20;
  // A file past this is not read (one the journal writes stays far below).
  std::size_t maxFileBytes = 64u << 20;
  // The least time between two writes of a cursor that came without messages.
  std::int64_t cursorRewriteAfterMs = 10 * 60 * 1000;
};

// The reply a sender gets for a message over maxBytes.
std::string InboundTooLargeText(std::size_t maxBytes);

// The key a message is known by: its message id, else its sequence
// number, else a digest of its record.
std::string InboundMessageKey(const ilink::Message& m);

// How a taken message ended.
enum class InboundOutcome { Answered, Failed, Skipped };
std::string_view InboundOutcomeName(InboundOutcome o);

struct PendingInbound {
  std::string key;
  ilink::Message message;
  std::int64_t takenAtMs = 0;  // Unix milliseconds
  // Segments of its reply that went out before: not sent again.
  std::size_t sentSegments = 0;
};

// What a start read back.
struct InboundRecovery {
  // Lines that could not be read (a crash's cut-short last line among them).
  std::size_t unreadableLines = 0;
  // Messages of another bot account's record, given up with the record.
  std::size_t abandoned = 0;
  // Set when the file could not be read at all and was set aside.
  std::string setAside;
};

// What Take made of one poll answer.
struct InboundTaken {
  std::vector<ilink::Message> handOver;  // new messages, in the answer's order
  std::size_t duplicates = 0;            // already known: not handed over
  struct Refusal {
    std::string key;
    std::string reason;
    ilink::Message message;
    bool tooLarge = false;  // over maxMessageBytes: its sender is told so
  };
  std::vector<Refusal> refused;  // recorded as failed, not handed over
};

class InboundJournal {
 public:
  // Reads the record at path (a missing one is empty), drops it when it
  // belongs to another bot account than account, and writes it back whole.
  static base::Result<std::unique_ptr<InboundJournal>> Open(const std::filesystem::path& path, std::string account,
                                                            InboundLimits limits, InboundRecovery* recovery = nullptr);
  ~InboundJournal();
  InboundJournal(const InboundJournal&) = delete;
  InboundJournal& operator=(const InboundJournal&) = delete;

  // The cursor the next poll starts from.
  std::string Cursor() const;
  // The messages taken and not settled, in the order taken.
  std::vector<PendingInbound> Pending() const;

  // Keeps one poll answer: its new messages and cursor, synced to disk
  // before it returns. On failure nothing of the answer is kept.
  base::Result<InboundTaken> Take(const ilink::UpdatesResponse& answer, std::int64_t nowMs);
  // Settles a taken message; one not pending is no change. On a failed
  // write the message is still settled in memory (it is not answered twice
  // in this run) and the error returned.
  base::Status Settle(const std::string& key, InboundOutcome outcome, std::string_view reason);
  // Notes that the first segments of the reply to a pending message went
  // out, synced before it returns; one not pending is no change.
  base::Status RecordSent(const std::string& key, std::size_t segments);
  // The segments of the reply to a pending message that went out; 0 for
  // one not pending.
  std::size_t SentSegments(const std::string& key) const;

  const std::filesystem::path& Path() const { return path_; }

 private:
  InboundJournal(std::filesystem::path path, std::string account, InboundLimits limits);
  base::Status load(InboundRecovery* recovery);
  // Appends whole lines and syncs them; the caller holds mu_.
  base::Status appendLocked(const std::string& lines);
  // Rewrites the file from memory; the caller holds mu_.
  base::Status rewriteLocked();
  PendingInbound* pendingLocked(const std::string& key);
  // Adds a settled key to the remembered ones, the oldest past the bound forgotten.
  void rememberLocked(const std::string& key);
  bool knownLocked(const std::string& key) const;

  const std::filesystem::path path_;
  const std::string account_;
  const InboundLimits limits_;
  mutable std::mutex mu_;  // guards everything below
  int fd_ = -1;
  std::size_t appended_ = 0;
  std::string cursor_;
  // When the cursor was last written (Take's clock); 0: not since the start.
  std::int64_t cursorWrittenAtMs_ = 0;
  std::vector<PendingInbound> pending_;
  std::unordered_set<std::string> pendingKeys_;  // the keys of pending_
  std::deque<std::string> seen_;                 // settled keys remembered, oldest first
  std::unordered_set<std::string> seenKeys_;     // the keys of seen_
};

// The record's file of a binding in folder: the id with every character
// but letters, digits, "-", "_" and "." spelled out.
std::filesystem::path InboundJournalPath(const std::filesystem::path& folder, std::string_view bindingID);

}  // namespace brindell::service::gateway
