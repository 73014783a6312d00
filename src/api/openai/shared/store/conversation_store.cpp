/*
 * Keeps each conversation as one JSON file and reads it afresh on every call, with no copy held in
 * memory. Writers take the lock exclusively and readers share it, while the private helpers that
 * read or write one file take no lock and rely on their caller's. New records go through a staged
 * file and a hard link; appends read the record, extend it and write it back whole. The lock
 * belongs to the store object, so it orders only the calls made through that object.
 */
#include "api/openai/shared/store/conversation_store.h"

#include "api/openai/shared/store/record_files.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace brindell::api::openai {

namespace fs = std::filesystem;

namespace {

// Keeps an id within one path component: "a/b" becomes "a_b". The mapping is not one-to-one, so
// "a/b" and "a_b" name the same file.
std::string SafeFileStem(const std::string& id) {
  std::string name = id;
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

base::Result<Conversation> DecodeConversation(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::WrapErr(j.error(), "failed to unmarshal conversation: {}");
  // A JSON null passes this check, while a list, text or number is refused with its type named.
  if (!j->is_object() && !j->is_null()) {
    return base::Err("failed to unmarshal conversation: want object, got {}", base::record_detail::TypeName(*j));
  }
  Conversation c;
  // Drops the default "conversation", so it cannot stand in for an "object" member that the stored
  // text lacks.
  c.Object.clear();
  if (auto st = base::ReadJSONStrict(*j, c); !st) return base::WrapErr(st.error(), "failed to unmarshal conversation: {}");
  return c;
}

}  // namespace

// Gives "output_text" parts the lists they lack, as []; lists already there, parts of other types
// and a value that is no array stay as they are.
void CompleteTextParts(base::OrderedJson& parts) {
  if (!parts.is_array()) return;
  for (base::OrderedJson& part : parts) {
    if (!part.is_object() || part.value("type", "") != "output_text") continue;
    for (const char* list : {"annotations", "logprobs"}) {
      if (!part.contains(list)) part[list] = base::OrderedJson::array();
    }
  }
}

base::OrderedJson ConversationJSON(const Conversation& c) {
  base::OrderedJson j = base::RecordToJSON(c);
  // Set by hand so that "items" is a list even with nothing in it; the loop below then simply runs
  // zero times.
  if (c.Items.empty()) j["items"] = base::OrderedJson::array();
  for (base::OrderedJson& item : j["items"]) {
    // "content" is left out of an item that has none, such as a function call, hence the lookup
    // instead of an index, which would add the member.
    if (auto content = item.find("content"); content != item.end()) CompleteTextParts(*content);
  }
  return j;
}

ConversationStore::ConversationStore(fs::path dir) : dir_(std::move(dir)) {}

fs::path ConversationStore::getFilename(const std::string& id) const { return dir_ / (SafeFileStem(id) + ".json"); }

// Rewrites the whole file under the name derived from c.ID and does not make the folder.
base::Status ConversationStore::save(const Conversation& c) const {
  const std::string text = base::EncodeJSONIndent(ConversationJSON(c));
  if (auto st = base::WriteFileAtomic(getFilename(c.ID), text, kRecordFileMode); !st) {
    return base::WrapErr(st.error(), "failed to write conversation file: {}");
  }
  return base::Ok();
}

base::Result<Conversation> ConversationStore::getUnsafe(const std::string& id) const {
  const fs::path path = getFilename(id);
  auto text = base::ReadFile(path);
  if (!text) {
    // Existence is checked only after a failed read, to tell a missing conversation from a file
    // that is there but cannot be read.
    if (!base::Exists(path)) return base::Err("conversation not found: {}", id);
    return base::WrapErr(text.error(), "failed to read conversation file: {}");
  }
  return DecodeConversation(*text);
}

base::Result<Conversation> ConversationStore::Create(std::map<std::string, std::string> metadata) {
  std::unique_lock lock(mu_);
  // The folder is made here rather than in the constructor, so a store that is only read leaves
  // the disk untouched.
  if (auto st = base::MakeDirs(dir_, kRecordFolderMode); !st) {
    return base::WrapErr(st.error(), "failed to create storage directory: {}");
  }
  Conversation c;
  c.CreatedAt = base::Time::Now().Unix();
  c.Metadata = std::move(metadata);
  // The record is written whole under a private name and then linked to its
  // final name, which fails when that name is taken: a conversation that
  // holds the same id is never replaced, even by another process.
  for (;;) {
    // 128 random bits: the id alone reads the conversation back.
    c.ID = "conv_" + base::HexEncode(base::RandomBytes(16));
    const fs::path path = getFilename(c.ID);
    // For id "conv_ab" this is ".conv_ab.json.new". The ".new" ending keeps it out of List, which
    // takes only ".json" names, and RemoveWriteLeftovers finds it by this same pattern, so both
    // must change together.
    const fs::path staged = dir_ / ("." + path.filename().string() + ".new");
    if (auto st = base::WriteFileAtomic(staged, base::EncodeJSONIndent(ConversationJSON(c)), kRecordFileMode); !st) {
      return base::WrapErr(st.error(), "failed to write conversation file: {}");
    }
    const int rc = ::link(staged.c_str(), path.c_str());
    // Saved at once, because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(staged.c_str());
    if (rc == 0) break;
    // A taken name goes round the loop for a new id; any other error would likely repeat, so it
    // ends the call.
    if (err != EEXIST) {
      return base::Err("failed to write conversation file: {}", base::ErrnoError("link " + path.string(), err).message());
    }
  }
  logger::ProcessLogger()->Info("Created new conversation", {{"conversation_id", c.ID}});
  return c;
}

std::vector<fs::path> ConversationStore::RemoveWriteLeftovers() {
  std::unique_lock lock(mu_);
  std::vector<fs::path> removed = base::RemoveAtomicWriteLeftovers(dir_);
  std::error_code ec;
  // A folder that cannot be opened sets ec, and the loop ends before its first step without an
  // error to the caller.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Both ends must match, so a foreign "notes.json.new" is kept.
    if (!base::HasPrefix(name, ".conv_") || !base::HasSuffix(name, ".json.new")) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a symlink to a file needs the second test to be passed
    // over.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

base::Result<Conversation> ConversationStore::Get(const std::string& id) const {
  // Readers may run side by side. Code that already holds mu_ must call getUnsafe instead, since a
  // shared_mutex cannot be locked twice by one thread.
  std::shared_lock lock(mu_);
  return getUnsafe(id);
}

base::Result<std::vector<ConversationItem>> ConversationStore::GetItems(const std::string& id) const {
  // Get takes and releases the lock itself, so none is taken here.
  auto c = Get(id);
  if (!c) return tl::unexpected(c.error());
  return std::move(c->Items);
}

base::Status ConversationStore::AddItems(const std::string& id, const std::vector<ConversationItem>& items) {
  // Held from the read to the write: with a gap between them, two appends could both start from
  // the same list and the later write would drop the earlier items.
  std::unique_lock lock(mu_);
  auto c = getUnsafe(id);
  if (!c) return tl::unexpected(c.error());
  c->Items.insert(c->Items.end(), items.begin(), items.end());
  if (auto st = save(*c); !st) return st;
  logger::ProcessLogger()->Debug("Added items to conversation",
                                 {{"conversation_id", id}, {"count", static_cast<std::int64_t>(items.size())}});
  return base::Ok();
}

base::Status ConversationStore::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  const fs::path path = getFilename(id);
  std::error_code ec;
  if (!fs::remove(path, ec)) {
    // fs::remove returns false both for a missing file and for a failure; only the failure sets
    // ec.
    if (!ec) return base::Err("conversation not found: {}", id);
    return base::Err("failed to delete conversation file: {}", ec.message());
  }
  logger::ProcessLogger()->Info("Deleted conversation", {{"conversation_id", id}});
  return base::Ok();
}

base::Result<std::vector<Conversation>> ConversationStore::List(int limit) const {
  std::shared_lock lock(mu_);
  std::vector<Conversation> out;
  auto listed = RecordFiles(dir_);
  if (!listed) return tl::unexpected(listed.error());
  // No folder means that nothing was created yet, which is an empty list and not an error.
  if (!*listed) return out;
  const std::vector<fs::path>& files = **listed;
  for (const fs::path& path : files) {
    auto text = base::ReadFile(path);
    if (!text) {
      logger::ProcessLogger()->Warn("Failed to read conversation file",
                                    {{"path", path.string()}, {"error", text.error().message()}});
      // One unreadable or damaged file costs only its own entry, not the whole listing.
      continue;
    }
    auto c = DecodeConversation(*text);
    if (!c) {
      logger::ProcessLogger()->Warn("Failed to unmarshal conversation",
                                    {{"path", path.string()}, {"error", c.error().message()}});
      continue;
    }
    out.push_back(std::move(*c));
  }
  // The ids are random: the order is the creation order, not the files'.
  std::stable_sort(out.begin(), out.end(), [](const Conversation& a, const Conversation& b) {
    // Creation times count in whole seconds, so ties are common and the id settles them.
    return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
  });
  // Cut after the sort, so the oldest remain: limit 2 on three conversations drops the newest.
  // Zero or a negative limit keeps all.
  if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace brindell::api::openai
