/*
 * Keeps each chat completion as one indented JSON file and reads the files afresh on every call,
 * with no cache between. Save and Delete take the mutex exclusively while Get, List and Count
 * share it. Calls that take an id find its file through getFilename; List and Count take their
 * paths from RecordFiles. Get and List share one strict decoder, but Get returns its error while
 * List logs the file and goes on.
 */
#include "api/openai/shared/store/response_store.h"

#include "api/openai/shared/store/record_files.h"
#include "base/file.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "logger/logger.h"

#include <algorithm>
#include <mutex>

namespace brindell::api::openai {

namespace fs = std::filesystem;

base::Result<StoredResponse> DecodeStoredResponse(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return tl::unexpected(j.error());
  // A JSON null passes on to the strict reader along with objects; an array, string or number
  // stops here.
  if (!j->is_object() && !j->is_null()) return base::Err("want object, got {}", base::record_detail::TypeName(*j));
  StoredResponse r;
  if (auto st = base::ReadJSONStrict(*j, r); !st) return tl::unexpected(st.error());
  return r;
}

base::OrderedJson StoredResponseJSON(const StoredResponse& r) { return base::RecordToJSON(r); }

ResponseStore::ResponseStore(fs::path dir) : dir_(std::move(dir)) {}

fs::path ResponseStore::getFilename(const std::string& id) const {
  std::string name = id;
  // With both separators replaced, an id stays one path component inside dir_.
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  return dir_ / (name + ".json");
}

base::Status ResponseStore::Save(StoredResponse record) {
  std::unique_lock lock(mu_);
  if (auto st = base::MakeDirs(dir_, kRecordFolderMode); !st) {
    return base::WrapErr(st.error(), "failed to create storage directory: {}");
  }
  // The record is a by-value copy, so the stamp does not show in the caller's object.
  record.StoredAt = base::Time::Now();
  const fs::path path = getFilename(record.ID);
  const std::string text = base::EncodeJSONIndent(StoredResponseJSON(record));
  if (auto st = base::WriteFileAtomic(path, text, kRecordFileMode); !st) {
    return base::WrapErr(st.error(), "failed to write response file: {}");
  }
  logger::ProcessLogger()->Info("Stored chat completion response", {{"id", record.ID}, {"path", path.string()}});
  return base::Ok();
}

base::Result<StoredResponse> ResponseStore::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  const fs::path path = getFilename(id);
  auto text = base::ReadFile(path);
  if (!text) {
    // Looked at only after a failed read, to tell a missing record from one that is there but
    // cannot be read.
    if (!base::Exists(path)) return base::Err("response not found: {}", id);
    return base::WrapErr(text.error(), "failed to read response file: {}");
  }
  auto r = DecodeStoredResponse(*text);
  if (!r) return base::WrapErr(r.error(), "failed to unmarshal response: {}");
  return r;
}

base::Result<ResponsePage> ResponseStore::List(int limit, const std::string& after) const {
  std::shared_lock lock(mu_);
  auto files = RecordFiles(dir_);
  if (!files) return tl::unexpected(files.error());
  ResponsePage page;
  // Returning here leaves null_data false, which sets a missing folder apart from one without
  // readable records.
  if (!*files) return page;
  for (const fs::path& path : **files) {
    auto text = base::ReadFile(path);
    if (!text) {
      logger::ProcessLogger()->Warn("Failed to read response file",
                                    {{"path", path.string()}, {"error", text.error().message()}});
      continue;
    }
    auto r = DecodeStoredResponse(*text);
    if (!r) {
      logger::ProcessLogger()->Warn("Failed to unmarshal response", {{"path", path.string()}, {"error", r.error().message()}});
      continue;
    }
    page.records.push_back(std::move(*r));
  }
  // Decided before paging, so it tells that no file decoded, not that this page came out empty.
  page.null_data = page.records.empty();
  // std::sort is not stable: records with equal Created have no promised order among themselves.
  std::sort(page.records.begin(), page.records.end(),
            [](const StoredResponse& a, const StoredResponse& b) { return a.Created > b.Created; });
  if (!after.empty()) {
    auto found = std::find_if(page.records.begin(), page.records.end(),
                              [&](const StoredResponse& r) { return r.ID == after; });
    if (found != page.records.end()) {
      // The named record goes too: from r3, r2, r1, "after" r2 leaves r1.
      page.records.erase(page.records.begin(), found + 1);
      page.null_data = false;
    }
  }
  // The sign is tested before the cast, since a negative limit would turn into a huge size. Three
  // records with limit 3 leave has_more false; limit 2 cuts one and sets it.
  if (limit > 0 && static_cast<std::size_t>(limit) < page.records.size()) {
    page.records.resize(static_cast<std::size_t>(limit));
    page.has_more = true;
  }
  return page;
}

base::Status ResponseStore::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  const fs::path path = getFilename(id);
  std::error_code ec;
  if (!fs::remove(path, ec)) {
    // remove returns false with a clear error code when nothing lay at the path; a set code means
    // a real failure.
    if (!ec) return base::Err("response not found: {}", id);
    return base::Err("failed to delete response file: {}", ec.message());
  }
  logger::ProcessLogger()->Info("Deleted stored response", {{"id", id}, {"path", path.string()}});
  return base::Ok();
}

base::Result<std::size_t> ResponseStore::Count() const {
  std::shared_lock lock(mu_);
  auto files = RecordFiles(dir_);
  if (!files) return tl::unexpected(files.error());
  // Files are counted without decoding, so the number can exceed what List returns.
  return *files ? (*files)->size() : 0;
}

}  // namespace brindell::api::openai
