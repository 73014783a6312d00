#include "service/gateway/state/state_file.h"

#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "service/gateway/state/state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace brindell::service::gateway {

namespace {

using base::Json;

bool IsFinal(std::string_view status) {
  return status == "bound" || status == "failed" || status == "expired" || status == "canceled";
}

// The target a session logs in for: a persona agent on a platform, or the
// assistant chat on a platform (which holds one binding per platform).
std::string TargetKey(const QRCodeSession& s) {
  const bool chat = base::TrimSpace(s.TargetType) == kTargetAssistantChat;
  std::string key(chat ? "chat" : "persona");
  key += '\0';
  key += s.Platform;
  if (!chat) {
    key += '\0';
    key += s.AgentID;
  }
  return key;
}

// Decides, session by session in list order (newest first), which stay.
class SessionBound {
 public:
  explicit SessionBound(bool bound_open) : bound_open_(bound_open) {}
  // True iff s stays; a final one that stays loses its image.
  bool Keep(QRCodeSession& s) {
    Counts& c = counts_[TargetKey(s)];
    if (IsFinal(s.Status)) {
      if (c.final >= kKeptFinalSessions) return Drop();
      s.QRCodeDataURL.clear();
      // Texts past their bounds come only from files of older versions.
      if (!CheckSessionTexts(s)) return Drop();
      ++c.final;
      return true;
    }
    if (bound_open_ && c.open >= kKeptFinalSessions) return Drop();
    if (!CheckSessionTexts(s)) return Drop();
    ++c.open;
    return true;
  }
  std::size_t dropped = 0;

 private:
  struct Counts {
    std::size_t open = 0;
    std::size_t final = 0;
  };
  bool Drop() {
    ++dropped;
    return false;
  }
  bool bound_open_;
  std::map<std::string, Counts> counts_;
};

// ---- reading a file for what it holds ----

// The most values kept from one file (sessions past their bound are not
// kept, so a file the gateway wrote stays far below it).
constexpr std::size_t kMaxKeptValues = 1'000'000;
// The damaged parts named in the log; the rest are counted.
constexpr std::size_t kMaxLostNames = 20;

void NoteLost(StateFileRead& out, std::string what, const std::string& why) {
  if (out.damage.empty()) out.damage = what + ": " + why;
  if (out.lost.size() < kMaxLostNames) out.lost.push_back(std::move(what));
  else if (out.lost.size() == kMaxLostNames) out.lost.push_back("...");
}

// Builds the file's JSON as nlohmann's reader does, except that every
// element of "sessions" is decoded and bounded as soon as it is complete
// (so a long history never stands in memory whole) and the assistant
// chat's copy of its sessions is skipped. It stops at the first syntax
// error or excess, keeping every value completed before it.
class StateReader {
 public:
  // Reads the whole file, or (top non-empty) the one value of that
  // top-level key that starts the text.
  StateReader(StateFileRead& out, std::string top = "") : out_(out), session_bound_(true) {
    root_ = Json::object();
    if (!top.empty()) {
      stack_.push_back(&root_);
      keys_.push_back(top);
      top_ = std::move(top);
    }
  }

  bool null() { return Scalar(Json(nullptr)); }
  bool boolean(bool v) { return Scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Scalar(Json(v)); }
  bool string(std::string& v) { return Scalar(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return Scalar(Json(nullptr)); }

  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (stack_.size() == 1) top_ = base::ToLowerASCII(k);
    // The assistant chat's copy of the sessions is made again from them.
    if (stack_.size() == 2 && top_ == "assistant_chat_im" && base::EqualFoldASCII(k, "sessions")) {
      skip_next_ = true;
      return true;
    }
    keys_.back() = std::move(k);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t pos, const std::string&, const Exception& ex) {
    std::string what = ex.what();
    if (auto at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
    Fail(what);
    error_pos = pos;
    return false;
  }

  // After a stop: gives up the record that was being read (the lists and
  // maps of the top level keep their complete entries).
  void DropIncomplete() {
    if (stack_.size() > 2 && !InSessions()) {
      Json& parent = *stack_[1];
      if (parent.is_array() && !parent.empty()) parent.erase(parent.size() - 1);
      if (parent.is_object()) parent.erase(keys_[1]);
    }
  }

  Json& Root() { return root_; }
  Array<QRCodeSession>& Sessions() { return sessions_; }
  std::size_t Pruned() const { return session_bound_.dropped; }

  std::optional<std::string> error;
  std::size_t error_pos = 0;

 private:
  // True while the reader is inside the top-level list of sessions.
  bool InSessions() const { return top_ == "sessions" && stack_.size() >= 2 && stack_[1]->is_array(); }

  void Fail(std::string why) {
    if (!error) error = std::move(why);
  }

  bool Count() {
    if (++values_ <= kMaxKeptValues) return true;
    Fail(fmt::format("more than {} values", kMaxKeptValues));
    return false;
  }

  // Where the next value goes: the pending key of an object, the end of an array.
  void Place() {
    Json& parent = *stack_.back();
    if (parent.is_object()) {
      target_ = &parent[keys_.back()];
    } else {
      parent.push_back(Json());
      target_ = &parent.back();
    }
  }

  bool Scalar(Json v) {
    if (skip_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (stack_.empty()) {
      Fail("want object, got " + std::string(v.type_name()));
      return false;
    }
    if (stack_.size() == 2 && InSessions()) {
      ++session_index_;
      NoteLost(out_, "sessions." + std::to_string(session_index_ - 1), "want object");
      return true;
    }
    if (!Count()) return false;
    Place();
    *target_ = std::move(v);
    return true;
  }

  bool Open(Json container) {
    if (++depth_ > base::kMaxJSONDepth) {
      Fail(fmt::format("nesting deeper than {} levels", base::kMaxJSONDepth));
      return false;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_ = 1;
      return true;
    }
    if (stack_.empty()) {
      if (!container.is_object()) {
        Fail("want object, got array");
        return false;
      }
      stack_.push_back(&root_);
      keys_.emplace_back();
      return Count();
    }
    if (!Count()) return false;
    if (stack_.size() == 2 && InSessions()) {
      // An element of the session list is built apart and decoded at its end.
      element_ = std::move(container);
      element_values_ = values_;
      stack_.push_back(&element_);
      keys_.emplace_back();
      return true;
    }
    Place();
    *target_ = std::move(container);
    stack_.push_back(target_);
    keys_.emplace_back();
    return true;
  }

  bool Close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    if (stack_.size() == 2 && InSessions()) TakeSession();
    return true;
  }

  void TakeSession() {
    const std::size_t index = session_index_++;
    // The element is not kept as JSON: its values leave the count.
    values_ = element_values_;
    Json element = std::move(element_);
    element_ = Json();
    QRCodeSession s;
    if (!element.is_object()) {
      NoteLost(out_, "sessions." + std::to_string(index), "want object");
      return;
    }
    if (auto st = base::ReadJSONStrict(element, s, base::KeyMatch::kIgnoreCase); !st) {
      NoteLost(out_, "sessions." + std::to_string(index), st.error().message());
      return;
    }
    if (session_bound_.Keep(s)) sessions_.push_back(std::move(s));
  }

  StateFileRead& out_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;  // the pending key of each open object
  Json* target_ = nullptr;
  std::string top_;  // the top-level key being read, lower-cased
  Json element_;
  Array<QRCodeSession> sessions_;
  SessionBound session_bound_;
  std::size_t session_index_ = 0;
  std::size_t values_ = 0;
  std::size_t element_values_ = 0;
  int depth_ = 0;
  int skip_ = 0;
  bool skip_next_ = false;
};

// One field of a record, read strictly on its own.
template <class F>
struct OneField {
  const char* key;
  F* value;
};
template <class V, class F>
void Fields(V& v, OneField<F>& one) {
  v(one.key, *one.value);
}

template <class T>
struct IsRecordArray : std::false_type {};
template <class T>
struct IsRecordArray<Array<T>> : std::bool_constant<base::DeclaresFields<T>> {
  using Element = T;
};

// Reads a record field by field, giving up only the values that do not
// fit: a list of records element by element, a nested record field by field.
class PartReader {
 public:
  PartReader(const Json& obj, std::string path, StateFileRead& out) : obj_(obj), path_(std::move(path)), out_(out) {}

  template <class F>
  void operator()(const char* key, F& field, unsigned = base::kFieldPlain) {
    auto it = base::record_detail::FindKey(obj_, key, true);
    if (it == obj_.end() || it->is_null()) return;
    const std::string where = path_.empty() ? std::string(key) : path_ + "." + key;
    Json one = Json::object();
    one[key] = *it;
    F read{};
    OneField<F> wrapper{key, &read};
    auto st = base::ReadJSONStrict(one, wrapper, base::KeyMatch::kIgnoreCase);
    if (st) {
      field = std::move(read);
      return;
    }
    if constexpr (IsRecordArray<F>::value) {
      if (it->is_array()) {
        F kept;
        for (std::size_t i = 0; i < it->size(); ++i) {
          typename IsRecordArray<F>::Element e{};
          if (auto est = base::ReadJSONStrict((*it)[i], e, base::KeyMatch::kIgnoreCase); est) {
            kept.push_back(std::move(e));
          } else {
            NoteLost(out_, where + "." + std::to_string(i), est.error().message());
          }
        }
        field = std::move(kept);
        return;
      }
    } else if constexpr (base::DeclaresFields<F>) {
      if (it->is_object()) {
        PartReader inner(*it, where, out_);
        Fields(inner, field);
        return;
      }
    }
    NoteLost(out_, where, st.error().message());
  }

 private:
  const Json& obj_;
  std::string path_;
  StateFileRead& out_;
};

// The top-level keys of the file, as the gateway writes them.
constexpr const char* kTopKeys[] = {"bindings",         "sessions",          "credentials", "active_bindings",
                                    "platform_support", "assistant_chat_im", "updated_at"};

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A member of the top-level object: its key as
// written and where its value starts.
struct TopMember {
  std::string_view key;
  std::size_t value = 0;
};

// The members of the top-level object, found by the file's structure
// whatever its layout. The text that follows a damaged stretch is sound,
// so the text is walked once from its end, where strings and brackets
// still pair up as written: a key belongs to the top-level object when, of
// the text from it to the end, every tail closes at least one bracket more
// than it opens and the whole closes exactly one (the file's final brace).
// A key nested deeper sees its parents close as well. A file cut short has
// no final brace and gives none. Linear time and constant room, whatever
// the nesting.
std::vector<TopMember> TopMembers(std::string_view text) {
  std::vector<TopMember> found;
  std::size_t end = text.size();
  while (end > 0 && IsJSONSpace(text[end - 1])) --end;
  if (end == 0 || text[end - 1] != '}') return found;
  std::int64_t closed = 0;       // closers less openers from i to the end
  std::int64_t least = INT64_MAX;  // the fewest of those over every later tail
  bool in_string = false;
  std::size_t string_end = 0;  // the closing quote of the string being walked
  char after = 0;              // the next character past white space, outside strings
  char after_string = 0;       // the same past the string being walked
  for (std::size_t i = end; i-- > 0;) {
    const char c = text[i];
    if (in_string) {
      if (c != '"') continue;
      std::size_t slashes = 0;
      while (i - slashes > 0 && text[i - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 1) continue;
      in_string = false;
      if (after_string == ':' && closed == 1 && least >= 1) {
        std::size_t value = string_end + 1;
        while (value < end && IsJSONSpace(text[value])) ++value;
        ++value;  // the colon
        while (value < end && IsJSONSpace(text[value])) ++value;
        found.push_back({text.substr(i + 1, string_end - i - 1), value});
      }
      after = '"';
      continue;
    }
    if (c == '"') {
      in_string = true;
      string_end = i;
      after_string = after;
      continue;
    }
    if (c == '}' || c == ']') ++closed;
    else if (c == '{' || c == '[') --closed;
    least = std::min(least, closed);
    if (!IsJSONSpace(c)) after = c;
  }
  std::reverse(found.begin(), found.end());
  return found;
}

bool HasTopKey(const Json& root, std::string_view key) {
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) return true;
  }
  return false;
}

bool HoldsRecords(const GatewayState& s) {
  return !s.Bindings.empty() || !s.Credentials.empty() || !s.Sessions.empty() || !s.ActiveBindings.empty() ||
         !s.AssistantChatIM.Bindings.empty();
}

template <class Reader>
bool Parse(std::string_view text, Reader& reader, bool strict) {
  try {
    return Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    reader.error = e.what();
    return false;
  }
}

}  // namespace

base::Status CheckSessionTexts(const QRCodeSession& s) {
  if (s.QRCodeDataURL.size() > kMaxQRImageBytes) {
    return base::Err("qr binding session answer refused: qr_code_data_url of {} bytes, at most {}",
                     s.QRCodeDataURL.size(), kMaxQRImageBytes);
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"qr_code_payload", &s.QRCodePayload}, {"bridge_ticket", &s.BridgeTicket},
      {"bridge_endpoint", &s.BridgeEndpoint}, {"account_id", &s.AccountID},
      {"token", &s.Token},                    {"base_url", &s.BaseURL},
      {"scanned_user_id", &s.ScannedUserID},  {"scanned_nickname", &s.ScannedNickname},
      {"message", &s.Message},                {"status_label", &s.StatusLabel},
  };
  for (const auto& [key, text] : texts) {
    if (text->size() > kMaxSessionTextBytes) {
      return base::Err("qr binding session answer refused: {} of {} bytes, at most {}", key, text->size(),
                       kMaxSessionTextBytes);
    }
  }
  return base::Ok();
}

std::size_t PruneSessions(Array<QRCodeSession>& sessions, bool boundOpen) {
  SessionBound bound(boundOpen);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!bound.Keep(sessions[i])) continue;
    if (kept != i) sessions[kept] = std::move(sessions[i]);
    ++kept;
  }
  sessions.resize(kept);
  return bound.dropped;
}

GatewayState StoredState(GatewayState s) {
  PruneSessions(s.Sessions);
  s.AssistantChatIM.Sessions.clear();
  return s;
}

base::Result<StateFileRead> ReadStateText(std::string_view text) {
  StateFileRead out;
  if (base::IsBlank(text)) {
    out.blank = true;
    return out;
  }
  StateReader whole(out);
  const bool ok = Parse(text, whole, true) && !whole.error;
  std::vector<std::pair<std::string, std::unique_ptr<StateReader>>> salvaged;
  if (!ok) {
    const std::string why = whole.error.value_or("invalid JSON");
    out.damage = whole.error_pos > 0 ? fmt::format("invalid JSON at byte {}: {}", whole.error_pos, why) : why;
    whole.DropIncomplete();
    // The members the damage cut off are found by the file's structure.
    for (const TopMember& member : TopMembers(text)) {
      const char* const* known = std::find_if(std::begin(kTopKeys), std::end(kTopKeys),
                                              [&](const char* k) { return base::EqualFoldASCII(member.key, k); });
      if (known == std::end(kTopKeys)) continue;
      const std::string key = *known;
      if (HasTopKey(whole.Root(), key) ||
          std::any_of(salvaged.begin(), salvaged.end(), [&](const auto& s) { return s.first == key; })) {
        continue;
      }
      auto part = std::make_unique<StateReader>(out, key);
      if (!Parse(text.substr(member.value), *part, false) || part->error) {
        NoteLost(out, key, part->error.value_or("invalid JSON"));
        part->DropIncomplete();
      }
      salvaged.emplace_back(key, std::move(part));
    }
  }

  Json root = std::move(whole.Root());
  Array<QRCodeSession> sessions = std::move(whole.Sessions());
  std::size_t pruned = whole.Pruned();
  for (auto& [key, part] : salvaged) {
    Json& value = part->Root()[key];
    if (key == "sessions") {
      sessions = std::move(part->Sessions());
      pruned += part->Pruned();
    }
    root[key] = std::move(value);
  }
  // The elements of the sessions list were decoded while reading.
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), "sessions") && it.value().is_array()) it.value() = Json::array();
  }
  PartReader reader(root, "", out);
  Fields(reader, out.state);
  out.state.Sessions = std::move(sessions);
  out.pruned = pruned;
  if (!out.damage.empty()) {
    // A binding given up with the damage is no platform's active one.
    for (auto it = out.state.ActiveBindings.begin(); it != out.state.ActiveBindings.end();) {
      const bool kept = std::any_of(out.state.Bindings.begin(), out.state.Bindings.end(),
                                    [&](const BindingRecord& b) { return b.ID == it->second; });
      if (kept || base::IsBlank(it->second)) {
        ++it;
        continue;
      }
      NoteLost(out, "active_bindings." + it->first, "binding " + it->second + " was not kept");
      it = out.state.ActiveBindings.erase(it);
    }
  }
  if (!out.damage.empty() && !HoldsRecords(out.state)) {
    return base::Err(base::Error(out.damage, std::string(kInvalidStateCode)));
  }
  return out;
}

base::Result<StateFileRead> ReadStateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Err("stat {}: {}", path, std::strerror(e));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > kMaxStateFileBytes) {
    ::close(fd);
    return base::Err("gateway state file {} is too large ({} bytes, at most {})", path, size, kMaxStateFileBytes);
  }
  if (size == 0) {
    ::close(fd);
    return ReadStateText("");
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int e = errno;
  ::close(fd);
  if (map == MAP_FAILED) return base::Err("map {}: {}", path, std::strerror(e));
  auto read = ReadStateText(std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return read;
}

}  // namespace brindell::service::gateway
