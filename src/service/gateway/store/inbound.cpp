/*
 * Keeps a durable record of a bot's incoming messages as a file of JSON lines, so that a restart
 * neither loses a waiting message nor takes a remembered one twice. Open replays the file through
 * load and writes it out compact; after that Take records new messages before handing them over,
 * RecordSent notes how much of a reply went out, and Settle closes a message. A key moves from the
 * pending set to a bounded list of seen keys, and both are checked for duplicates. One mutex
 * guards all of this state, and methods ending in Locked expect it to be held.
 */
#include "service/gateway/store/inbound.h"

#include "base/aside.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <system_error>
#include <unordered_map>

namespace brindell::service::gateway {

namespace {

using base::Json;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// load splits the record at newlines, so an entry must end in one and hold no other; JSON escapes
// any line break inside a message's text.
std::string Line(const Json& j) { return base::EncodeJSON(j, {.escape_html = false}) + "\n"; }

// The record stores a message as its raw text without its key, so load parses it again and derives
// the key from the result.
base::Result<ilink::Message> MessageOfRaw(std::string_view raw) {
  auto j = base::ParseJSON(raw);
  if (!j) return base::Err("undecodable message");
  return ilink::ParseMessage(*j);
}

}  // namespace

// The prefix keeps the kinds of key apart: message_id 7 gives "id:7" and seq 7 gives "seq:7". Keys
// are written to the record, so with another format the keys already stored would no longer match,
// and messages seen before would be taken as new.
std::string InboundMessageKey(const ilink::Message& m) {
  if (m.message_id != 0) return "id:" + std::to_string(m.message_id);
  if (m.seq != 0) return "seq:" + std::to_string(m.seq);
  return "raw:" + base::Sha256Hex(m.raw).substr(0, 32);
}

// The shift gives whole units of 1024 bytes, rounded down: 65536 is shown as 64KB.
std::string InboundTooLargeText(std::size_t maxBytes) {
  return fmt::format("这条消息太大（超过 {}KB），无法接收，请精简或分几条重新发送。", maxBytes >> 10);
}

// The name is written to the settle line for a reader of the file; load uses only the key of that
// line.
std::string_view InboundOutcomeName(InboundOutcome o) {
  switch (o) {
    case InboundOutcome::Answered:
      return "answered";
    case InboundOutcome::Failed:
      return "failed";
    case InboundOutcome::Skipped:
      return "skipped";
  }
  return "failed";
}

// Turns a binding ID into one file name inside the folder. Other bytes, the percent sign among
// them, become a percent sign and two hex digits, so different IDs give different names. A dot is
// kept except at the start: "../a" becomes "%2e.%2fa.jsonl".
std::filesystem::path InboundJournalPath(const std::filesystem::path& folder, std::string_view bindingID) {
  std::string name;
  for (char c : bindingID) {
    // A plain char may be negative for bytes past 0x7f, and isalnum is undefined for such values.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || (c == '.' && !name.empty())) {
      name.push_back(c);
    } else {
      name += fmt::format("%{:02x}", u);
    }
  }
  // A lone percent sign can't clash with an escaped ID, where two digits always follow it.
  if (name.empty()) name = "%";
  return folder / (name + ".jsonl");
}

InboundJournal::InboundJournal(std::filesystem::path path, std::string account, InboundLimits limits)
    : path_(std::move(path)), account_(std::move(account)), limits_(limits) {}

InboundJournal::~InboundJournal() {
  if (fd_ >= 0) ::close(fd_);
}

// Loads what the file holds, then rewrites it at once. The rewrite creates a missing file, drops
// unreadable lines, names the current account and removes a last line without its end, which the
// next append would otherwise run into. recovery may be null.
base::Result<std::unique_ptr<InboundJournal>> InboundJournal::Open(const std::filesystem::path& path,
                                                                   std::string account, InboundLimits limits,
                                                                   InboundRecovery* recovery) {
  if (auto made = base::MakeDirs(path.parent_path(), kFolderMode); !made) {
    return base::WrapErr(made.error(), "make inbound record folder {}: {}", path.parent_path().string());
  }
  std::unique_ptr<InboundJournal> j(new InboundJournal(path, std::move(account), limits));
  InboundRecovery ignored;
  if (auto st = j->load(recovery != nullptr ? recovery : &ignored); !st) return tl::unexpected(st.error());
  // load locks the mutex itself, so it can be taken here only after load has returned.
  std::lock_guard lock(j->mu_);
  if (auto st = j->rewriteLocked(); !st) return tl::unexpected(st.error());
  return j;
}

// Replays the lines in order into local lists and moves the result to the members at the end. A
// missing file is an empty record. lstat does not follow a symbolic link, so a link is set aside
// like anything else that is not a regular file.
base::Status InboundJournal::load(InboundRecovery* recovery) {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Err(base::ErrnoError(fmt::format("inbound record {}", path_.string()), errno));
  }
  // Success means starting empty, with the old file kept under the name put in recovery. If it
  // can't be moved, opening fails, so the rewrite in Open never replaces it.
  auto setAside = [&](std::string_view why) -> base::Status {
    auto aside = base::SetAside(path_.string(), base::Time::Now());
    if (!aside) {
      return base::Err("inbound record {} {} and cannot be set aside: {}", path_.string(), why, aside.error().message());
    }
    recovery->setAside = *aside;
    return base::Ok();
  };
  if (!S_ISREG(st.st_mode)) return setAside("is not a regular file");
  // Checked before reading, so an oversized file is not pulled into memory.
  if (static_cast<std::uint64_t>(st.st_size) > limits_.maxFileBytes) return setAside("is larger than it can be");
  auto text = base::ReadFile(path_);
  if (!text) return tl::unexpected(text.error());

  std::string account;
  bool have_account = false;
  std::string cursor;
  // Every message taken, in order; a settled one keeps its place with its key cleared.
  std::vector<PendingInbound> taken;
  std::unordered_map<std::string, std::size_t> live;  // key -> its unsettled entry in taken
  std::lock_guard lock(mu_);
  // The entry is only blanked, because erasing it would shift the positions that live holds for
  // later ones. A key that was never taken is remembered too, which the seen and refused lists
  // rely on.
  auto settle = [&](const std::string& key) {
    if (auto it = live.find(key); it != live.end()) {
      taken[it->second].key.clear();
      live.erase(it);
    }
    rememberLocked(key);
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (base::IsBlank(line)) continue;
    auto j = base::ParseJSON(line);
    // A line without its end is one a crash cut short: it never took effect.
    if (!j || !j->is_object() || nl == std::string_view::npos) {
      ++recovery->unreadableLines;
      continue;
    }
    if (auto a = base::GetString(*j, "account")) {
      account = *a;
      have_account = true;
    } else if (const Json* keys = base::FindField(*j, "seen"); keys != nullptr && keys->is_array()) {
      for (const Json& k : *keys) {
        if (k.is_string()) settle(k.get<std::string>());
      }
    } else if (const Json* take = base::FindField(*j, "take"); take != nullptr && take->is_object()) {
      // A take without a cursor leaves the one from an earlier line in force.
      if (auto c = base::GetString(*take, "cursor"); c && !c->empty()) cursor = *c;
      if (const Json* msgs = base::FindField(*take, "msgs"); msgs != nullptr && msgs->is_array()) {
        for (const Json& m : *msgs) {
          auto raw = base::GetString(m, "raw");
          auto parsed = raw ? MessageOfRaw(*raw) : base::Result<ilink::Message>(base::Err("no raw message"));
          if (!parsed) {
            ++recovery->unreadableLines;
            continue;
          }
          std::string key = InboundMessageKey(*parsed);
          // The first copy wins, and a message settled by an earlier line is not brought back.
          if (live.contains(key) || seenKeys_.contains(key)) continue;
          live.emplace(key, taken.size());
          // Clamped before the cast below, where -1 would turn into a huge count.
          const std::int64_t sent = std::max<std::int64_t>(0, base::GetInt(m, "sent").value_or(0));
          taken.push_back(
              {std::move(key), std::move(*parsed), base::GetInt(m, "at").value_or(0), static_cast<std::size_t>(sent)});
        }
      }
      if (const Json* refused = base::FindField(*take, "refused"); refused != nullptr && refused->is_array()) {
        for (const Json& r : *refused) {
          // A refused message counts as dealt with, so it is not taken if it is delivered again.
          if (auto k = base::GetString(r, "key")) settle(*k);
        }
      }
    } else if (const Json* s = base::FindField(*j, "settle"); s != nullptr && s->is_object()) {
      if (auto k = base::GetString(*s, "key")) settle(*k);
    } else if (const Json* sent = base::FindField(*j, "sent"); sent != nullptr && sent->is_object()) {
      auto k = base::GetString(*sent, "key");
      auto n = base::GetInt(*sent, "segments");
      if (!k || !n || *n < 0) {
        ++recovery->unreadableLines;
      } else if (auto it = live.find(*k); it != live.end()) {
        auto& p = taken[it->second];
        // The count only rises: 3 followed by 2 stays 3. A line for a message already settled is
        // passed over without counting as unreadable.
        p.sentSegments = std::max(p.sentSegments, static_cast<std::size_t>(*n));
      }
    } else {
      ++recovery->unreadableLines;
    }
  }
  // The replay has already filled the seen keys, so they are cleared here; cursor and pending
  // messages are not yet set. A file that names no account is read as this one's.
  if (have_account && account != account_) {
    // Another bot's cursor and turns mean nothing to this one.
    recovery->abandoned = live.size();
    seen_.clear();
    seenKeys_.clear();
    return base::Ok();
  }
  cursor_ = std::move(cursor);
  for (auto& p : taken) {
    if (!p.key.empty()) pending_.push_back(std::move(p));
  }
  // A record written under other bounds keeps its newest pending messages.
  if (pending_.size() > limits_.maxPending) {
    // Drops from the front, where the oldest are: 12 pending with a limit of 10 lose the first
    // two. The key set is filled only afterwards, so a dropped message does not count as known.
    pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(limits_.maxPending));
  }
  for (const auto& p : pending_) pendingKeys_.insert(p.key);
  return base::Ok();
}

std::string InboundJournal::Cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

// Returns a copy, so a caller can walk it while other calls take or settle messages.
std::vector<PendingInbound> InboundJournal::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

// Sorts the answer into duplicates, refused and accepted messages, writes the last two as one
// line, and only then changes the pending list and hands messages over. If the append fails, the
// cursor and pending list stay as they were.
base::Result<InboundTaken> InboundJournal::Take(const ilink::UpdatesResponse& answer, std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  InboundTaken out;
  std::vector<PendingInbound> accepted;
  std::unordered_set<std::string> in_answer;
  Json msgs = Json::array();
  Json refused = Json::array();
  for (const ilink::Message& m : answer.msgs) {
    const std::string key = InboundMessageKey(m);
    // Accepted keys join the pending set only after the append, so a repeat within the same answer
    // has to be caught by in_answer.
    if (knownLocked(key) || !in_answer.insert(key).second) {
      ++out.duplicates;
      continue;
    }
    std::string reason;
    const bool too_large = m.raw.size() > limits_.maxMessageBytes;
    if (too_large) {
      reason = fmt::format("message too large to keep: {} bytes, at most {}", m.raw.size(), limits_.maxMessageBytes);
    } else if (pending_.size() + accepted.size() >= limits_.maxPending) {
      // Messages accepted from this answer count as well: with a limit of 10 and 8 waiting, five
      // new ones give two accepted and three refused.
      reason = fmt::format("too many messages waiting for an answer: at most {}", limits_.maxPending);
    }
    if (!reason.empty()) {
      // Copies the reason, so it must come before the next line moves it away.
      refused.push_back({{"key", key}, {"reason", reason}});
      out.refused.push_back({key, std::move(reason), m, too_large});
      continue;
    }
    msgs.push_back({{"raw", m.raw}, {"at", nowMs}});
    accepted.push_back({key, m, nowMs});
  }
  const std::string cursor = answer.get_updates_buf.empty() ? cursor_ : answer.get_updates_buf;
  // Starts the clock at the first call; counted from zero, the first idle poll with a new cursor
  // would look overdue and force a rewrite.
  if (cursorWrittenAtMs_ == 0) cursorWrittenAtMs_ = nowMs;
  if (msgs.empty() && refused.empty()) {
    if (cursor == cursor_) return out;
    // Nothing new but the cursor: appending it would grow the record with
    // every idle poll. It is written with the next take, a compaction, or a
    // rewrite once cursorRewriteAfterMs has passed.
    cursor_ = cursor;
    // If the rewrite fails the time is not updated, so the next poll that moves the cursor tries
    // again.
    if (nowMs - cursorWrittenAtMs_ >= limits_.cursorRewriteAfterMs) {
      if (auto st = rewriteLocked(); !st) return tl::unexpected(st.error());
      cursorWrittenAtMs_ = nowMs;
    }
    return out;
  }
  Json take = {{"cursor", cursor}, {"msgs", std::move(msgs)}};
  if (!refused.empty()) take["refused"] = std::move(refused);
  // Cursor and messages share one line, so a crash can't leave a cursor that has moved past
  // messages the record does not hold: a line cut short is ignored as a whole.
  if (auto st = appendLocked(Line({{"take", std::move(take)}})); !st) return tl::unexpected(st.error());
  cursor_ = cursor;
  cursorWrittenAtMs_ = nowMs;
  for (auto& p : accepted) {
    pendingKeys_.insert(p.key);
    // Copied here because the next line moves the message into the pending list.
    out.handOver.push_back(p.message);
    pending_.push_back(std::move(p));
  }
  for (const auto& r : out.refused) rememberLocked(r.key);
  // A failed compaction is not an error of this call, since the line is already written; appended_
  // keeps its value, so the next append tries again.
  if (appended_ > limits_.compactAfterBytes) (void)rewriteLocked();
  return out;
}

// An unknown key is a quiet success, so settling twice does no harm. Memory changes before the
// append: even when an error is returned, the message is no longer pending in this process.
base::Status InboundJournal::Settle(const std::string& key, InboundOutcome outcome, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const PendingInbound& p) { return p.key == key; });
  if (it == pending_.end()) return base::Ok();
  pending_.erase(it);
  pendingKeys_.erase(key);
  rememberLocked(key);
  Json s = {{"key", key}, {"outcome", InboundOutcomeName(outcome)}};
  if (!reason.empty()) s["reason"] = base::TruncateRunes(reason, 500);
  base::Status st = appendLocked(Line({{"settle", std::move(s)}}));
  if (st && appended_ > limits_.compactAfterBytes) (void)rewriteLocked();
  return st;
}

// segments is the total sent so far, not an increment. At 3, a call with 2 or 3 writes nothing.
base::Status InboundJournal::RecordSent(const std::string& key, std::size_t segments) {
  std::lock_guard lock(mu_);
  PendingInbound* p = pendingLocked(key);
  if (p == nullptr || segments <= p->sentSegments) return base::Ok();
  p->sentSegments = segments;
  base::Status st = appendLocked(Line({{"sent", {{"key", key}, {"segments", segments}}}}));
  if (st && appended_ > limits_.compactAfterBytes) (void)rewriteLocked();
  return st;
}

// Returns 0 both for a message with nothing sent and for a key that is not pending.
std::size_t InboundJournal::SentSegments(const std::string& key) const {
  std::lock_guard lock(mu_);
  for (const auto& p : pending_) {
    if (p.key == key) return p.sentSegments;
  }
  return 0;
}

// The pointer leads into pending_, so it holds only under the lock and until that list changes.
PendingInbound* InboundJournal::pendingLocked(const std::string& key) {
  if (!pendingKeys_.contains(key)) return nullptr;
  for (auto& p : pending_) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// Keeps the queue and the set in step and forgets the oldest key first. With room for three,
// adding d after a, b and c drops a, which would then be taken as new. A repeated key keeps its
// old place.
void InboundJournal::rememberLocked(const std::string& key) {
  if (!seenKeys_.insert(key).second) return;
  seen_.push_back(key);
  while (seen_.size() > limits_.rememberedIDs) {
    seenKeys_.erase(seen_.front());
    seen_.pop_front();
  }
}

bool InboundJournal::knownLocked(const std::string& key) const {
  return pendingKeys_.contains(key) || seenKeys_.contains(key);
}

// Opens the file on first use and again after each rewrite, which closes it. Success is reported
// only once the data is synced, so callers may then rely on the line surviving a crash.
base::Status InboundJournal::appendLocked(const std::string& lines) {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd_ < 0) return base::Err(base::ErrnoError(fmt::format("open inbound record {}", path_.string()), errno));
  }
  if (auto st = base::WriteAll(fd_, lines); !st) {
    // A part of the lines may stand in the file: it is rewritten sound
    // before anything more is added.
    ::close(fd_);
    // The rewrite is built from memory, so a change the caller made before appending, as Settle
    // does, can still reach the file although the error is returned.
    fd_ = -1;
    (void)rewriteLocked();
    return base::WrapErr(st.error(), "write inbound record {}: {}", path_.string());
  }
  if (::fdatasync(fd_) != 0) {
    return base::Err(base::ErrnoError(fmt::format("sync inbound record {}", path_.string()), errno));
  }
  // Counts bytes since the last rewrite, not the size of the file; this is what compaction is
  // measured by.
  appended_ += lines.size();
  return base::Ok();
}

// Writes the whole state as two or three lines: account, seen keys if there are some, and one take
// with the cursor and pending messages. Outcomes and reasons of earlier lines are not carried
// over.
base::Status InboundJournal::rewriteLocked() {
  std::string text = Line({{"account", account_}});
  if (!seen_.empty()) {
    Json keys = Json::array();
    for (const auto& k : seen_) keys.push_back(k);
    text += Line({{"seen", std::move(keys)}});
  }
  Json msgs = Json::array();
  for (const auto& p : pending_) {
    Json m = {{"raw", p.message.raw}, {"at", p.takenAtMs}};
    // The separate sent lines vanish in a rewrite, so the count moves into the message, where load
    // reads it back.
    if (p.sentSegments > 0) m["sent"] = p.sentSegments;
    msgs.push_back(std::move(m));
  }
  text += Line({{"take", {{"cursor", cursor_}, {"msgs", std::move(msgs)}}}});
  // The atomic write puts a new file at the path, and a descriptor kept open would go on appending
  // to the replaced one.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto st = base::WriteFileAtomic(path_, text, kFileMode); !st) {
    return base::WrapErr(st.error(), "rewrite inbound record {}: {}", path_.string());
  }
  appended_ = 0;
  return base::Ok();
}

}  // namespace brindell::service::gateway
