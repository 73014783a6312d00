/*
 * Builds one environment report from three probes: the Visual C++ runtime, the display adapters
 * and the AI-cache partition. Diagnose runs each probe as its own task and waits on a shared
 * channel until all have answered or the context ends. Each answer is turned into check items that
 * carry a status, a repair kind and an error code, and NewReport derives the overall status from
 * them. A slow probe cannot hold the report back; its items are missing and a timeout item is
 * added. The rest maps adapters and work runtime names to items, links and IDs.
 */
#include "environment/diagnosis.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "environment/aicache_hooks.h"
#include "utils/gpu/hardware.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

namespace brindell::environment {

namespace {

// The order is the item's place in a complete report: 0 for the runtime, 1 for the adapters, 2 for
// the AI cache. The list may be empty, and sending it still counts as an answer.
struct probeResult {
  int order = 0;
  std::vector<EnvironmentCheck> checks;
};

// The results channel of one diagnosis: room for all three, so a late probe never blocks.
struct Channel {
  std::mutex mu;  // guards results and sent
  std::condition_variable cv;
  std::vector<probeResult> results;
  int sent = 0;
  void Send(probeResult r) {
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      ++sent;
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    cv.notify_all();
  }
};

// Must match the number of tasks Diagnose starts. With a higher number each diagnosis would run
// into its timeout; with a lower one the wait could end before the last probe.
constexpr int kProbeCount = 3;

std::string JoinNames(const std::vector<std::string>& names) { return base::Join(names, ", "); }

std::vector<EnvironmentCheck> checkGPU(const DiagnoserProbes& p, const base::Context& ctx,
                                       const std::function<base::Time()>& now) {
  auto adapters = p.gpu(ctx);
  if (!adapters) {
    // A failed probe becomes a single warning item, so the rest of the report is still delivered.
    EnvironmentCheck c;
    c.ID = "gpu_detector";
    c.Category = "gpu";
    c.Status = std::string(kStatusWarning);
    c.Title = "GPU detection failed";
    c.Detail = adapters.error().message();
    c.ErrorCode = "GPU_DETECTION_FAILED";
    c.Repair = std::string(kRepairNone);
    return {c};
  }
  if (adapters->empty()) {
    EnvironmentCheck c;
    c.ID = "gpu.none";
    c.Category = "gpu";
    c.Status = std::string(kStatusInfo);
    c.Title = "No GPU detected";
    c.Detail = "CPU mode remains available.";
    c.Repair = std::string(kRepairNone);
    return {c};
  }
  std::vector<EnvironmentCheck> out;
  for (std::size_t i = 0; i < adapters->size(); ++i) {
    // The index is the adapter's position in this probe's list and becomes part of its ID, as in
    // gpu.0 and gpu.1.
    out.push_back(EvaluateDisplayAdapter(static_cast<int>(i), now(), (*adapters)[i]));
  }
  return out;
}

EnvironmentCheck TimeoutItem() {
  EnvironmentCheck c;
  // The same ID as a failed adapter probe; the category and the error code tell the two apart. The
  // item is added whichever probe was late.
  c.ID = "gpu_detector";
  c.Category = "detector";
  c.Status = std::string(kStatusWarning);
  c.Title = "Environment detection timed out";
  c.Detail = "Some hardware information could not be collected in time. You can retry after startup.";
  c.ErrorCode = "DETECTION_TIMEOUT";
  c.Repair = std::string(kRepairNone);
  return c;
}

}  // namespace

void to_json(base::OrderedJson& j, const EnvironmentCheck& c) {
  j = base::OrderedJson::object();
  j["id"] = c.ID;
  j["category"] = c.Category;
  j["status"] = c.Status;
  j["title"] = c.Title;
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  if (!c.ErrorCode.empty()) j["error_code"] = c.ErrorCode;
  j["repair"] = c.Repair;
  if (!c.ExternalURL.empty()) j["external_url"] = c.ExternalURL;
  // Device is held in the other JSON type, so it is carried over as text. Items that never set it,
  // such as the runtime's, get no key.
  if (c.Device.is_object() && !c.Device.empty()) j["device"] = base::OrderedJson::parse(base::EncodeJSON(c.Device));
}

void to_json(base::OrderedJson& j, const EnvironmentReport& r) {
  j = base::OrderedJson::object();
  j["run_id"] = r.RunID;
  j["checked_at"] = r.CheckedAt.UTC().FormatRFC3339Nano();
  j["status"] = r.Status;
  base::OrderedJson checks = base::OrderedJson::array();
  for (const auto& c : r.Checks) checks.push_back(c);
  j["checks"] = std::move(checks);
  j["automatic_repair_count"] = r.AutomaticRepairCount;
}

bool AICacheReady(const AICacheEnvironmentStatus& s) {
  // Being hidden is not enough: a hidden partition that still has a drive letter is not ready.
  return s.PartitionFound && s.Hidden && s.DriveLetter.empty() && s.Accessible;
}

DiagnoserProbes DefaultDiagnoserProbes(std::shared_ptr<utils::gpu::Hardware> hardware) {
  DiagnoserProbes p;
  p.vc = [] { return envfix::Check(); };
  // The probe owns a share of the hardware object, and copies of the probes share it too. It must
  // not be null by the time the probe runs.
  p.gpu = [hardware = std::move(hardware)](const base::Context& ctx) { return hardware->ProbeDisplayAdapters(ctx); };
  p.phison = DefaultAICacheHooks().status;
  return p;
}

// ---- Diagnoser ----

Diagnoser::Diagnoser(std::chrono::nanoseconds timeout, std::function<base::Time()> now, DiagnoserProbes probes)
    : timeout_(timeout), now_(std::move(now)), probes_(std::move(probes)) {}

// A probe that hangs therefore delays the destruction, even though Diagnose returned at its
// timeout.
Diagnoser::~Diagnoser() = default;  // tasks_ waits for the probes still running

EnvironmentReport Diagnoser::Diagnose(const base::Context& ctx) {
  // Taken before the probes start, so the report carries the time the diagnosis began and not when
  // it ended.
  const base::Time started = now_().UTC();
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout_);
  // Shared with the tasks because a late one still sends into the channel after this call has
  // returned.
  auto ch = std::make_shared<Channel>();
  // The wait below has no time limit of its own, so this callback is what ends it at the deadline.
  // It takes the lock so that the notification cannot fall between the waiter's test and its sleep
  // and get lost.
  std::uint64_t wake = dctx.OnDone([ch] {
    std::lock_guard lock(ch->mu);
    ch->cv.notify_all();
  });

  // Copies, so that a straggling task never reaches into a finished call.
  DiagnoserProbes probes = probes_;
  auto now = now_;
  (void)tasks_.Spawn([ch, probes] { ch->Send({0, {checkVCItem(probes.vc())}}); });
  (void)tasks_.Spawn([ch, probes, now, gctx = dctx] { ch->Send({1, checkGPU(probes, gctx, now)}); });
  (void)tasks_.Spawn([ch, probes] {
    probeResult r{2, {}};
    // Without an AI-cache disk there is no item, but the empty result is still sent; otherwise the
    // count would stop at two and the diagnosis would time out.
    if (auto item = checkPhisonItem(probes.phison())) r.checks.push_back(*item);
    ch->Send(std::move(r));
  });

  std::vector<probeResult> got;
  bool all = false;
  {
    std::unique_lock lock(ch->mu);
    ch->cv.wait(lock, [&] { return ch->sent == kProbeCount || dctx.Done(); });
    // Read under the same lock as the results, so the flag and the copy agree. If the third answer
    // arrives just as the deadline passes, the report counts as complete.
    all = ch->sent == kProbeCount;
    got = ch->results;
  }
  // Called after the mutex is released, because the callback takes that mutex itself.
  dctx.RemoveCallback(wake);

  std::vector<EnvironmentCheck> checks;
  if (all) {
    // Arrival order varies from run to run: 0, 2, 1 becomes 0, 1, 2, which keeps complete reports
    // stable. A report cut short keeps the order of arrival.
    std::sort(got.begin(), got.end(), [](const probeResult& a, const probeResult& b) { return a.order < b.order; });
  }
  for (auto& r : got) checks.insert(checks.end(), r.checks.begin(), r.checks.end());
  if (!all) checks.push_back(TimeoutItem());
  EnvironmentReport report = NewReport(started, std::move(checks));
  // Ends the context handed to the adapter probe, the only probe that receives one, so a straggler
  // can notice that nobody is waiting.
  cancel();
  return report;
}

std::shared_ptr<Diagnoser> NewDiagnoser(std::chrono::nanoseconds timeout, std::function<base::Time()> now) {
  return NewDiagnoser(timeout, std::move(now), DefaultDiagnoserProbes(utils::gpu::NewLinuxHardware()));
}

std::shared_ptr<Diagnoser> NewDiagnoser(std::chrono::nanoseconds timeout, std::function<base::Time()> now,
                                        DiagnoserProbes probes) {
  // Zero and negative values select the default, because such a timeout would expire before a
  // probe could answer.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultDiagnoseTimeout;
  if (!now) now = [] { return base::Time::Now(); };
  return std::make_shared<Diagnoser>(timeout, std::move(now), std::move(probes));
}

EnvironmentReport NewReport(base::Time checked_at, std::vector<EnvironmentCheck> checks) {
  EnvironmentReport r;
  r.RunID = base::NewUUID();
  r.CheckedAt = checked_at;
  r.Status = std::string(kStatusOK);
  // The overall status is the worst one seen: warning, error, warning ends as error, since a
  // warning cannot lower it. Info items leave it unchanged, and an empty list gives OK.
  for (const auto& c : checks) {
    if (c.Status == kStatusError) {
      r.Status = std::string(kStatusError);
      // Only errors are counted. A warning marked for automatic repair would not add to the
      // number.
      if (c.Repair == kRepairAutomatic) ++r.AutomaticRepairCount;
    } else if (c.Status == kStatusWarning && r.Status != kStatusError) {
      r.Status = std::string(kStatusWarning);
    }
  }
  r.Checks = std::move(checks);
  return r;
}

// ---- items ----

EnvironmentCheck checkVCItem(const envfix::CheckResult& r) {
  EnvironmentCheck c;
  c.ID = "vc_runtime";
  c.Category = "runtime";
  c.Status = std::string(kStatusOK);
  c.Title = "Microsoft Visual C++ runtime";
  c.Detail = "VC++ runtime libraries are loadable.";
  c.Repair = std::string(kRepairNone);
  // Both conditions matter: a result from another platform that does ask for repair goes on to the
  // error texts below.
  if (r.Platform != envfix::kWindowsPlatform && !r.NeedRepair) {
    // No engine of this system links the runtime; saying it loads would be untrue.
    c.Detail = "The Visual C++ runtime is not used on " + r.Platform + ".";
    return c;
  }
  if (!r.NeedRepair) return c;
  c.Status = std::string(kStatusError);
  c.Repair = std::string(kRepairAutomatic);
  c.ErrorCode = "VC_RUNTIME_MISSING";
  // One text is chosen, the most serious first. With one library missing and another outdated,
  // only the missing one is named.
  if (!r.MissingDLLs.empty()) {
    c.Detail = "VC++ runtime DLLs are missing or cannot be loaded: " + JoinNames(r.MissingDLLs);
  } else if (!r.OutdatedDLLs.empty()) {
    c.Detail = "VC++ runtime DLLs are older than the required version " + r.MinimumVCRuntimeVersion + ": " +
               JoinNames(r.OutdatedDLLs);
  } else if (!r.VcRedistCheckError.empty() || r.VcRedistInstalled) {
    // Reached with both lists empty, for example when a library's version could not be read
    // although the redistributable is registered.
    c.Detail = "Microsoft Visual C++ 2015-2022 Redistributable is missing or incomplete.";
  } else {
    c.Detail = "Microsoft Visual C++ 2015-2022 Redistributable is not registered as installed.";
  }
  return c;
}

std::optional<EnvironmentCheck> checkPhisonItem(const AICacheEnvironmentStatus& s) {
  // No AI-cache disk is not a problem to report, so the item is left out altogether.
  if (!s.Present) return std::nullopt;
  EnvironmentCheck c;
  c.ID = "phison_aicache";
  c.Category = "phison";
  c.Status = std::string(kStatusOK);
  c.Title = "Phison AICache";
  c.Detail = "The AICache partition is ready.";
  c.Repair = std::string(kRepairNone);
  // Filled before the state is judged, so ready and failing items both carry the device data.
  c.Device = base::Json{{"present", s.Present},           {"disk_number", s.DiskNumber},
                        {"partition_number", s.PartitionNumber}, {"model", s.ModelName},
                        {"firmware", s.FirmwareVersion},  {"drive_letter", s.DriveLetter},
                        {"path", s.Path},                 {"hidden", s.Hidden},
                        {"accessible", s.Accessible}};
  if (AICacheReady(s)) return c;
  c.Status = std::string(kStatusError);
  c.Repair = std::string(kRepairAutomatic);
  // The order narrows the cause: the other flags say little without a partition, and once it is
  // found, hidden and without a letter, only the failed access is left for the last branch.
  if (!s.PartitionFound) {
    c.ErrorCode = "PHISON_PARTITION_MISSING";
    c.Detail = "A Phison disk was found, but no usable AICache partition was found.";
  } else if (!s.Hidden || !s.DriveLetter.empty()) {
    c.ErrorCode = "PHISON_PARTITION_VISIBLE";
    c.Detail = "The AICache partition is visible or has a drive letter and must be hidden.";
  } else {
    c.ErrorCode = "PHISON_PARTITION_INACCESSIBLE";
    c.Detail = "The AICache partition cannot be accessed through its device path.";
  }
  return c;
}

bool isVirtualDisplayAdapter(std::string_view lower_name, std::string_view pnp_device_id) {
  // The caller lowers the name and this line lowers the device ID. Markers are matched as plain
  // substrings, so a new one must be lower case and must not occur inside the names of real
  // adapters.
  std::string text = std::string(lower_name) + " " + base::ToLowerASCII(pnp_device_id);
  for (std::string_view marker :
       {"virtual display", "indirect display", "idd", "todesk", "gameviewer", "oray", "raylink"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Expects the vendor trimmed and in lower case. Another vendor gives an empty text, and the item's
// JSON then has no external_url.
std::string DriverSupportURL(std::string_view vendor) {
  if (vendor == "amd") return "https://www.amd.com/en/support/download/drivers.html";
  if (vendor == "intel") return "https://www.intel.com/content/www/us/en/support/detect.html";
  if (vendor == "nvidia") return "https://www.nvidia.com/Download/index.aspx";
  return {};
}

base::Time AddMonths(base::Time t, int months) {
  using namespace std::chrono;
  // Shifted into the time's own offset, so months are counted on its local calendar and the local
  // time of day is kept.
  const std::int64_t local = t.Unix() + t.OffsetSeconds();
  // Rounds down for times before 1970 as well: local -1 gives day -1 and second 86399, where plain
  // division would give day 0 and a negative second.
  std::int64_t day_number = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const std::int64_t second_of_day = local - day_number * 86400;
  year_month_day ymd{sys_days{days{day_number}}};
  // Month arithmetic on the first of the month, then the day added back, so
  // that a day past the end of the new month runs into the next one.
  year_month_day first = ymd.year() / ymd.month() / 1d;
  // The first exists in every month, so this step cannot produce an invalid date, and it crosses
  // years by itself. For 31 August minus six months it gives 1 February, and the 30 days added
  // back lead to 3 March in a common year.
  first += std::chrono::months{months};
  sys_days moved = sys_days{first} + days{static_cast<unsigned>(ymd.day()) - 1};
  std::int64_t new_local = static_cast<std::int64_t>(moved.time_since_epoch().count()) * 86400 + second_of_day;
  return base::Time::FromUnix(new_local - t.OffsetSeconds(), t.Nanosecond(), t.OffsetSeconds());
}

EnvironmentCheck EvaluateDisplayAdapter(int index, base::Time now, const utils::gpu::DisplayAdapter& a) {
  // The branches below and the link lookup compare against lower-case names, so the vendor is
  // trimmed and lowered once here, and the device data shows this form.
  const std::string vendor = base::ToLowerASCII(base::TrimSpace(a.Vendor));
  const std::string lower_name = base::ToLowerASCII(a.Name);
  EnvironmentCheck c;
  c.ID = fmt::format("gpu.{}", index);
  c.Category = "gpu";
  c.Status = std::string(kStatusOK);
  c.Title = a.Name;
  c.Detail = "GPU and driver are available.";
  c.Repair = std::string(kRepairNone);
  c.Device = base::Json{{"name", a.Name},
                        {"vendor", vendor},
                        {"vram_bytes", a.VRAMBytes},
                        {"driver_version", a.DriverVersion},
                        {"device_status", a.DeviceStatus}};
  if (!a.DriverDate.IsZero()) c.Device["driver_date"] = a.DriverDate.UTC().FormatRFC3339();

  // Replaces the verdict but leaves the ID, title and device data, so each branch states just its
  // finding.
  auto set = [&](std::string_view status, const char* code, const char* detail, std::string_view repair) {
    c.Status = std::string(status);
    c.ErrorCode = code;
    c.Detail = detail;
    c.Repair = std::string(repair);
  };
  // The first matching branch wins. Virtual adapters come first because they may also report an
  // odd status or vendor, which would otherwise turn a harmless item into an error.
  if (isVirtualDisplayAdapter(lower_name, a.PNPDeviceID)) {
    set(kStatusInfo, "GPU_VIRTUAL_ADAPTER",
        "This is a virtual display adapter and is not used for local model acceleration.", kRepairNone);
  } else if (!a.DeviceStatus.empty() && !base::EqualFoldASCII(a.DeviceStatus, "OK")) {
    set(kStatusError, "GPU_DEVICE_ERROR", "Windows reports that this display adapter is not operating normally.",
        kRepairExternal);
  } else if (lower_name.find("microsoft basic display adapter") != std::string::npos || vendor == "microsoft") {
    set(kStatusError, "GPU_VENDOR_DRIVER_MISSING", "A valid NVIDIA, AMD, or Intel display driver was not detected.",
        kRepairExternal);
  } else if (vendor != "nvidia" && vendor != "amd" && vendor != "intel") {
    set(kStatusInfo, "GPU_UNKNOWN_ADAPTER", "This display adapter is not supported for local model acceleration.",
        kRepairNone);
  } else if (base::TrimSpace(a.DriverVersion).empty()) {
    set(kStatusError, "GPU_DRIVER_MISSING", "The display adapter driver version is unavailable.", kRepairExternal);
  } else if (!a.DriverDate.IsZero()) {
    // Strictly earlier, so a driver dated exactly six months ago still passes and keeps the OK
    // status set at the start.
    if (a.DriverDate < AddMonths(now, -6)) {
      set(kStatusWarning, "GPU_DRIVER_OLD", "The installed GPU driver is more than six calendar months old.",
          kRepairExternal);
    }
  } else {
    set(kStatusInfo, "GPU_DRIVER_DATE_UNKNOWN", "The driver is installed, but its release date could not be determined.",
        kRepairNone);
  }
  // Runs after the branches because they choose the repair. An external repair for a vendor
  // without a known page leaves the link empty.
  if (c.Repair == kRepairExternal) c.ExternalURL = DriverSupportURL(vendor);
  return c;
}

std::string WorkRuntimeCheckID(std::string_view kind) {
  // " Node " becomes work_runtime.node, the form the reverse lookup accepts.
  return "work_runtime." + base::ToLowerASCII(base::TrimSpace(kind));
}

std::string WorkRuntimeKindFromCheckID(std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  constexpr std::string_view kPrefix = "work_runtime.";
  if (!base::HasPrefix(t, kPrefix)) return {};
  std::string_view kind = t.substr(kPrefix.size());
  // Spaces around the ID are forgiven but case is not: work_runtime.Node gives an empty text, as
  // does a kind that is not listed here. A new kind must be added to this list before its ID can
  // be turned back.
  for (std::string_view k : {"uv", "git", "node", "pnpm", "ffmpeg"}) {
    if (kind == k) return std::string(kind);
  }
  return {};
}

}  // namespace brindell::environment
