// The physical display adapters with their driver details, as the environment
// diagnosis reports them: adapters joined with driver rows (Win32_VideoController
// on Windows, the kernel's PCI and module view on Linux).
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "utils/gpu/command.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::gpu {

struct DisplayAdapter {
  std::string Name;  // lower-cased adapter description
  std::string Vendor;  // "amd", "nvidia" or "intel"
  std::uint64_t VRAMBytes = 0;
  std::string DriverVersion;
  base::Time DriverDate;  // the zero time when unknown
  std::string DeviceStatus;  // "OK" when no driver row matched
  std::string PNPDeviceID;
};
void to_json(nlohmann::json& j, const DisplayAdapter& a);

// One driver row as the video-controller query prints it.
struct displayAdapterJSON {
  std::string Name;
  std::string DriverVersion;
  std::string DriverDate;
  std::string Status;
  std::string PNPDeviceID;
};

// The query's output: BOM dropped, trimmed; empty or "null" gives no rows.
base::Result<std::vector<displayAdapterJSON>> parseDisplayAdapterRows(std::string_view output);
// "nvidia", "amd", "intel", "microsoft" or "unknown" from a row's name and PNP id.
std::string displayAdapterVendor(std::string_view name, std::string_view pnp_device_id);
// The row with the adapter's name (ignoring case), else the first of its vendor.
std::optional<displayAdapterJSON> matchDisplayAdapterRow(std::string_view name, std::string_view vendor,
                                                         const std::vector<displayAdapterJSON>& rows);
// "amd", "nvidia", "intel" from a PCI vendor id; empty for others.
std::string dxgiVendor(std::uint32_t vendor_id);

// Where the driver rows come from.
class DriverRowSource {
 public:
  virtual ~DriverRowSource() = default;
  virtual base::Result<std::vector<displayAdapterJSON>> Query(const base::Context& ctx) = 0;
};

// Windows hosts: the Win32_VideoController script through powershell.exe,
// bound to ctx only. A failed run is ctx's error once ctx has ended, else
// "query Win32_VideoController: <cause>: <output>".
std::shared_ptr<DriverRowSource> NewPowerShellDriverRowSource(std::shared_ptr<CommandRunner> runner);

}  // namespace brindell::utils::gpu
