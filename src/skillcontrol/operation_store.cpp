/*
 * Keeps skill operations in memory by id, mirrors them to one JSON file and publishes their
 * changes as events. A start method creates a queued record or, for a download, model start or
 * runtime install already under way, hands back the active one; update methods move the record
 * along, and completing or failing ends it. Each of these changes finishes in
 * persistAndEmitLocked, which decides whether to publish and whether to write. The records, the
 * index maps from a model or runtime to an operation id and the cancel functions share the lock
 * mu_, which methods ending in Locked expect to be held already. Callers get copies, so nothing
 * they hold changes under them.
 */
#include "skillcontrol/operation_store.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

namespace brindell::skillcontrol {
namespace {

// Serves two throttles: the least time between unforced events of a record, and the longest a
// stream of updates goes without a write.
constexpr std::chrono::nanoseconds kEmitInterval = std::chrono::seconds(1);

// A record as the file holds it: the operation's keys, then its artifact paths.
struct StoredOperation {
  Operation op;
  // Runs parallel to op.Artifacts: the same index means the same file.
  std::vector<std::string> ArtifactPaths;
};

template <class V>
void Fields(V& v, StoredOperation& s) {
  // Visits the operation's fields with the same visitor, so its keys and artifact_paths share one
  // flat object.
  Fields(v, s.op);
  v("artifact_paths", s.ArtifactPaths, base::kOmitEmpty);
}

std::int64_t ClampPercent(std::int64_t p) { return std::clamp<std::int64_t>(p, 0, 100); }

// A status that is none of the three active ones counts as final, so an unknown value read from
// the file is left as it stands.
bool IsFinal(std::string_view status) { return !IsActiveStatus(status); }

// Percentages of model starts and media jobs never go down.
void RaiseProgress(Operation& op, std::int64_t value) {
  // Clamped before comparing, so 130 counts as 100. With 40 stored, 30 changes nothing and 55 is
  // taken; an unset progress takes any value.
  value = ClampPercent(value);
  if (!op.Progress || value >= *op.Progress) op.Progress = value;
}

// Compares the id because a newer operation may have taken over the key; the late end of the older
// one must not drop the newer entry.
void EraseIfNamed(std::map<std::string, std::string>& index, const std::string& key, const std::string& id) {
  auto it = index.find(key);
  if (it != index.end() && it->second == id) index.erase(it);
}

}  // namespace

const base::Error& ErrOperationNotFound() {
  // Built on first use and kept for the whole run, so the returned reference stays valid. Its code
  // lets a caller recognise the case without comparing the text.
  static const base::Error err("file does not exist", std::string(kNotExistCode));
  return err;
}

// Spelling differences in case and outer spaces meet in one key: " Abc " with "X1" gives "abc|x1".
// A blank variant keeps the bar, as in "abc|".
std::string runtimeInstallKey(std::string_view runtime, std::string_view variant) {
  return base::ToLower(base::TrimSpace(runtime)) + "|" + base::ToLower(base::TrimSpace(variant));
}

// Blank values are skipped and the winner is trimmed: {"  ", " saving "} gives "saving". The
// result owns its text, so the views need to live only for the call.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!base::IsBlank(v)) return base::TrimmedCopy(v);
  }
  return {};
}

// An unlisted stage gives 0, which RaiseProgress ignores once the record has a higher value, so a
// new stage name never pulls the percentage down.
std::int64_t mediaStageProgress(std::string_view stage) {
  stage = base::TrimSpace(stage);
  if (stage == "preparing_model") return 5;
  if (stage == "generating") return 10;
  if (stage == "saving") return 95;
  if (stage == "completed") return 100;
  return 0;
}

// Only sets up members and does not touch the file. Without a clock in the options it uses
// base::Time::Now; the rename hook may stay empty and is passed on with every write.
operationStore::operationStore(const std::filesystem::path& data_dir, std::shared_ptr<event::EventManager> events,
                               OperationStoreOptions options)
    : path_(data_dir / std::string(kOperationsFileName)),
      events_(std::move(events)),
      now_(options.now ? std::move(options.now) : [] { return base::Time::Now(); }),
      before_rename_(std::move(options.before_rename)) {}

std::shared_ptr<operationStore> newOperationStore(const std::filesystem::path& data_dir,
                                                  std::shared_ptr<event::EventManager> events,
                                                  OperationStoreOptions options) {
  auto store = std::make_shared<operationStore>(data_dir, std::move(events), std::move(options));
  // Loads before the pointer is handed out, so no caller sees the store without its earlier
  // records.
  store->load();
  return store;
}

void operationStore::load() {
  std::unique_lock lock(mu_);
  auto text = base::ReadFile(path_);
  // With no file to read the store starts empty, and the first saved change creates one.
  if (!text) return;
  auto parsed = base::ParseJSON(*text);
  bool broken = !parsed || !parsed->is_array();
  // Filled on the side and moved into records_ only after the last element was read: one broken
  // element rejects the whole file and not just the part after it.
  std::map<std::string, operationRecord> loaded;
  if (!broken) {
    for (const auto& element : *parsed) {
      // Null elements, and below them records without an id, are dropped without marking the file
      // as broken.
      if (element.is_null()) continue;
      StoredOperation stored;
      if (!element.is_object() || !base::ReadJSONStrict(element, stored)) {
        broken = true;
        break;
      }
      if (stored.op.ID.empty()) continue;
      // A job does not outlive its process. An active record from the file has no cancel function
      // and no index entry, so it is ended here; otherwise callers would wait for an end that
      // nobody reports.
      if (IsActiveStatus(stored.op.Status)) {
        const base::Time now = Now();
        stored.op.Status = kStatusInterrupted;
        stored.op.Error = kInterruptedError;
        stored.op.UpdatedAt = now;
        stored.op.CompletedAt = now;
      }
      operationRecord rec;
      rec.op = std::move(stored.op);
      rec.ArtifactPaths = std::move(stored.ArtifactPaths);
      loaded[rec.op.ID] = std::move(rec);  // a repeated id: the later element wins
    }
  }
  if (broken) {
    // Kept as it is until the first write, which first moves it aside.
    set_aside_pending_ = true;
    // Leaves records_ empty; new operations can still start and are added to that empty set.
    return;
  }
  records_ = std::move(loaded);
  // Writes the interruptions back at once. No events go out for them.
  saveLocked();
}

// Needs the exclusive lock, since it fills the cached encodings. Nothing is reported on failure:
// the method returns and the records in memory stay, so the next write tries again with all of
// them.
void operationStore::saveLocked() {
  std::error_code ec;
  if (set_aside_pending_) {
    std::filesystem::path aside = path_;
    // The suffix is the UTC time to the second and is added after the whole file name, extension
    // included.
    aside += ".bad-" + Now().UTC().Format("%Y%m%dT%H%M%SZ");
    std::filesystem::rename(path_, aside, ec);
    // A failed rename stops the save only while the file is still there; the flag then stays set
    // and the next save tries again. If the file has gone, there is nothing left to protect.
    if (ec && std::filesystem::exists(path_)) return;  // never overwrite what could not be set aside
    set_aside_pending_ = false;
  }
  if (!base::MakeDirs(path_.parent_path(), 0750)) return;
  std::vector<operationRecord*> ordered;
  ordered.reserve(records_.size());
  for (auto& [id, rec] : records_) ordered.push_back(&rec);
  // The map yields records by id, and the stable sort keeps that order for equal creation times,
  // so the same records always give the same file.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const operationRecord* a, const operationRecord* b) { return a->op.CreatedAt < b->op.CreatedAt; });
  // One compact array, as the shared encoder writes it, of records encoded
  // when they last changed.
  std::size_t size = 2;
  for (operationRecord* rec : ordered) {
    // Empty means out of date, as an encoded object has at least its braces. With one record
    // changed out of many, only that one is encoded again.
    if (rec->encoded.empty()) {
      rec->encoded = base::EncodeJSON(base::RecordToJSON(StoredOperation{rec->op, rec->ArtifactPaths}));
    }
    // The 2 covers the brackets and the 1 a comma. Records of 100 and 50 bytes reserve 2 + 101 +
    // 51 = 154 bytes for a text of 153, so the string need not grow while it is built.
    size += rec->encoded.size() + 1;
  }
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0) text += ',';
    text += ordered[i]->encoded;
  }
  text += ']';
  // A failed write leaves the previous file whole and the memory as it is.
  [[maybe_unused]] auto st = base::detail::WriteFileAtomicWithHook(path_, text, 0600, before_rename_);
}

// Decides for changes that were not forced. It reads UpdatedAt as the present moment, so the
// caller must stamp that first.
bool operationStore::shouldEmitOperation(const operationRecord& rec) const {
  if (IsFinal(rec.op.Status)) return true;
  // Measured from the last published event, not from the last change, so a steady stream of
  // updates still gets through about once a second.
  if (rec.op.UpdatedAt.Sub(rec.LastEmittedAt) < kEmitInterval) return false;
  // Without a percentage there is nothing to compare, so the interval alone decides.
  if (!rec.op.Progress) return true;
  // Strictly greater: if 40 was the last percentage published, another 40 three seconds later
  // stays quiet and 41 goes out.
  return *rec.op.Progress > rec.LastEmittedProgress;
}

// The step that follows every change of a record once its fields are set. For example, an unforced
// change 0.4 seconds after the last event and write stays in memory only; one 1.2 seconds after
// both, with the percentage unchanged, is written but not published. Whatever is published is also
// written.
void operationStore::persistAndEmitLocked(operationRecord& rec, bool force) {
  // Stamped first, because both interval checks below measure up to this time.
  rec.op.UpdatedAt = Now();
  rec.encoded.clear();  // every change of a record passes here
  const bool publish = force || shouldEmitOperation(rec);
  const bool write =
      publish || rec.LastPersistedAt.IsZero() || rec.op.UpdatedAt.Sub(rec.LastPersistedAt) >= kEmitInterval;
  if (publish) {
    // Recorded even when there is no event manager, so the write throttle behaves the same with
    // and without one.
    rec.LastEmittedAt = rec.op.UpdatedAt;
    if (rec.op.Progress) rec.LastEmittedProgress = *rec.op.Progress;
    if (events_) {
      event::Event ev;
      ev.Type = std::string(kEventSkillOperationUpdated);
      ev.Data = event::EventData::object();
      ev.Data["operation"] = event::EventData(OperationToJSON(cloneOperationRecord(&rec)));
      // Published with mu_ held, so events leave in the order of the changes. Code that runs
      // inside Publish must not call back into the store, because the lock is not recursive.
      events_->Publish(std::move(ev));
    }
  }
  if (write) {
    // Set before the save and whatever its outcome, so a failing disk is tried again at the normal
    // pace and not on each update.
    rec.LastPersistedAt = rec.op.UpdatedAt;
    saveLocked();
  }
}

// Builds the copy that callers and events receive. An artifact without a path of its own takes the
// one at the same index in ArtifactPaths; the loop stops at the shorter list. Null gives an empty
// operation.
Operation operationStore::cloneOperationRecord(const operationRecord* rec) {
  if (rec == nullptr) return {};
  Operation op = rec->op;
  for (std::size_t i = 0; i < op.Artifacts.size() && i < rec->ArtifactPaths.size(); ++i) {
    if (op.Artifacts[i].Path.empty()) op.Artifacts[i].Path = rec->ArtifactPaths[i];
  }
  return op;
}

// Inserts the record but neither saves nor publishes it. The caller first adds what its kind needs
// and then calls persistAndEmitLocked, so the first event already shows the complete record. The
// reference stays valid when other records are added, as std::map does not move its nodes.
operationStore::operationRecord& operationStore::newRecordLocked(std::string_view kind, std::string_view model,
                                                                 std::string_view stage) {
  operationRecord rec;
  rec.op.ID = base::NewUUID();
  rec.op.Kind = std::string(kind);
  rec.op.Model = base::TrimmedCopy(model);
  rec.op.Status = kStatusQueued;
  rec.op.Stage = std::string(stage);
  rec.op.CreatedAt = Now();
  rec.op.UpdatedAt = rec.op.CreatedAt;
  const std::string id = rec.op.ID;
  return records_[id] = std::move(rec);
}

operationStore::operationRecord* operationStore::findLocked(const std::string& id) {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

// An index entry alone does not prove that a job runs. One that points to an ended or unknown
// operation counts as no entry, so a start method simply overwrites it.
operationStore::operationRecord* operationStore::activeEntryLocked(const std::map<std::string, std::string>& index,
                                                                   const std::string& key) {
  auto it = index.find(key);
  if (it == index.end()) return nullptr;
  operationRecord* rec = findLocked(it->second);
  return rec != nullptr && IsActiveStatus(rec->op.Status) ? rec : nullptr;
}

// Finds an install by runtime alone, since its callers do not know the variant. The index is
// searched first, in key order; the scan of all records is the fallback for an active install that
// has no entry.
operationStore::operationRecord* operationStore::runtimeInstallEntryLocked(std::string_view runtime) {
  runtime = base::TrimSpace(runtime);
  for (const auto& [key, id] : runtimes_) {
    operationRecord* rec = findLocked(id);
    if (rec != nullptr && IsActiveStatus(rec->op.Status) && base::EqualFold(rec->op.Runtime, runtime)) return rec;
  }
  for (auto& [id, rec] : records_) {
    if (rec.op.Kind == kOperationRuntimeInstall && IsActiveStatus(rec.op.Status) &&
        base::EqualFold(rec.op.Runtime, runtime)) {
      // Puts the entry back, so that the next lookup, and a repeated start of the same variant,
      // find it in the index.
      runtimes_[runtimeInstallKey(rec.op.Runtime, rec.op.VariantID)] = id;
      return &rec;
    }
  }
  return nullptr;
}

base::Context operationStore::registerCancelLocked(const std::string& id) {
  // Hangs off no request: the job outlives the call that started it.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Kept until endLocked removes it, so cancel can reach the job through its id.
  cancels_[id] = cancel;
  return ctx;
}

// The second value is true only for a new operation. The index uses the model exactly as passed,
// so updateDownload and cancelDownload must be given the same spelling. No cancel function is
// registered, because cancel refuses this kind.
std::pair<Operation, bool> operationStore::startDownload(const std::string& model) {
  std::unique_lock lock(mu_);
  if (operationRecord* existing = activeEntryLocked(downloads_, model)) return {cloneOperationRecord(existing), false};
  operationRecord& rec = newRecordLocked(kOperationModelDownload, model, kStatusQueued);
  downloads_[model] = rec.op.ID;
  persistAndEmitLocked(rec, true);
  return {cloneOperationRecord(&rec), true};
}

operationStore::Started operationStore::startModel(std::string_view model) {
  // Trimmed as newRecordLocked trims it, so the index key equals op.Model; completeOperation and
  // failLocked rely on that to remove the entry.
  const std::string name = base::TrimmedCopy(model);
  std::unique_lock lock(mu_);
  if (operationRecord* existing = activeEntryLocked(modelStarts_, name)) {
    // No context comes back with an operation that already runs, so the caller has nothing to
    // start a second job with.
    return {std::nullopt, cloneOperationRecord(existing), false};
  }
  operationRecord& rec = newRecordLocked(kOperationModelStart, name, "checking_runtime");
  // A set 0 is written to JSON, while an unset progress would be left out.
  rec.op.Progress = 0;
  modelStarts_[name] = rec.op.ID;
  base::Context ctx = registerCancelLocked(rec.op.ID);
  persistAndEmitLocked(rec, true);
  return {ctx, cloneOperationRecord(&rec), true};
}

operationStore::Started operationStore::startMedia(std::string_view kind, std::string_view model) {
  // There is no index lookup for media: two requests for the same model become two operations,
  // each with its own id and context.
  std::unique_lock lock(mu_);
  operationRecord& rec = newRecordLocked(kind, model, kStatusQueued);
  rec.op.Progress = 0;
  base::Context ctx = registerCancelLocked(rec.op.ID);
  persistAndEmitLocked(rec, true);
  return {ctx, cloneOperationRecord(&rec), true};
}

operationStore::Started operationStore::startEnvironmentRepair(const std::vector<std::string>& issues) {
  std::unique_lock lock(mu_);
  operationRecord& rec = newRecordLocked(kOperationEnvironmentRepair, "", kStatusQueued);
  // Progress stays unset for repairs, so their JSON carries no percentage.
  rec.op.Issues = issues;
  base::Context ctx = registerCancelLocked(rec.op.ID);
  persistAndEmitLocked(rec, true);
  return {ctx, cloneOperationRecord(&rec), true};
}

std::pair<Operation, bool> operationStore::startRuntimeInstall(std::string_view runtime, std::string_view variant) {
  const std::string key = runtimeInstallKey(runtime, variant);
  std::unique_lock lock(mu_);
  if (operationRecord* existing = activeEntryLocked(runtimes_, key)) return {cloneOperationRecord(existing), false};
  operationRecord& rec = newRecordLocked(kOperationRuntimeInstall, "", kStatusQueued);
  // The record keeps the caller's upper and lower case for display. runtimeInstallKey folds it
  // again, so the key rebuilt from these two fields matches the one used here.
  rec.op.Runtime = base::TrimmedCopy(runtime);
  rec.op.VariantID = base::TrimmedCopy(variant);
  runtimes_[key] = rec.op.ID;
  persistAndEmitLocked(rec, true);
  return {cloneOperationRecord(&rec), true};
}

// Shared by downloads and runtime installs, which report in the same words: "installed" completes
// the operation, "error" fails it, and any other status means running. The callback removes the
// index entry, because the two kinds keep theirs in different maps under different keys.
void operationStore::updateProgressRecordLocked(operationRecord& rec, std::string_view status, std::string_view stage,
                                                std::int64_t progress, double speed, std::string_view message,
                                                const std::function<void()>& remove_entry) {
  const std::string previous_stage = rec.op.Stage;
  rec.op.Status = kStatusRunning;
  // Without a stage the status word stands in for it.
  rec.op.Stage = std::string(stage.empty() ? status : stage);
  rec.op.SpeedBPS = speed;
  // Replaced on each call, so an empty message clears an earlier one.
  rec.op.Error = std::string(message);
  // Taken as reported, neither clamped nor held up: a download that begins again may show a lower
  // percentage.
  rec.op.Progress = progress;
  if (status == "installed") {
    rec.op.Status = kStatusCompleted;
    rec.op.Stage = "installed";
    rec.op.Progress = 100;
    rec.op.CompletedAt = Now();
    remove_entry();
  } else if (status == "error") {
    rec.op.Status = kStatusFailed;
    rec.op.Stage = kStatusFailed;
    rec.op.CompletedAt = Now();
    remove_entry();
  }
  // A new stage or an end goes out at once; further percentages within one stage wait for the
  // throttle.
  persistAndEmitLocked(rec, rec.op.Stage != previous_stage || !IsActiveStatus(rec.op.Status));
}

void operationStore::updateDownload(const std::string& model, std::string_view status, std::string_view stage,
                                    std::int64_t progress, double speed, std::string_view message) {
  std::unique_lock lock(mu_);
  auto it = downloads_.find(model);
  // Reports for a model without an entry are ignored, which covers those that arrive after the end
  // removed it.
  if (it == downloads_.end()) return;
  operationRecord* rec = findLocked(it->second);
  if (rec == nullptr) return;
  updateProgressRecordLocked(*rec, status, stage, progress, speed, message,
                             [&] { EraseIfNamed(downloads_, model, rec->op.ID); });
}

void operationStore::updateRuntimeInstall(std::string_view runtime, std::string_view status, std::string_view stage,
                                          std::int64_t progress, double speed, std::string_view message) {
  std::unique_lock lock(mu_);
  operationRecord* rec = runtimeInstallEntryLocked(runtime);
  if (rec == nullptr) return;
  updateProgressRecordLocked(*rec, status, stage, progress, speed, message, [&] {
    // Built from the record, since the caller's runtime lacks the variant that is part of the key.
    EraseIfNamed(runtimes_, runtimeInstallKey(rec->op.Runtime, rec->op.VariantID), rec->op.ID);
  });
}

void operationStore::updateModelStart(const std::string& id, const ModelStartProgress& p) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  // Cancelling is left out on purpose of the condition: a late report must not turn an operation
  // that is being cancelled back into a running one.
  if (rec == nullptr || (rec->op.Status != kStatusQueued && rec->op.Status != kStatusRunning)) return;
  Operation& op = rec->op;
  const std::string previous_stage = op.Stage;
  const std::string previous_runtime_stage = op.RuntimeStage;
  op.Status = kStatusRunning;
  // A blank stage keeps the one already shown.
  op.Stage = firstNonEmpty({p.Stage, op.Stage});
  // Has a meaning only during the runtime update; any other stage clears it.
  op.RuntimeStage = p.Stage == "updating_runtime" ? base::TrimmedCopy(p.RuntimeStage) : std::string();
  op.Runtime = p.Runtime;
  op.VariantID = base::TrimmedCopy(p.VariantID);
  op.SpeedBPS = static_cast<double>(p.SpeedBPS);
  // Two zeros mean that the report carries no byte counts, so the earlier ones stay.
  if (p.DownloadedBytes > 0 || p.TotalBytes > 0) {
    op.DownloadedBytes = p.DownloadedBytes;
    op.TotalBytes = p.TotalBytes;
  }
  std::int64_t percent = ClampPercent(p.Progress);
  if (p.Stage == "running") {
    percent = 99;
  } else if (p.Stage == "starting_model") {
    percent = 95;
  } else if (p.Stage == "checking_runtime") {
    percent = 3;
  } else if (p.Stage == "updating_runtime") {
    // The update fills the range from 5 to 90: a report of 50 gives 5 + 4250 / 100 = 47 in whole
    // numbers, and 100 gives 90. The fixed stages lie around it, 3 before and 95 and 99 after,
    // which leaves 100 to completeOperation.
    percent = 5 + ClampPercent(p.Progress) * 85 / 100;
  }
  RaiseProgress(op, percent);
  persistAndEmitLocked(*rec, op.Stage != previous_stage || op.RuntimeStage != previous_runtime_stage);
}

// Covers the runtime update that can precede image generation; operations of other kinds are left
// alone.
void operationStore::updateImageRuntimeProgress(const std::string& id, const ModelStartProgress& p) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  if (rec == nullptr || rec->op.Kind != kOperationImageGenerate ||
      (rec->op.Status != kStatusQueued && rec->op.Status != kStatusRunning)) {
    return;
  }
  Operation& op = rec->op;
  const std::string previous_stage = op.Stage;
  const std::string previous_runtime_stage = op.RuntimeStage;
  op.Status = kStatusRunning;
  op.Stage = "updating_runtime";
  op.RuntimeStage = base::TrimmedCopy(p.RuntimeStage);
  op.Runtime = p.Runtime;
  op.VariantID = base::TrimmedCopy(p.VariantID);
  op.SpeedBPS = static_cast<double>(p.SpeedBPS);
  if (p.DownloadedBytes > 0 || p.TotalBytes > 0) {
    op.DownloadedBytes = p.DownloadedBytes;
    op.TotalBytes = p.TotalBytes;
  }
  // Squeezed into 0 to 9, below the 10 that mediaStageProgress gives "generating": 50 becomes 4
  // and 100 becomes 9.
  RaiseProgress(op, ClampPercent(p.Progress) * 9 / 100);
  persistAndEmitLocked(*rec, op.Stage != previous_stage || op.RuntimeStage != previous_runtime_stage);
}

void operationStore::updateMediaStage(const std::string& id, std::string_view stage) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  if (rec == nullptr || !IsActiveStatus(rec->op.Status)) return;
  const bool changed = rec->op.Stage != stage;
  rec->op.Status = kStatusRunning;
  rec->op.Stage = std::string(stage);
  // The stage sets a floor: "saving" lifts 60 to 95, while "generating" leaves 60 as it is.
  RaiseProgress(rec->op, mediaStageProgress(stage));
  persistAndEmitLocked(*rec, changed);
}

void operationStore::updateMediaProgress(const std::string& id, std::string_view stage, std::int64_t percent) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  if (rec == nullptr || !IsActiveStatus(rec->op.Status)) return;
  const std::string previous_stage = rec->op.Stage;
  rec->op.Status = kStatusRunning;
  // An empty stage reports a percentage only, and the current stage stays.
  if (!stage.empty()) rec->op.Stage = std::string(stage);
  RaiseProgress(rec->op, percent);
  persistAndEmitLocked(*rec, rec->op.Stage != previous_stage);
}

void operationStore::updateOperationStage(const std::string& id, std::string_view stage) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  if (rec == nullptr || !IsActiveStatus(rec->op.Status)) return;
  rec->op.Status = kStatusRunning;
  rec->op.Stage = std::string(stage);
  // Never forced, so shouldEmitOperation decides whether this stage change is published now.
  persistAndEmitLocked(*rec, false);
}

// The part common to all ends. The caller must have checked that the operation is not final, and
// must still set status and stage and then persist.
void operationStore::endLocked(operationRecord& rec) {
  const base::Time now = Now();
  rec.op.UpdatedAt = now;
  rec.op.CompletedAt = now;
  cancels_.erase(rec.op.ID);  // forgotten, not called: the job has ended
}

void operationStore::completeOperation(const std::string& id, std::string_view stage) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  // An ended operation keeps how it ended: a late completion must not revive
  // a failed or cancelled one.
  if (rec == nullptr || IsFinal(rec->op.Status)) return;
  endLocked(*rec);
  Operation& op = rec->op;
  // A model start that finishes after a cancel request ends as cancelled, even though the job
  // reported success.
  if (op.Kind == kOperationModelStart && op.Status == kStatusCancelling) {
    op.Status = kStatusCancelled;
    op.Stage = kStatusCancelled;
  } else {
    op.Status = kStatusCompleted;
    op.Stage = base::IsBlank(stage) ? std::string(kStatusCompleted) : base::TrimmedCopy(stage);
  }
  op.Error.clear();
  if (op.Kind == kOperationModelStart) {
    EraseIfNamed(modelStarts_, op.Model, op.ID);
    // A cancelled start keeps the percentage it had reached.
    if (op.Status == kStatusCompleted) op.Progress = 100;
  }
  persistAndEmitLocked(*rec, true);
}

// Ends the record as failed or cancelled. A cancel request already made wins over whatever error
// the job reports; without one, the error's code decides. With neither an error nor a cancel
// request, the operation is failed with an empty text.
void operationStore::failLocked(operationRecord& rec, const std::optional<base::Error>& err, bool drop_entries) {
  endLocked(rec);
  Operation& op = rec.op;
  // The context's own error, not one that wraps it: a wrapped cancellation is a failure that says so.
  const bool cancelled = op.Status == kStatusCancelling || (err && err->code() == base::kCanceledCode);
  if (cancelled) {
    op.Status = kStatusCancelled;
    op.Stage = kStatusCancelled;
    op.Error.clear();
  } else {
    op.Status = kStatusFailed;
    op.Stage = kStatusFailed;
    op.Error = err ? err->message() : std::string();
  }
  // Must follow the field changes above only in that the record still holds its model, runtime and
  // variant, from which the keys are rebuilt.
  if (drop_entries) {
    if (op.Kind == kOperationRuntimeInstall) EraseIfNamed(runtimes_, runtimeInstallKey(op.Runtime, op.VariantID), op.ID);
    if (op.Kind == kOperationModelStart) EraseIfNamed(modelStarts_, op.Model, op.ID);
  }
  persistAndEmitLocked(rec, true);
}

void operationStore::failOperation(const std::string& id, const std::optional<base::Error>& err) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  // The first end counts: a second report for the same operation changes nothing.
  if (rec != nullptr && !IsFinal(rec->op.Status)) failLocked(*rec, err, true);
}

void operationStore::failMedia(const std::string& id, const std::optional<base::Error>& err) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  // Media operations have no index entry, so there is none to drop.
  if (rec != nullptr && !IsFinal(rec->op.Status)) failLocked(*rec, err, false);
}

void operationStore::completeMediaWithResult(const std::string& id, const std::vector<SkillMediaArtifact>& artifacts,
                                             const std::optional<AudioOperationResult>& audio) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  if (rec == nullptr || IsFinal(rec->op.Status)) return;
  endLocked(*rec);
  Operation& op = rec->op;
  // Both lists are emptied and refilled together, which keeps their indexes in step for
  // cloneOperationRecord and artifactContent.
  op.Artifacts.clear();
  rec->ArtifactPaths.clear();
  for (const auto& a : artifacts) {
    // The name is the last part of the path: "/tmp/a.png" gives "a.png".
    op.Artifacts.push_back(OperationArtifact{.Name = std::filesystem::path(a.Path).filename().string(),
                                             .MIMEType = a.MIMEType,
                                             .Bytes = a.Bytes,
                                             .SHA256 = a.SHA256,
                                             .Path = a.Path});
    rec->ArtifactPaths.push_back(a.Path);
  }
  op.Status = kStatusCompleted;
  op.Stage = kStatusCompleted;
  op.AudioResult = audio;
  op.Progress = 100;
  persistAndEmitLocked(*rec, true);
}

// Changes the record only; each caller persists it afterwards.
void operationStore::markCancellingLocked(operationRecord& rec) {
  rec.op.Status = kStatusCancelling;
  rec.op.Stage = kStatusCancelling;
  rec.op.UpdatedAt = Now();
}

std::pair<Operation, base::Status> operationStore::cancel(const std::string& id) {
  std::unique_lock lock(mu_);
  operationRecord* rec = findLocked(id);
  if (rec == nullptr) return {Operation{}, tl::unexpected(ErrOperationNotFound())};
  // Cancelling an ended operation succeeds and returns it unchanged, so a caller that loses the
  // race with the job's end sees no error.
  if (IsFinal(rec->op.Status)) return {cloneOperationRecord(rec), base::Ok()};
  if (rec->op.Kind == kOperationModelDownload) {
    return {cloneOperationRecord(rec), base::Err("model downloads must be cancelled through the model service")};
  }
  if (rec->op.Kind == kOperationRuntimeInstall) {
    return {cloneOperationRecord(rec), base::Err("runtime installs must be cancelled through the runtime service")};
  }
  // Marked before the job is told, so failLocked records a cancellation even if the job stops with
  // some other error.
  markCancellingLocked(*rec);
  // It stays registered: the job reports its own end.
  if (auto it = cancels_.find(id); it != cancels_.end()) it->second();
  persistAndEmitLocked(*rec, true);
  return {cloneOperationRecord(rec), base::Ok()};
}

// The counterpart of the refusal in cancel: it marks the download, and the operation ends only
// with a later report.
void operationStore::cancelDownload(const std::string& model) {
  std::unique_lock lock(mu_);
  auto it = downloads_.find(model);
  if (it == downloads_.end()) return;
  operationRecord* rec = findLocked(it->second);
  if (rec == nullptr) return;
  markCancellingLocked(*rec);
  persistAndEmitLocked(*rec, true);
}

void operationStore::cancelRuntimeInstall(std::string_view runtime) {
  std::unique_lock lock(mu_);
  operationRecord* rec = runtimeInstallEntryLocked(runtime);
  if (rec == nullptr) return;
  markCancellingLocked(*rec);
  persistAndEmitLocked(*rec, true);
}

std::vector<Operation> operationStore::list(const std::vector<std::string>& ids) const {
  std::vector<Operation> out;
  {
    std::shared_lock lock(mu_);
    // No ids means all operations. Otherwise unknown ids are skipped and a repeated id is returned
    // once.
    if (ids.empty()) {
      out.reserve(records_.size());
      for (const auto& [id, rec] : records_) out.push_back(cloneOperationRecord(&rec));
    } else {
      std::set<std::string> seen;
      for (const auto& id : ids) {
        auto it = records_.find(id);
        if (it == records_.end() || !seen.insert(id).second) continue;
        out.push_back(cloneOperationRecord(&it->second));
      }
    }
  }
  // Most recently updated first. It works on the copies, so the lock is already released.
  std::sort(out.begin(), out.end(), [](const Operation& a, const Operation& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

namespace {

// The size comes as text because the second caller knows only that the limit was passed, not the
// true size.
base::Error ArtifactTooLarge(const std::string& name, const std::string& path, std::string_view size) {
  return base::Error(fmt::format("artifact {} is {} bytes, more than the panel shows inline ({} bytes); the file is at {}",
                                 name, size, kArtifactInlineLimit, path),
                     std::string(kArtifactTooLargeCode));
}

// The whole file when it fits the panel's inline limit. The size is checked
// before reading and the read stops one byte past the limit, so a file that
// grows meanwhile costs no more memory than one that fits.
base::Result<std::string> ReadArtifactForPanel(const std::string& path, const std::string& name) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Err(base::ErrnoError(fmt::format("open {}", path), errno));
  struct stat st {};
  // Asks the open descriptor and not the path, so the size belongs to the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) return base::Err(base::ErrnoError(fmt::format("stat {}", path), errno));
  if (st.st_size > static_cast<off_t>(kArtifactInlineLimit)) {
    return tl::unexpected(ArtifactTooLarge(name, path, std::to_string(st.st_size)));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // Goes on at exactly the limit, because only a further read returning 0 proves that the file
  // ends there. Data arrives in pieces of up to 65536 bytes, so the buffer passes the limit by at
  // most one piece.
  while (out.size() <= kArtifactInlineLimit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; it is simply repeated.
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError(fmt::format("read {}", path), errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return tl::unexpected(ArtifactTooLarge(name, path, "over " + std::to_string(kArtifactInlineLimit)));
}

}  // namespace

base::Result<OperationArtifactContent> operationStore::artifactContent(const std::string& id,
                                                                       std::int64_t index) const {
  std::string path;
  OperationArtifact artifact;
  {
    std::shared_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return tl::unexpected(ErrOperationNotFound());
    const operationRecord& rec = it->second;
    // The sign is tested before the cast, which would turn -1 into a huge index. Both lists must
    // have the entry, since both are read.
    if (index < 0 || static_cast<std::size_t>(index) >= rec.ArtifactPaths.size() ||
        static_cast<std::size_t>(index) >= rec.op.Artifacts.size()) {
      return tl::unexpected(ErrOperationNotFound());
    }
    path = rec.ArtifactPaths[static_cast<std::size_t>(index)];
    artifact = rec.op.Artifacts[static_cast<std::size_t>(index)];
  }
  // Reads without the lock, from the copies made above, so a slow disk does not hold up progress
  // updates.
  auto data = ReadArtifactForPanel(path, artifact.Name);
  if (!data) return tl::unexpected(data.error());
  // The size and hash are those reported when the operation completed; only a reported size of 0
  // is replaced by the number of bytes read.
  return OperationArtifactContent{.Name = artifact.Name,
                                  .MIMEType = artifact.MIMEType,
                                  .Bytes = artifact.Bytes != 0 ? artifact.Bytes : static_cast<std::int64_t>(data->size()),
                                  .SHA256 = artifact.SHA256,
                                  .DataBase64 = base::Base64Encode(*data)};
}

}  // namespace brindell::skillcontrol
