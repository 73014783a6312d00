// The GPUs the llama.cpp runtime can run on: llama-server's own device list
// when the runtime is installed, matched to the display adapters for vendor
// and memory; otherwise the adapters as unconfirmed devices. Computed once
// per process (llama-server takes seconds to initialise its backends),
// preloaded at start-up and cached with its failure.
#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/manager.h"
#include "manager/runtime_ops.h"
#include "platform/process/process.h"
#include "service/runtime/runtime_service.h"
#include "utils/gpu/hardware.h"

#include <re2/re2.h>

#include <filesystem>
#include <set>

namespace brindell::service::runtimesvc {

namespace {

// The device list is the engine's output; RE2 reads a line of any length in
// linear time without recursion.
const RE2& CompiledGPUListPattern(const char* pattern) {
  RE2::Options o;
  o.set_case_sensitive(false);
  return *new RE2(pattern, o);
}
// An id of letters, digits, "_" and "-" that starts with a letter and ends
// with digits (Vulkan0, CUDA1), an optional separator, then the device text.
const RE2& devicePatternA() {
  static const RE2& re = CompiledGPUListPattern(R"(^\s*([a-z][a-z0-9_-]*\d+)\s*[:=-]?\s*(.*)$)");
  return re;
}
// "Device 0: ...", "[1] - ...", "2 = ...": a number with a required separator.
const RE2& devicePatternB() {
  static const RE2& re = CompiledGPUListPattern(R"(^\s*(?:device\s*)?\[?(\d+)\]?\s*[:=-]\s*(.*)$)");
  return re;
}

// Both patterns built before any thread needs them.
[[maybe_unused]] const bool kPatternsReady = (devicePatternA(), devicePatternB(), true);

// The server of a llama.cpp install folder, as the runtime starts it.
std::string LlamaServerExecutable(const std::string& install_path) {
  return (std::filesystem::path(install_path) / "llama-server").string();
}

}  // namespace

void to_json(base::OrderedJson& j, const LlamaCppGPUDevice& v) {
  j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["vendor"] = v.Vendor;
  j["vram_bytes"] = v.VRAMBytes;
  j["source"] = v.Source;
  j["available"] = v.Available;
}

void to_json(base::OrderedJson& j, const LlamaCppGPUDeviceList& v) {
  j = base::OrderedJson::object();
  j["runtime_installed"] = v.RuntimeInstalled;
  j["confirmed_by_runtime"] = v.ConfirmedByRuntime;
  base::OrderedJson devices = base::OrderedJson::array();
  for (const auto& d : v.Devices) devices.push_back(d);
  j["devices"] = std::move(devices);
  if (!v.Error.empty()) j["error"] = v.Error;
}

utils::gpu::DisplayAdapter bestAdapterForRuntimeDevice(std::string_view text, std::size_t position,
                                                       const std::vector<utils::gpu::DisplayAdapter>& adapters) {
  const std::string lower = base::ToLower(text);
  for (const auto& a : adapters) {
    const std::string name = base::ToLower(base::TrimSpace(a.Name));
    if (!name.empty() && lower.find(name) != std::string::npos) return a;
    const std::string vendor = base::ToLower(base::TrimSpace(a.Vendor));
    if (!vendor.empty() && lower.find(vendor) != std::string::npos) return a;
  }
  if (position < adapters.size()) return adapters[position];
  return {};
}

std::vector<LlamaCppGPUDevice> parseLlamaCppListDevicesOutput(std::string_view output,
                                                              const std::vector<utils::gpu::DisplayAdapter>& adapters) {
  std::vector<LlamaCppGPUDevice> devices;
  std::set<std::string> seen;
  const std::string text = base::ReplaceAll(output, "\r", "");
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string line(base::TrimSpace(raw));
    if (line.empty()) continue;
    std::string raw_id, raw_text;
    if (!RE2::FullMatch(line, devicePatternA(), &raw_id, &raw_text) &&
        !RE2::FullMatch(line, devicePatternB(), &raw_id, &raw_text)) {
      continue;
    }
    const std::string id(base::TrimSpace(raw_id));
    const std::string device_text(base::TrimSpace(raw_text));
    if (id.empty() || !seen.insert(base::ToLower(id)).second) continue;
    const utils::gpu::DisplayAdapter adapter = bestAdapterForRuntimeDevice(device_text, devices.size(), adapters);
    LlamaCppGPUDevice d;
    d.ID = id;
    for (std::string_view candidate : {std::string_view(device_text), std::string_view(adapter.Name), std::string_view(id)}) {
      if (!base::TrimSpace(candidate).empty()) {
        d.Name = std::string(base::TrimSpace(candidate));
        break;
      }
    }
    d.Vendor = adapter.Vendor;
    d.VRAMBytes = adapter.VRAMBytes;
    d.Source = "llama.cpp";
    d.Available = true;
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<LlamaCppGPUDevice> fallbackDisplayAdapterDevices(const std::vector<utils::gpu::DisplayAdapter>& adapters) {
  std::vector<LlamaCppGPUDevice> devices;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    devices.push_back({fmt::format("windows:{}", i), adapters[i].Name, adapters[i].Vendor, adapters[i].VRAMBytes,
                       "windows", false});
  }
  return devices;
}

base::Result<LlamaCppGPUDeviceList> RuntimeService::ListLlamaCppGPUDevices(const base::Context& ctx,
                                                                           const std::string&) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  std::call_once(llama_cpp_gpu_devices_once_, [this] {
    // The caller's call may end early; the answer is kept for every later caller.
    auto [bounded, cancel] = base::WithTimeout(lifetime_, options_.gpu_list_timeout);
    llama_cpp_gpu_devices_ = listLlamaCppGPUDevicesFresh(bounded, &llama_cpp_gpu_devices_err_);
    cancel();
  });
  if (llama_cpp_gpu_devices_err_) return tl::unexpected(*llama_cpp_gpu_devices_err_);
  return llama_cpp_gpu_devices_;
}

void RuntimeService::preloadLlamaCppGPUDevices() {
  auto [ctx, cancel] = base::WithTimeout(lifetime_, options_.gpu_list_timeout);
  (void)ListLlamaCppGPUDevices(ctx, "");
  cancel();
}

LlamaCppGPUDeviceList RuntimeService::listLlamaCppGPUDevicesFresh(const base::Context& ctx,
                                                                  std::optional<base::Error>* err) {
  LlamaCppGPUDeviceList list;
  if (auto st = ctx.Err(); !st) {
    *err = st.error();
    return list;
  }
  auto probed = options_.probe_display_adapters
                    ? options_.probe_display_adapters(ctx)
                    : base::Result<std::vector<utils::gpu::DisplayAdapter>>(std::vector<utils::gpu::DisplayAdapter>{});
  const std::vector<utils::gpu::DisplayAdapter> adapters = probed ? *probed : std::vector<utils::gpu::DisplayAdapter>{};
  auto listAdapters = [&] {
    if (probed || !adapters.empty()) {
      list.Devices = fallbackDisplayAdapterDevices(adapters);
    } else {
      list.Error = probed.error().message();
    }
  };
  if (!inference_) {
    *err = base::Error("inference manager not ready");
    return list;
  }
  auto info = inference_->Runtimes().GetRuntimeFullInfo("llama.cpp");
  if (!info) {
    if (probed || !adapters.empty()) {
      list.Error = info.error().message();
      list.Devices = fallbackDisplayAdapterDevices(adapters);
    } else {
      list.Error = probed.error().message();
    }
    return list;
  }
  list.RuntimeInstalled = info->InstallStatus == "installed";
  if (list.RuntimeInstalled) {
    const std::string executable = LlamaServerExecutable(info->InstallPath);
    std::error_code ec;
    if (base::TrimSpace(info->InstallPath).empty() || !std::filesystem::is_regular_file(executable, ec)) {
      list.Error = fmt::format("llama-server executable not found: {}", executable);
    } else {
      auto devices = listLlamaCppDevicesFromBinary(ctx, executable, info->InstallPath, adapters);
      if (!devices) {
        list.Error = devices.error().message();
      } else if (!devices->empty()) {
        list.ConfirmedByRuntime = true;
        list.Devices = std::move(*devices);
        return list;
      }
    }
  }
  listAdapters();
  return list;
}

base::Result<std::vector<LlamaCppGPUDevice>> RuntimeService::listLlamaCppDevicesFromBinary(
    const base::Context& ctx, const std::string& executable, const std::string& install_path,
    const std::vector<utils::gpu::DisplayAdapter>& adapters) {
  auto [bounded, cancel] = base::WithTimeout(ctx, options_.gpu_runtime_list_timeout);
  platform::CommandOptions run;
  run.dir = install_path;
  run.combine_output = true;
  auto result = platform::RunCommand(bounded, executable, {"--list-devices"}, run);
  const base::Status ended = bounded.Err();
  cancel();
  if (!ended) return tl::unexpected(ended.error());
  if (!result) {
    return base::Err(base::Error(fmt::format("llama-server --list-devices: {}: ", result.error().message()))
                         .WithCause(result.error()));
  }
  if (!result->status.Success()) {
    return base::Err("llama-server --list-devices: {}: {}", result->status.String(), base::TrimSpace(result->output));
  }
  return parseLlamaCppListDevicesOutput(result->output, adapters);
}

}  // namespace brindell::service::runtimesvc
