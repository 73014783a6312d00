// Which GPUs a llama-server start uses: the four GPU option keys merged from
// the runtime's settings, llama-server's own device list ("--list-devices")
// and the flags "--device", "--split-mode" and "--tensor-split". A device id
// "windows:<n>" is a placeholder the settings panel wrote for a display
// adapter it could not match to a llama-server device; it stands for the
// n-th device llama-server lists and is resolved at launch.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/config.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::llama_cpp {

// The executable of a llama.cpp install folder: "llama-server" inside it,
// the folder's spelling kept as given.
std::string llamaServerExecutableForInstallPath(std::string_view install_path);

// True iff any id, trimmed, starts with "windows:" in any case.
bool hasUnconfirmedLlamaCppGPUDevice(const std::vector<std::string>& ids);

// The device ids of llama-server's "--list-devices" output, in order of
// first appearance, each once (compared ignoring case; the first spelling
// wins): "Vulkan0: <description>" gives Vulkan0, "Device 1: ..." gives 1;
// lines of any other shape give nothing.
std::vector<std::string> parseLlamaCppDeviceIDsOutput(std::string_view output);

inline constexpr std::chrono::seconds kDeviceListTimeout{5};

// Runs "<install>/llama-server --list-devices" in install with this
// process's environment for at most 5 s below ctx, and parses its combined
// output. Fails with "llama.cpp install path is empty" for a blank folder,
// with the context's error once the deadline or ctx ended, with
// "llama-server --list-devices: <err>: <output>" when the run failed, and
// with "llama-server --list-devices returned no device ids".
base::Result<std::vector<std::string>> listLlamaCppDeviceIDsFromInstall(const base::Context& ctx,
                                                                        std::string_view install_path);

// The device list of an install folder (listLlamaCppDeviceIDsFromInstall unless a test stands in).
using DeviceLister =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, std::string_view install_path)>;

struct DeviceResolution {
  std::vector<std::string> ids;
  bool replaced = false;
  std::optional<base::Error> error;  // the ids are then the ones given
};

// Replaces each placeholder whose number lies inside llama-server's device
// list by that device's id. Without placeholders nothing runs; when the list
// cannot be had, the ids come back unchanged with the error.
DeviceResolution resolveWindowsLlamaCppGPUDevices(const base::Context& ctx, std::string_view install_path,
                                                  const std::vector<std::string>& ids,
                                                  const DeviceLister& lister = listLlamaCppDeviceIDsFromInstall);

// Fills and normalises gpu_device_mode, gpu_devices, gpu_split_mode and
// gpu_tensor_split of options in place: an option's non-blank text wins,
// else the settings' text (settings may be null). "auto" and "cpu" clear the
// other three keys; "cpu" also sets gpu_layers 0 and gpu_layers_auto false.
// A bad split mode or tensor split in "selected" mode fails with an
// "INVALID_OPTIONS" start error. A null options value is left alone.
base::Status applyConfiguredGPUOptions(base::Json& options, const Config* settings);

// "--device" with the selected devices, then "--split-mode" and
// "--tensor-split" when set; nothing outside "selected" mode, without
// devices, or while a device is still a placeholder.
base::Result<std::vector<std::string>> llamaCppDeviceArgs(const base::Json& options);

}  // namespace brindell::runtime::llama_cpp
