/*
 * Turns GPU options and settings into the device flags of a llama-server command line.
 * applyConfiguredGPUOptions settles the option keys in place; llamaCppDeviceArgs reads just that
 * object and normalises its values again, so it also accepts options that were not merged first.
 * Between the two, ids of the form "windows:<n>" have to go through
 * resolveWindowsLlamaCppGPUDevices, because one leftover placeholder suppresses the device flags
 * altogether. The resolver gets its list from a lister, by default one that runs the engine and
 * parses what it prints. Calls share no state except the two compiled patterns.
 */
#include "runtime/llama_cpp/command_line/gpu_devices.h"

#include "base/text/text.h"
#include "platform/process/process.h"
#include "runtime/options/gpu_options.h"
#include "runtime/server/start_error.h"

#include <re2/re2.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

namespace brindell::runtime::llama_cpp {

namespace {

// Must stay lower case: ids are lowered before they are compared with it.
constexpr std::string_view kPlaceholderPrefix = "windows:";

bool IsPlaceholder(std::string_view id) {
  return base::HasPrefix(base::ToLowerASCII(base::TrimSpace(id)), kPlaceholderPrefix);
}

// The device list is the engine's output; RE2 reads a line of any length in
// linear time without recursion.
const RE2& CompiledDevicePattern(const char* pattern) {
  RE2::Options o;
  o.set_case_sensitive(false);
  // The RE2 is never freed, so a call belongs in the initialiser of a function-local static, as in
  // the two functions below. Each pattern is then compiled once and remains usable during static
  // destruction.
  return *new RE2(pattern, o);
}
// The separator after a named id is optional, so "SYCL0 Arc" gives SYCL0.
const RE2& NamedDevicePattern() {
  static const RE2& re = CompiledDevicePattern(R"(^\s*([a-z][a-z0-9_-]*\d+)\s*[:=-]?\s*(.*)$)");
  return re;
}
// A bare number needs a separator after it: "[0]: Arc" gives 0, while "0 Arc" gives nothing.
const RE2& NumberedDevicePattern() {
  static const RE2& re = CompiledDevicePattern(R"(^\s*(?:device\s*)?\[?(\d+)\]?\s*[:=-]\s*(.*)$)");
  return re;
}

// The option's text when it is not blank, else the setting's text as stored.
std::string ConfiguredText(const base::Json& options, const Config* settings, const std::string& key) {
  // The fallback works key by key, and a blank option cannot switch a setting off: " " here still
  // yields the stored text.
  if (auto v = base::GetString(options, key); v && !base::TrimSpace(*v).empty()) return *v;
  if (settings != nullptr) {
    base::Json s = settings->Get(key);
    if (s.is_string()) return s.get<std::string>();
  }
  return "";
}

base::Error InvalidOption(std::string message, const base::Error& cause) {
  return StartModelError(std::string(kStartInvalidOptions), std::move(message)).WithCause(cause).ToError();
}

}  // namespace

std::string llamaServerExecutableForInstallPath(std::string_view install_path) {
  return (std::filesystem::path(std::string(install_path)) / "llama-server").string();
}

bool hasUnconfirmedLlamaCppGPUDevice(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (IsPlaceholder(id)) return true;
  }
  return false;
}

std::vector<std::string> parseLlamaCppDeviceIDsOutput(std::string_view output) {
  std::vector<std::string> ids;
  std::set<std::string> seen;  // lower-cased
  std::string text = base::ReplaceAll(output, "\r", "");
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string line(base::TrimSpace(raw));
    if (line.empty()) continue;
    std::string id;
    // The named form is tried first. "Device1: x" matches it and gives Device1; "Device 1: x"
    // fails it because of the space and gives 1 through the numbered form.
    if (RE2::FullMatch(line, NamedDevicePattern(), &id) || RE2::FullMatch(line, NumberedDevicePattern(), &id)) {
      id = std::string(base::TrimSpace(id));
    }
    if (id.empty()) continue;
    if (!seen.insert(base::ToLowerASCII(id)).second) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

base::Result<std::vector<std::string>> listLlamaCppDeviceIDsFromInstall(const base::Context& ctx,
                                                                        std::string_view install_path) {
  if (base::TrimSpace(install_path).empty()) return base::Err("llama.cpp install path is empty");
  auto [deadline_ctx, cancel] = base::WithTimeout(ctx, kDeviceListTimeout);
  struct Capture {
    std::mutex output_mu;  // guards output
    std::string output;
  };
  // Shared ownership: the sink holds its own reference, so the buffer and its mutex stay alive for
  // as long as the process code keeps the sink, even past this function's return.
  auto capture = std::make_shared<Capture>();
  platform::StartOptions opts;
  opts.executable = llamaServerExecutableForInstallPath(install_path);
  opts.args = {"--list-devices"};
  opts.dir = std::string(install_path);
  auto sink = [capture](std::string_view data) {
    std::lock_guard lock(capture->output_mu);
    capture->output.append(data);
  };
  opts.std_out = platform::Stdio::Writer(sink);
  // What the engine writes to stderr lands in the same buffer and so reaches the failure message
  // below.
  opts.std_err = platform::Stdio::SameAsStdout();
  auto proc = platform::StartProcess(std::move(opts));
  base::Status run = base::Ok();
  if (!proc) {
    run = tl::unexpected(proc.error());
  } else {
    auto waited = (*proc)->Wait(deadline_ctx);
    if (!waited) {
      // Cancelling the context ends the child: a device list never outlives its ask.
      (*proc)->CloseJob();
      (void)(*proc)->Wait(base::Context());
      run = tl::unexpected(waited.error());
    } else if (!waited->Success()) {
      run = base::Err("{}", waited->String());
    }
  }
  // Has to be read before cancel(), which would itself end the context and make a good run look
  // cancelled. It is also tested before run, so a timeout is reported as the context's error and
  // not as a failed command.
  base::Status ended = deadline_ctx.Err();
  cancel();
  if (!ended) return tl::unexpected(ended.error());
  std::string output;
  {
    std::lock_guard lock(capture->output_mu);
    output = capture->output;
  }
  if (!run) {
    return base::Err(base::Error(fmt::format("llama-server --list-devices: {}: {}", run.error().message(),
                                             base::TrimSpace(output)))
                         .WithCause(run.error()));
  }
  std::vector<std::string> ids = parseLlamaCppDeviceIDsOutput(output);
  if (ids.empty()) return base::Err("llama-server --list-devices returned no device ids");
  return ids;
}

DeviceResolution resolveWindowsLlamaCppGPUDevices(const base::Context& ctx, std::string_view install_path,
                                                  const std::vector<std::string>& ids,
                                                  const DeviceLister& lister) {
  DeviceResolution out{ids, false, std::nullopt};
  if (!hasUnconfirmedLlamaCppGPUDevice(ids)) return out;
  auto listed = lister(ctx, install_path);
  if (!listed) {
    out.error = listed.error();
    return out;
  }
  for (std::string& id : out.ids) {
    std::string lower = base::ToLowerASCII(base::TrimSpace(id));
    if (!base::HasPrefix(lower, kPlaceholderPrefix)) continue;
    // A view into lower, which therefore has to outlive the parsing below.
    std::string_view rest = std::string_view(lower).substr(kPlaceholderPrefix.size());
    long long n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The whole remainder must be one number: "windows:x", "windows:1a", "windows:" and a value
    // too large for long long leave the id as it was.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) continue;
    // Numbers count from 0, so a list of two devices accepts 0 and 1 and leaves "windows:2" in
    // place.
    if (n < 0 || static_cast<unsigned long long>(n) >= listed->size()) continue;
    id = (*listed)[static_cast<std::size_t>(n)];
    out.replaced = true;
  }
  return out;
}

base::Status applyConfiguredGPUOptions(base::Json& options, const Config* settings) {
  if (!options.is_object()) return base::Ok();
  std::string mode = NormalizeLlamaCppGPUDeviceMode(ConfiguredText(options, settings, "gpu_device_mode"));
  options["gpu_device_mode"] = mode;
  if (mode == "selected") {
    std::string devices = ConfiguredText(options, settings, "gpu_devices");
    options["gpu_devices"] = NormalizedCommaList(devices);
    auto split_mode = NormalizeLlamaCppGPUSplitMode(ConfiguredText(options, settings, "gpu_split_mode"));
    // On this failure the mode and the device list have already been written into options; a bad
    // tensor split below also leaves the new split mode there.
    if (!split_mode) return base::Err(InvalidOption("invalid llama.cpp gpu split mode", split_mode.error()));
    options["gpu_split_mode"] = *split_mode;
    auto split = ValidateTensorSplit(ConfiguredText(options, settings, "gpu_tensor_split"),
                                     SplitCommaList(devices).size());
    if (!split) return base::Err(InvalidOption("invalid llama.cpp gpu tensor split", split.error()));
    options["gpu_tensor_split"] = *split;
    return base::Ok();
  }
  options["gpu_devices"] = "";
  options["gpu_split_mode"] = "";
  options["gpu_tensor_split"] = "";
  if (mode == "cpu") {
    options["gpu_layers"] = 0;
    options["gpu_layers_auto"] = false;
  }
  return base::Ok();
}

// Settings are not consulted here, so values that exist only there must have been merged by
// applyConfiguredGPUOptions before.
base::Result<std::vector<std::string>> llamaCppDeviceArgs(const base::Json& options) {
  std::string mode = "auto";
  if (auto m = base::GetString(options, "gpu_device_mode"); m && !base::TrimSpace(*m).empty()) {
    mode = NormalizeLlamaCppGPUDeviceMode(*m);
  }
  if (mode != "selected") return std::vector<std::string>{};
  std::vector<std::string> devices = SplitCommaList(base::GetString(options, "gpu_devices").value_or(""));
  // Returns ahead of the split checks, so without devices a malformed split is not reported here.
  if (devices.empty()) return std::vector<std::string>{};
  std::string split_mode;
  if (auto s = base::GetString(options, "gpu_split_mode"); s && !base::TrimSpace(*s).empty()) {
    auto n = NormalizeLlamaCppGPUSplitMode(*s);
    if (!n) return base::Err(InvalidOption("invalid llama.cpp gpu split mode", n.error()));
    split_mode = *n;
  }
  std::string tensor_split;
  if (auto s = base::GetString(options, "gpu_tensor_split"); s && !base::TrimSpace(*s).empty()) {
    auto n = ValidateTensorSplit(*s, devices.size());
    if (!n) return base::Err(InvalidOption("invalid llama.cpp gpu tensor split", n.error()));
    tensor_split = *n;
  }
  // Comes after the split checks, so a bad split fails even while a placeholder is present. One
  // placeholder drops the confirmed devices too: "Vulkan0,windows:2" gives no flags.
  if (hasUnconfirmedLlamaCppGPUDevice(devices)) return std::vector<std::string>{};
  std::vector<std::string> args = {"--device", base::Join(devices, ",")};
  if (!split_mode.empty()) args.insert(args.end(), {"--split-mode", split_mode});
  if (!tensor_split.empty()) args.insert(args.end(), {"--tensor-split", tensor_split});
  return args;
}

}  // namespace brindell::runtime::llama_cpp
