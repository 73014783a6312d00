/*
 * Fetches driver details of the Windows video controllers through PowerShell and pairs them with
 * adapters. The query prints JSON, parseDisplayAdapterRows turns it into rows, and
 * matchDisplayAdapterRow picks one by name or else by vendor. Vendor names are compared exactly,
 * so displayAdapterVendor and dxgiVendor must keep the same lower-case spellings.
 */
#include "utils/gpu/display.h"

#include "base/text/json.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

namespace brindell::utils::gpu {

namespace {
// Must run before trimming: a byte order mark in front would hide leading white space and make
// "null" compare unequal.
std::string_view DropBOM(std::string_view s) {
  if (base::HasPrefix(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}
}  // namespace

// Found by the JSON library through argument-dependent lookup, so it has to stay in the namespace
// of DisplayAdapter. Empty status and device id are left out; the other keys are always written.
void to_json(nlohmann::json& j, const DisplayAdapter& a) {
  j = nlohmann::json::object();
  j["name"] = a.Name;
  j["vendor"] = a.Vendor;
  j["vram_bytes"] = a.VRAMBytes;
  j["driver_version"] = a.DriverVersion;
  j["driver_date"] = a.DriverDate.FormatRFC3339Nano();
  if (!a.DeviceStatus.empty()) j["device_status"] = a.DeviceStatus;
  if (!a.PNPDeviceID.empty()) j["pnp_device_id"] = a.PNPDeviceID;
}

// All or nothing: one malformed row fails the whole call. Blank output and "null" mean no
// adapters, not an error.
base::Result<std::vector<displayAdapterJSON>> parseDisplayAdapterRows(std::string_view output) {
  std::string_view text = base::TrimSpace(DropBOM(output));
  std::vector<displayAdapterJSON> rows;
  if (text.empty() || text == "null") return rows;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Err(parsed.error());
  if (!parsed->is_array()) return base::Err("json: cannot unmarshal {} into a list of display adapters", parsed->type_name());
  for (const auto& item : *parsed) {
    if (!item.is_object()) return base::Err("json: cannot unmarshal {} into a display adapter", item.type_name());
    displayAdapterJSON row;
    for (auto [key, field] : {std::pair{"Name", &row.Name}, std::pair{"DriverVersion", &row.DriverVersion},
                              std::pair{"DriverDate", &row.DriverDate}, std::pair{"Status", &row.Status},
                              std::pair{"PNPDeviceID", &row.PNPDeviceID}}) {
      auto it = item.find(key);
      // A missing or null key leaves the field empty; a value of another type, such as a number,
      // is an error and is not converted.
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return base::Err("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
      *field = it->get<std::string>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The order of the tests decides: "Microsoft Basic Display Adapter" with a VEN_8086 device id
// gives "intel", because "microsoft" is tried last.
std::string displayAdapterVendor(std::string_view name, std::string_view pnp_device_id) {
  std::string s = base::ToLowerASCII(std::string(name) + " " + std::string(pnp_device_id));
  if (base::Contains(s, "ven_10de") || base::Contains(s, "nvidia") || base::Contains(s, "geforce")) return "nvidia";
  if (base::Contains(s, "ven_1002") || base::Contains(s, "amd") || base::Contains(s, "radeon")) return "amd";
  if (base::Contains(s, "ven_8086") || base::Contains(s, "intel")) return "intel";
  if (base::Contains(s, "microsoft")) return "microsoft";
  return "unknown";
}

// Names are tried on all rows before any vendor, so an exact name in the last row beats a vendor
// match in the first. Among rows of one vendor the first wins.
std::optional<displayAdapterJSON> matchDisplayAdapterRow(std::string_view name, std::string_view vendor,
                                                         const std::vector<displayAdapterJSON>& rows) {
  std::string_view want = base::TrimSpace(name);
  for (const auto& row : rows) {
    if (base::EqualFoldASCII(base::TrimSpace(row.Name), want)) return row;
  }
  for (const auto& row : rows) {
    if (displayAdapterVendor(row.Name, row.PNPDeviceID) == vendor) return row;
  }
  return std::nullopt;
}

// An unknown id gives an empty string, which never equals a result of displayAdapterVendor, so it
// cannot cause a vendor match.
std::string dxgiVendor(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1002: return "amd";
    case 0x10DE: return "nvidia";
    case 0x8086: return "intel";
    default: return {};
  }
}

namespace {

// @() with -InputObject keeps a single controller an array, which the parser requires; piping
// would unwrap it. The date is formatted here because ConvertTo-Json writes dates differently
// across PowerShell versions.
constexpr const char* kVideoControllerScript =
    "$items = @(Get-CimInstance Win32_VideoController | ForEach-Object { [pscustomobject]@{ Name=$_.Name; "
    "DriverVersion=[string]$_.DriverVersion; DriverDate=$(if ($_.DriverDate) { ([datetime]$_.DriverDate).ToString('o') "
    "} else { '' }); Status=[string]$_.Status; PNPDeviceID=[string]$_.PNPDeviceID } }); "
    "ConvertTo-Json -InputObject $items -Compress";

class PowerShellDriverRowSource : public DriverRowSource {
 public:
  explicit PowerShellDriverRowSource(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  base::Result<std::vector<displayAdapterJSON>> Query(const base::Context& ctx) override {
    CommandRun run = runner_->Run(
        ctx, "powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", kVideoControllerScript}, true);
    if (!run.ok()) {
      // Checked first so that a cancelled or expired context is reported as such, not as a failed
      // query.
      if (auto st = ctx.Err(); !st) return base::Err(st.error());
      return base::Err(base::Error(fmt::format("query Win32_VideoController: {}: {}", run.error->message(),
                                               base::TrimSpace(run.output)))
                           .WithCause(*run.error));
    }
    return parseDisplayAdapterRows(run.output);
  }

 private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::shared_ptr<DriverRowSource> NewPowerShellDriverRowSource(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<PowerShellDriverRowSource>(std::move(runner));
}

}  // namespace brindell::utils::gpu
